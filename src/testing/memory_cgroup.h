// Memory cgroups for host tests that run a program within a memory limit, on cgroup v1 or
// v2, whichever the host has: a child of the test process's own memory cgroup (v1) or of
// the v2 hierarchy's root, named after the test process, without swap. The program joins it
// before it starts (Launcher), so that all it allocates is charged there. Removed, with
// what still runs inside, on destruction, when the test process is interrupted (SIGINT,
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
  uint64_t oom_kills = 0;   // processes killed for the limit
  uint64_t limit_hits = 0;  // times the usage met the limit (v1 failcnt, v2 "max" events)
  uint64_t peak_bytes = 0;  // the most charged at once; 0 where the kernel does not say
};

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

  // The program and arguments that start a program inside the cgroup: they go before the
  // program's path and arguments (the launcher of child_daemon_test.h).
  [[nodiscard]] std::vector<std::string> Launcher() const;

  [[nodiscard]] std::expected<MemoryCounters, base::Error> Counters() const;

 private:
  MemoryCgroup(std::string dir, bool v2) : dir_(std::move(dir)), v2_(v2) {}

  std::string dir_;
  bool v2_ = false;
};

}  // namespace corvane::testing
