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
#include <vector>

#include "base/error.h"

namespace corvane::memory {

// One memory cgroup whose limit holds the process: its own or one above it.
struct CgroupLimit {
  uint64_t bytes = 0;
  std::string dir;  // as the process sees it
  bool v2 = false;
};

struct Limit {
  uint64_t bytes = 0;
  // The file the limit came from, as the process sees it ("/sys/fs/cgroup/memory.max",
  // "/proc/meminfo").
  std::string source;
  // The memory cgroup whose limit it is, as the process sees it; empty for the machine's
  // memory.
  std::string cgroup_dir = {};
  bool v2 = false;  // that cgroup is cgroup v2's
  // Every cgroup whose limit holds the process, the lowest one (above) among them: each
  // counts its own charge against its own limit, what runs beside this process below it
  // included. Empty: the lowest one alone.
  std::vector<CgroupLimit> levels = {};
};

// The limit in words for the figures that people read: "the limit of its memory cgroup,
// /sys/fs/cgroup/memory.max", "the machine's memory, /proc/meminfo".
[[nodiscard]] std::string Describe(const Limit& limit);

// The memory this process may use: the lowest limit of its memory cgroup, never more than
// the machine's memory (MemTotal of /proc/meminfo). The cgroup is found through
// /proc/self/cgroup and /proc/self/mountinfo: memory.max (cgroup v2) or
// memory.limit_in_bytes (v1) of the process's cgroup and of each one above it up to the
// mount's root, each a level of the limit; on v1, where memory.use_hierarchy is not 0, and
// memory.stat's hierarchical_memory_limit for an ancestor out of the mount's sight, whose
// charge the process cannot read (its own cgroup's stands for it). Every file is read as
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

// Of a memory cgroup's memory.stat (v2's, or v1's with its total_* fields of the cgroup and
// those below it), the page cache the kernel takes back at once when the cgroup needs the
// memory: file pages neither dirty, nor under writeback, nor mapped by a process (v2's
// active_file + inactive_file - file_dirty - file_writeback - file_mapped). tmpfs and
// shared memory are never in it: without swap they stay, and the kernel keeps them with
// the anonymous pages (v1 counts them in "cache", not in the file pages). 0 when a field
// is missing or malformed.
[[nodiscard]] uint64_t ReclaimableBytes(std::string_view memory_stat, bool v2);

// What shares `limit` now, in bytes, without what the kernel can take back at once. For a
// cgroup's limit, each level's charge, which counts every process in that cgroup and below
// it (the daemons and commands this one starts among them) and the files they wrote on
// tmpfs, less its ReclaimableBytes: cgroup v2's memory.current, v1's
// memory.usage_in_bytes; the level with the least room left beside its charge sets what
// is used, as `limit.bytes` less that room. For the machine's memory: MemTotal less
// MemAvailable (which counts the reclaimable page cache already), and never less than
// this process's own resident set. This process's resident set alone when no level's
// files can be read. `root` as for ReadLimit.
[[nodiscard]] uint64_t UsedBytes(const Limit& limit, std::string_view root = "");

}  // namespace corvane::memory
