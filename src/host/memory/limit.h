// What memory this process may use, read from the kernel's files: the limit of its memory
// cgroup (cgroup v2 or v1), else the machine's memory; what shares that limit now (the
// cgroup's whole charge, its children's included, or the machine's use); and its own
// resident set. What work takes within it is left to the budget (budget.h) and its callers.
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
  // The memory cgroup whose limit it is, as the process sees it; empty for the machine's
  // memory.
  std::string cgroup_dir = {};
  bool v2 = false;  // that cgroup is cgroup v2's
};

// The limit in words for the figures that people read: "the limit of its memory cgroup,
// /sys/fs/cgroup/memory.max", "the machine's memory, /proc/meminfo".
[[nodiscard]] std::string Describe(const Limit& limit);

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

// What shares `limit` now, in bytes, without what the kernel can take back at once. For a
// cgroup's limit the cgroup's charge, which counts every process in it (the daemons and
// commands this one starts among them) and the files it wrote on tmpfs: cgroup v2's
// memory.current less memory.stat's inactive_file, v1's memory.usage_in_bytes less
// total_inactive_file. For the machine's memory: MemTotal less MemAvailable, and never
// less than this process's own resident set. This process's resident set alone when the
// files cannot be read. `root` as for ReadLimit.
[[nodiscard]] uint64_t UsedBytes(const Limit& limit, std::string_view root = "");

}  // namespace corvane::memory
