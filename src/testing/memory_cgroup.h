// Memory cgroups for host tests that run a program within a memory limit, on cgroup v1 or
// v2, whichever the host has: a child of the test process's own memory cgroup (v1) or of
// the v2 hierarchy's root, named after the test process, without swap, and cgroups below
// it (Child). The program joins it before it starts (Launcher), or a process moves in
// (Enter, ThisProcessIn), so that all it allocates is charged there. Removed, with what
// still runs inside, on destruction, when the test process is interrupted (SIGINT,
// SIGTERM, SIGHUP, with the namespaces of netns.h), and by the next test process's first
// cgroup when a killed one left it behind. Test-only.
//
//   CORVANE_SKIP_WITHOUT_MEMORY_CGROUP();
//   auto cg = testing::MemoryCgroup::Create(256 << 20);
//   ASSERT_TRUE(cg) << cg.error().Text();
//   Daemon daemon(dir, args, env, (*cg)->Launcher());
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/skip.h"

namespace corvane::testing {

// Why memory cgroups cannot be made here (not root, no memory controller mounted), or
// nothing when they can. Checked once per process.
[[nodiscard]] std::optional<std::string> MemoryCgroupSkipReason();

// Reports the test as skipped with the reason when memory cgroups cannot be made (a failure
// under CORVANE_REQUIRE_HOST_TESTS as root, skip.h).
#define CORVANE_SKIP_WITHOUT_MEMORY_CGROUP()                                   \
  if (auto corvane_skip_reason = ::corvane::testing::MemoryCgroupSkipReason()) \
  CORVANE_SKIP_HOST_TEST(*corvane_skip_reason)

// What the kernel counted in a memory cgroup since it was made.
struct MemoryCounters {
  uint64_t oom_kills = 0;     // processes killed for the limit
  uint64_t limit_hits = 0;    // times the usage met the limit (v1 failcnt, v2 "max" events)
  uint64_t peak_bytes = 0;    // the most charged at once; 0 where the kernel does not say
  uint64_t charge_bytes = 0;  // charged now
  // The page cache of files charged now (active and inactive file pages, of the cgroups
  // below it too); tmpfs is not in it.
  uint64_t file_bytes = 0;
};

// Writes a file of `bytes` to `path` (on a disk: tmpfs pages never leave), synced and
// dropped from the page cache, so that whoever reads it next is charged for its pages.
[[nodiscard]] base::Status WriteUncachedFile(const std::string& path, uint64_t bytes);

class MemoryCgroup {
 public:
  // A new cgroup limited to `limit_bytes`. Errors: the file that could not be made or written.
  [[nodiscard]] static std::expected<std::unique_ptr<MemoryCgroup>, base::Error> Create(
      uint64_t limit_bytes);
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;
  // Kills what still runs inside, then removes the cgroup.
  ~MemoryCgroup();

  [[nodiscard]] const std::string& Dir() const { return dir_; }
  [[nodiscard]] bool V2() const { return v2_; }

  // A cgroup below this one, limited to `limit_bytes`, or with nothing, held by this one's
  // limit alone. It must go before this one does. On v2 this one first hands its memory
  // controller down, which it can only while no process is in it.
  [[nodiscard]] std::expected<std::unique_ptr<MemoryCgroup>, base::Error> Child(
      std::optional<uint64_t> limit_bytes) const;

  // Moves the process that calls it in; what it allocates from then on is charged here.
  // Only system calls, so that a child just forked may call it.
  [[nodiscard]] bool Enter() const;

  // The program and arguments that start a program inside the cgroup: they go before the
  // program's path and arguments (the launcher of child_daemon_test.h).
  [[nodiscard]] std::vector<std::string> Launcher() const;

  [[nodiscard]] std::expected<MemoryCounters, base::Error> Counters() const;

 private:
  MemoryCgroup(std::string dir, bool v2)
      : dir_(std::move(dir)), procs_(dir_ + "/cgroup.procs"), v2_(v2) {}
  // Makes the cgroup `dir`, limited to `limit_bytes` unless nothing.
  [[nodiscard]] static std::expected<std::unique_ptr<MemoryCgroup>, base::Error> Make(
      std::string dir, bool v2, std::optional<uint64_t> limit_bytes);

  std::string dir_;
  std::string procs_;  // dir_/cgroup.procs
  bool v2_ = false;
};

// This process in a memory cgroup for its lifetime (the memory it held before stays
// charged where it was), then back in the one it left. Errors: the cgroup file that could
// not be written.
class ThisProcessIn {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<ThisProcessIn>, base::Error> Enter(
      const MemoryCgroup& cg);
  ThisProcessIn(const ThisProcessIn&) = delete;
  ThisProcessIn& operator=(const ThisProcessIn&) = delete;
  ~ThisProcessIn();

 private:
  explicit ThisProcessIn(std::string left) : left_(std::move(left)) {}
  std::string left_;  // the cgroup it left
};

}  // namespace corvane::testing
