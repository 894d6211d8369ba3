#include "host/memory/limit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace corvane::memory {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr const char* kMeminfo = "MemTotal:        1048576 kB\nMemFree:          524288 kB\n";
// /proc/self/mountinfo of a host with cgroup v2 alone, and of one with v1's memory
// hierarchy beside the unified one.
constexpr const char* kMountsV2 =
    "24 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 24 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate\n";
constexpr const char* kMountsV1 =
    "24 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
    "32 24 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
constexpr const char* kSelfV1 = "4:memory:/router\n3:cpu:/\n0::/\n";
constexpr const char* kUnlimitedV1 = "9223372036854771712\n";

// Writes `files` (path below "/" -> text) under `dir`.
void WriteTree(const testing::TempDir& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [path, text] : files) {
    const std::filesystem::path full = dir.path() + path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full) << text;
  }
}

TEST(ReadLimit, LowestLimitOfTheProcessCgroup) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    uint64_t want;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"v2: the parent's limit stands over the own max",
       {{"/proc/self/cgroup", "0::/system.slice/router.service\n"},
        {"/proc/self/mountinfo", kMountsV2},
        {"/sys/fs/cgroup/system.slice/router.service/memory.max", "max\n"},
        {"/sys/fs/cgroup/system.slice/memory.max", "268435456\n"}},
       256 * kMiB,
       "/sys/fs/cgroup/system.slice/memory.max"},
      {"v2: the own limit, lower than the parent's",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/proc/self/mountinfo", kMountsV2},
        {"/sys/fs/cgroup/a/b/memory.max", "134217728\n"},
        {"/sys/fs/cgroup/a/memory.max", "536870912\n"}},
       128 * kMiB,
       "/sys/fs/cgroup/a/b/memory.max"},
      {"v2: max all the way up",
       {{"/proc/self/cgroup", "0::/a\n"},
        {"/proc/self/mountinfo", kMountsV2},
        {"/sys/fs/cgroup/a/memory.max", "max\n"}},
       1024 * kMiB,
       "/proc/meminfo"},
      {"v2 in a container: the mount shows the process's own cgroup as its root",
       {{"/proc/self/cgroup", "0::/docker/abc\n"},
        {"/proc/self/mountinfo", "30 24 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/memory.max", "67108864\n"}},
       64 * kMiB,
       "/sys/fs/cgroup/memory.max"},
      {"v1: memory.limit_in_bytes",
       {{"/proc/self/cgroup", kSelfV1},
        {"/proc/self/mountinfo", kMountsV1},
        {"/sys/fs/cgroup/memory/router/memory.limit_in_bytes", "268435456\n"},
        {"/sys/fs/cgroup/memory/router/memory.stat",
         "cache 0\nrss 0\nhierarchical_memory_limit 268435456\n"}},
       256 * kMiB,
       "/sys/fs/cgroup/memory/router/memory.limit_in_bytes"},
      {"v1: a parent's lower limit through hierarchical_memory_limit",
       {{"/proc/self/cgroup", kSelfV1},
        {"/proc/self/mountinfo", kMountsV1},
        {"/sys/fs/cgroup/memory/router/memory.limit_in_bytes", kUnlimitedV1},
        {"/sys/fs/cgroup/memory/router/memory.stat", "hierarchical_memory_limit 536870912\n"}},
       512 * kMiB,
       "/sys/fs/cgroup/memory/router/memory.stat"},
      {"v1 unlimited",
       {{"/proc/self/cgroup", kSelfV1},
        {"/proc/self/mountinfo", kMountsV1},
        {"/sys/fs/cgroup/memory/router/memory.limit_in_bytes", kUnlimitedV1},
        {"/sys/fs/cgroup/memory/router/memory.stat",
         "hierarchical_memory_limit 9223372036854771712\n"}},
       1024 * kMiB,
       "/proc/meminfo"},
      {"a limit past the machine's memory",
       {{"/proc/self/cgroup", kSelfV1},
        {"/proc/self/mountinfo", kMountsV1},
        {"/sys/fs/cgroup/memory/router/memory.limit_in_bytes", "4294967296\n"}},
       1024 * kMiB,
       "/proc/meminfo"},
      {"a mount point with a blank, escaped",
       {{"/proc/self/cgroup", "0::/a\n"},
        {"/proc/self/mountinfo", "30 24 0:26 / /cg\\040v2 rw - cgroup2 cgroup2 rw\n"},
        {"/cg v2/a/memory.max", "33554432\n"}},
       32 * kMiB,
       "/cg v2/a/memory.max"},
      {"no cgroup files", {}, 1024 * kMiB, "/proc/meminfo"},
      {"a cgroup outside the mount's root",
       {{"/proc/self/cgroup", "0::/elsewhere\n"},
        {"/proc/self/mountinfo", "30 24 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/memory.max", "67108864\n"}},
       1024 * kMiB,
       "/proc/meminfo"},
      {"malformed limits set none",
       {{"/proc/self/cgroup", "0::/a/b/c/d\n"},
        {"/proc/self/mountinfo", kMountsV2},
        {"/sys/fs/cgroup/a/b/c/d/memory.max", "-5\n"},
        {"/sys/fs/cgroup/a/b/c/memory.max", "12abc\n"},
        {"/sys/fs/cgroup/a/b/memory.max", "99999999999999999999999\n"},
        {"/sys/fs/cgroup/a/memory.max", "\n"}},
       1024 * kMiB,
       "/proc/meminfo"},
      {"malformed process files",
       {{"/proc/self/cgroup", "garbage\n::\n0:x\n4:memory:relative\n"},
        {"/proc/self/mountinfo", "- cgroup2\n30 24 0:26 / - cgroup2\n\n"}},
       1024 * kMiB,
       "/proc/meminfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto files = c.files;
    files["/proc/meminfo"] = kMeminfo;
    WriteTree(dir, files);
    auto got = ReadLimit(dir.path());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->bytes, c.want);
    EXPECT_EQ(got->source, c.source);
    // The cgroup whose charge is read beside the limit is the one the limit is of.
    const std::string source_dir = c.source.substr(0, c.source.rfind('/'));
    EXPECT_EQ(got->cgroup_dir, c.source == "/proc/meminfo" ? "" : source_dir);
    EXPECT_EQ(got->v2, c.source.ends_with("/memory.max"));
  }
}

