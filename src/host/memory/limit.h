// What memory this process may use, read from the kernel's files: the limit of its memory
// cgroup (cgroup v2 or v1), else the machine's memory; and its resident set now. What work
// takes within it is left to the budget (budget.h) and its callers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::memory {

struct Limit {
  uint64_t bytes = 0;
  // The file the limit came from, as the process sees it ("/sys/fs/cgroup/memory.max",
  // "/proc/meminfo").
  std::string source;
};

// The memory this process may use: the lowest limit of its memory cgroup, never more than
// the machine's memory (MemTotal of /proc/meminfo). The cgroup is found through
// /proc/self/cgroup and /proc/self/mountinfo: on cgroup v2, memory.max of the process's
// cgroup and of each one above it up to the mount's root; on cgroup v1,
// memory.limit_in_bytes and memory.stat's hierarchical_memory_limit. Every file is read as
// untrusted text: one missing, malformed or saying "max" sets no limit, nor does a value
// at or past the machine's memory (v1's "unlimited"). `root` goes before every path read
// ("" on the host; tests give a directory that stands for "/"). Errors: "read memory
// limit: ..." only when /proc/meminfo gives no MemTotal.
[[nodiscard]] std::expected<Limit, base::Error> ReadLimit(std::string_view root = "");

// The directory of this process's memory cgroup as the process sees it: of cgroup v1's
// memory hierarchy when one is mounted (on a host with both, the controller is there), else
// of cgroup v2's; nothing when none is found. `root` as for ReadLimit.
struct Cgroup {
  std::string dir;
  std::string hierarchy;  // where the hierarchy is mounted
  bool v2 = false;
};
[[nodiscard]] std::optional<Cgroup> OwnMemoryCgroup(std::string_view root = "");

// The process's resident set in bytes (/proc/self/statm); 0 when it cannot be read.
[[nodiscard]] uint64_t ResidentBytes();

}  // namespace corvane::memory