TEST(ReadLimit, FailsWithoutTheMachinesMemory) {
  testing::TempDir dir;
  WriteTree(dir, {{"/proc/meminfo", "MemFree: 12 kB\n"}});
  auto got = ReadLimit(dir.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "read memory limit: no MemTotal in /proc/meminfo");
}

TEST(OwnMemoryCgroup, V1MemoryHierarchyFirstThenV2) {
  struct Case {
    const char* name;
    const char* self;
    const char* mounts;
    std::optional<Cgroup> want;
  };
  const std::vector<Case> cases = {
      {"v1 beside the unified hierarchy", kSelfV1, kMountsV1,
       Cgroup{"/sys/fs/cgroup/memory/router", "/sys/fs/cgroup/memory", false}},
      {"v2 alone", "0::/a/b\n", kMountsV2, Cgroup{"/sys/fs/cgroup/a/b", "/sys/fs/cgroup", true}},
      {"no cgroup file", nullptr, kMountsV2, std::nullopt},
      {"no cgroup mounted", "0::/a\n", "24 1 8:1 / / rw - ext4 /dev/sda1 rw\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::map<std::string, std::string> files = {{"/proc/self/mountinfo", c.mounts}};
    if (c.self != nullptr) files["/proc/self/cgroup"] = c.self;
    WriteTree(dir, files);
    const auto got = OwnMemoryCgroup(dir.path());
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->dir, c.want->dir);
    EXPECT_EQ(got->hierarchy, c.want->hierarchy);
    EXPECT_EQ(got->v2, c.want->v2);
  }
}

// What shares the limit is the cgroup's whole charge less its inactive page cache, read
// from the cgroup whose limit it is; the machine's use without one; this process's own
// resident set when the files say nothing usable.
TEST(UsedBytes, TheChargeOfWhatSharesTheLimit) {
  const uint64_t own = ResidentBytes();
  ASSERT_LT(own, 256 * kMiB);
  const Limit machine{.bytes = 1024 * kMiB, .source = "/proc/meminfo"};
  const Limit v2{.bytes = 512 * kMiB,
                 .source = "/sys/fs/cgroup/a/memory.max",
                 .cgroup_dir = "/sys/fs/cgroup/a",
                 .v2 = true};
  const Limit v1{.bytes = 512 * kMiB,
                 .source = "/sys/fs/cgroup/memory/router/memory.limit_in_bytes",
                 .cgroup_dir = "/sys/fs/cgroup/memory/router"};
  struct Case {
    const char* name;
    Limit limit;
    std::map<std::string, std::string> files;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {"v2: memory.current less inactive_file",
       v2,
       {{"/sys/fs/cgroup/a/memory.current", "314572800\n"},
        {"/sys/fs/cgroup/a/memory.stat",
         "anon 104857600\nfile 209715200\nactive_file 10485760\ninactive_file 52428800\n"}},
       250 * kMiB},
      {"v2 without memory.stat: the whole charge",
       v2,
       {{"/sys/fs/cgroup/a/memory.current", "314572800\n"}},
       300 * kMiB},
      {"v1: usage_in_bytes less total_inactive_file, not the cgroup's own inactive_file",
       v1,
       {{"/sys/fs/cgroup/memory/router/memory.usage_in_bytes", "209715200\n"},
        {"/sys/fs/cgroup/memory/router/memory.stat",
         "inactive_file 1048576\ntotal_rss 104857600\ntotal_inactive_file 73400320\n"}},
       130 * kMiB},
      {"a charge below the inactive cache",
       v2,
       {{"/sys/fs/cgroup/a/memory.current", "1048576\n"},
        {"/sys/fs/cgroup/a/memory.stat", "inactive_file 2097152\n"}},
       0},
      {"an unreadable charge: this process's resident set", v2, {}, own},
      {"a malformed charge: this process's resident set",
       v1,
       {{"/sys/fs/cgroup/memory/router/memory.usage_in_bytes", "lots\n"}},
       own},
      {"the machine: MemTotal less MemAvailable",
       machine,
       {{"/proc/meminfo", "MemTotal: 1048576 kB\nMemFree: 102400 kB\nMemAvailable: 524288 kB\n"}},
       512 * kMiB},
      {"the machine, nearly idle: at least this process's resident set",
       machine,
       {{"/proc/meminfo", "MemTotal: 1048576 kB\nMemAvailable: 1048570 kB\n"}},
       own},
      {"the machine without MemAvailable", machine, {{"/proc/meminfo", kMeminfo}}, own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    WriteTree(dir, c.files);
    const uint64_t got = UsedBytes(c.limit, dir.path());
    // This process's resident set moves a little between two reads.
    if (c.want == own) {
      EXPECT_NEAR(static_cast<double>(got), static_cast<double>(own), 8.0 * kMiB);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_EQ(Describe(v2), "the limit of its memory cgroup, /sys/fs/cgroup/a/memory.max");
  EXPECT_EQ(Describe(machine), "the machine's memory, /proc/meminfo");
}

TEST(ResidentBytes, ThisProcess) {
  const uint64_t rss = ResidentBytes();
  EXPECT_GT(rss, 0u);
  EXPECT_LT(rss, uint64_t{1} << 40);
}

}  // namespace
}  // namespace corvane::memory
