/*
 * Checks how the memory limit, the cgroup behind it and the use charged against it are worked out
 * from the text of the kernel's files. The tests that need such files write a small tree of them
 * under a temporary directory and pass that directory as the root, so the host's own cgroups do
 * not sway the results. Limits and cgroups are found from the mount table and the process's cgroup
 * line; use is read for a ready-made Limit, and reclaimable cache from bare memory.stat text. The
 * resident set is that of the running test process, so it is checked within bounds.
 */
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
// 1048576 kB is 1024 MiB, what a case wants when no cgroup limit counts. There is no MemAvailable
// line, which the last UsedBytes case depends on.
constexpr const char* kMeminfo = "MemTotal:        1048576 kB\nMemFree:          524288 kB\n";
// /proc/self/mountinfo of a host with cgroup v2 alone, and of one with v1's memory
// hierarchy beside the unified one.
constexpr const char* kMountsV2 =
    "24 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 24 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate\n";
// The cpu mount comes before the memory one and the cgroup2 mount after it, so a lookup has to go
// by the controller and not by the first cgroup mount it meets.
constexpr const char* kMountsV1 =
    "24 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
    "32 24 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// The process sits in /router for memory but at the root for cpu and the unified hierarchy, so
// taking the wrong line leads to a directory without the expected files.
constexpr const char* kSelfV1 = "4:memory:/router\n3:cpu:/\n0::/\n";
// 2^63 less 4096, the largest signed 64-bit number cut down to a whole 4 KiB page. Unlike v2's
// word max it parses as an ordinary number, far above the 1024 MiB of kMeminfo.
constexpr const char* kUnlimitedV1 = "9223372036854771712\n";

// Writes `files` (path below "/" -> text) under `dir`.
void WriteTree(const testing::TempDir& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [path, text] : files) {
    // The keys begin with a slash, so the two are joined as text: the path operator / would drop
    // the left side before an absolute right side and point at the real root.
    const std::filesystem::path full = dir.path() + path;
    std::filesystem::create_directories(full.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // code under test reads it.
    std::ofstream(full) << text;
  }
}

TEST(ReadLimit, LowestLimitOfTheProcessCgroup) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    uint64_t want;
    // The path without the temporary root in front. /proc/meminfo stands for the machine's memory
    // and makes the loop expect no cgroup directory and no levels.
    std::string source;
    // Every limited cgroup, nearest first; the lowest alone when empty.
    std::vector<CgroupLimit> levels = {};
  };
  // The v1 cases turn on what is known of the parent. With 512 MiB on the child and 256 MiB on a
  // readable parent, the parent's file is the source and both levels are listed. When memory.stat
  // alone tells of a lower limit, that file is the source and the child's directory stands for the
  // cgroup. With use_hierarchy at 0 the parent's 256 MiB is passed over and the child's 512 MiB
  // stands.
  const std::vector<Case> cases = {
      {"v2: the parent's limit stands over the own max",
       {{"/proc/self/cgroup", "0::/system.slice/router.service\n"},
        {"/proc/self/mountinfo", kMountsV2},
        {"/sys/fs/cgroup/system.slice/router.service/memory.max", "max\n"},
        {"/sys/fs/cgroup/system.slice/memory.max", "268435456\n"}},
       256 * kMiB,
       "/sys/fs/cgroup/system.slice/memory.max"},
      {"v2: the own limit, lower than the parent's, and the parent's beside it",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/proc/self/mountinfo", kMountsV2},
        {"/sys/fs/cgroup/a/b/memory.max", "134217728\n"},
        {"/sys/fs/cgroup/a/memory.max", "536870912\n"}},
       128 * kMiB,
       "/sys/fs/cgroup/a/b/memory.max",
       {{128 * kMiB, "/sys/fs/cgroup/a/b", true}, {512 * kMiB, "/sys/fs/cgroup/a", true}}},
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
      {"v1: a parent's lower limit out of sight, through hierarchical_memory_limit",
       {{"/proc/self/cgroup", kSelfV1},
        {"/proc/self/mountinfo", kMountsV1},
        {"/sys/fs/cgroup/memory/router/memory.limit_in_bytes", kUnlimitedV1},
        {"/sys/fs/cgroup/memory/router/memory.stat", "hierarchical_memory_limit 536870912\n"}},
       512 * kMiB,
       "/sys/fs/cgroup/memory/router/memory.stat"},
      {"v1: a parent's lower limit in sight is the parent's, with its own charge",
       {{"/proc/self/cgroup", "4:memory:/slice/router\n"},
        {"/proc/self/mountinfo", kMountsV1},
        {"/sys/fs/cgroup/memory/slice/router/memory.limit_in_bytes", "536870912\n"},
        {"/sys/fs/cgroup/memory/slice/router/memory.stat", "hierarchical_memory_limit 268435456\n"},
        {"/sys/fs/cgroup/memory/slice/memory.limit_in_bytes", "268435456\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", kUnlimitedV1}},
       256 * kMiB,
       "/sys/fs/cgroup/memory/slice/memory.limit_in_bytes",
       {{512 * kMiB, "/sys/fs/cgroup/memory/slice/router", false},
        {256 * kMiB, "/sys/fs/cgroup/memory/slice", false}}},
      {"v1 without the hierarchy: a parent's limit does not hold the child",
       {{"/proc/self/cgroup", "4:memory:/slice/router\n"},
        {"/proc/self/mountinfo", kMountsV1},
        {"/sys/fs/cgroup/memory/slice/router/memory.limit_in_bytes", "536870912\n"},
        {"/sys/fs/cgroup/memory/slice/router/memory.use_hierarchy", "0\n"},
        {"/sys/fs/cgroup/memory/slice/memory.limit_in_bytes", "268435456\n"}},
       512 * kMiB,
       "/sys/fs/cgroup/memory/slice/router/memory.limit_in_bytes"},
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
    // The case is const, so its files are copied before the meminfo is added. Every tree gets the
    // same 1024 MiB machine, even the case with no files of its own.
    auto files = c.files;
    files["/proc/meminfo"] = kMeminfo;
    WriteTree(dir, files);
    auto got = ReadLimit(dir.path());
    // Fatal, since a failed result has no value to read below; it ends the whole test, so later
    // cases do not run then.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->bytes, c.want);
    EXPECT_EQ(got->source, c.source);
    // The cgroup whose charge is read beside the limit is the one the limit is of.
    const std::string source_dir = c.source.substr(0, c.source.rfind('/'));
    EXPECT_EQ(got->cgroup_dir, c.source == "/proc/meminfo" ? "" : source_dir);
    // The file name gives the version: memory.max is v2's, memory.limit_in_bytes and memory.stat
    // are v1's as sources here, and the machine's memory leaves the flag false.
    EXPECT_EQ(got->v2, c.source.ends_with("/memory.max"));
    std::vector<CgroupLimit> levels = c.levels;
    // A case that lists no levels still expects one when a cgroup sets the limit. For 256 MiB from
    // /sys/fs/cgroup/system.slice/memory.max that is 256 MiB in /sys/fs/cgroup/system.slice.
    if (levels.empty() && c.source != "/proc/meminfo") {
      levels.push_back({c.want, source_dir, got->v2});
    }
    // Fatal, because the loop reads both vectors by one index and would run past the end of the
    // shorter.
    ASSERT_EQ(got->levels.size(), levels.size());
    for (size_t i = 0; i < levels.size(); ++i) {
      EXPECT_EQ(got->levels[i].bytes, levels[i].bytes);
      EXPECT_EQ(got->levels[i].dir, levels[i].dir);
      EXPECT_EQ(got->levels[i].v2, levels[i].v2);
    }
  }
}

// The meminfo file is there but lacks its MemTotal line, and the tree has no cgroup files. The
// failure must name the path without the temporary root, so the whole text can be compared.
TEST(ReadLimit, FailsWithoutTheMachinesMemory) {
  testing::TempDir dir;
  WriteTree(dir, {{"/proc/meminfo", "MemFree: 12 kB\n"}});
  auto got = ReadLimit(dir.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "read memory limit: no MemTotal in /proc/meminfo");
}

// In the first case both versions match, as kSelfV1 has a 0:: line and kMountsV1 a cgroup2 mount,
// and v1's memory hierarchy must win. The directory is the mount point followed by the process's
// path, /sys/fs/cgroup/memory and /router, while the hierarchy is the mount point alone.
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
    // A null text leaves the file out of the tree, which is not the same as writing it empty.
    if (c.self != nullptr) files["/proc/self/cgroup"] = c.self;
    WriteTree(dir, files);
    const auto got = OwnMemoryCgroup(dir.path());
    // Fatal, so that past the next line both sides are known to hold a value; the cases that
    // expect none end there.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->dir, c.want->dir);
    EXPECT_EQ(got->hierarchy, c.want->hierarchy);
    EXPECT_EQ(got->v2, c.want->v2);
  }
}

// memory.stat of a v1 cgroup whose process read a file of 200 MiB three times and wrote 30
// MiB to a tmpfs, as this kernel reports it: the tmpfs pages in "cache" and "shmem" and on
// the anonymous lists, the file's on the active file list alone; its own fields and those
// of the cgroups below it (total_*).
constexpr const char* kStatV1 =
    "cache 241172480\nrss 0\nrss_huge 0\nshmem 31457280\nmapped_file 0\ndirty 0\nwriteback 0\n"
    "inactive_anon 31457280\nactive_anon 0\ninactive_file 0\nactive_file 209715200\n"
    "unevictable 0\nhierarchical_memory_limit 268435456\n"
    "total_cache 251658240\ntotal_rss 52428800\ntotal_shmem 31457280\n"
    "total_mapped_file 4194304\ntotal_dirty 2097152\ntotal_writeback 1048576\n"
    "total_inactive_anon 83886080\ntotal_active_anon 0\ntotal_inactive_file 10485760\n"
    "total_active_file 209715200\ntotal_unevictable 0\n";
// The same in v2's names.
constexpr const char* kStatV2 =
    "anon 52428800\nfile 251658240\nkernel 1048576\nshmem 31457280\nfile_mapped 4194304\n"
    "file_dirty 2097152\nfile_writeback 1048576\ninactive_anon 83886080\nactive_anon 0\n"
    "inactive_file 10485760\nactive_file 209715200\nunevictable 0\n";

// The page cache that goes back at once is the clean file pages that no process maps:
// never tmpfs, which v1 counts in its cache, nor dirty, written-back or mapped pages.
TEST(ReclaimableBytes, CleanUnmappedFilePages) {
  struct Case {
    const char* name;
    std::string stat;
    // Chooses the field names: v2's file_dirty and its like, or v1's total_ fields, which count
    // the cgroups below as well.
    bool v2;
    uint64_t want;
  };
  // The first case adds 200 MiB active and 10 inactive and takes off 2 dirty, 1 in writeback and 4
  // mapped, which leaves 203; the cgroup's own fields would give 200. With 1 MiB of file pages and
  // 4 MiB mapped the answer is 0, not a wrapped difference, and two counts of 2^64 - 1, whose sum
  // would wrap, give 0 too. So does a missing or malformed field, and then nothing is taken off
  // the charge.
  const std::vector<Case> cases = {
      {"v1: the hierarchy's file pages less dirty, writeback and mapped", kStatV1, false,
       (200 + 10 - 2 - 1 - 4) * kMiB},
      {"v2: the same in its names", kStatV2, true, (200 + 10 - 2 - 1 - 4) * kMiB},
      {"v1: a file read three times, all of it on the active list",
       "total_active_file 209715200\ntotal_inactive_file 0\ntotal_dirty 0\n"
       "total_writeback 0\ntotal_mapped_file 0\n",
       false, 200 * kMiB},
      {"v1: tmpfs alone: in the cache, none of it reclaimable",
       "total_cache 104857600\ntotal_shmem 104857600\ntotal_inactive_anon 104857600\n"
       "total_active_file 0\ntotal_inactive_file 0\ntotal_dirty 0\ntotal_writeback 0\n"
       "total_mapped_file 0\n",
       false, 0},
      {"v1: only the cgroup's own fields, not the hierarchy's",
       "active_file 209715200\ninactive_file 0\ndirty 0\nwriteback 0\nmapped_file 0\n", false, 0},
      {"more kept than there are file pages",
       "active_file 1048576\ninactive_file 0\nfile_dirty 0\nfile_writeback 0\n"
       "file_mapped 4194304\n",
       true, 0},
      {"a field missing", "active_file 209715200\ninactive_file 0\nfile_dirty 0\n", true, 0},
      {"a field malformed",
       "active_file 2097152x\ninactive_file 0\nfile_dirty 0\nfile_writeback 0\nfile_mapped 0\n",
       true, 0},
      {"counts past any memory",
       "active_file 18446744073709551615\ninactive_file 18446744073709551615\nfile_dirty 0\n"
       "file_writeback 0\nfile_mapped 0\n",
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReclaimableBytes(c.stat, c.v2), c.want);
  }
}

// What shares the limit is each limited cgroup's whole charge less its reclaimable page
// cache, the one with the least room left setting it; the machine's use without one; this
// process's own resident set when the files say nothing usable.
TEST(UsedBytes, TheChargeOfWhatSharesTheLimit) {
  // Read once up front: it is the expected value of the cases that fall back to the resident set,
  // and the loop compares with it to decide on a tolerance.
  const uint64_t own = ResidentBytes();
  // The machine's use is raised to at least the resident set, so a process above 512 MiB would
  // change the answer of the MemAvailable case. This bound keeps well clear of that.
  ASSERT_LT(own, 256 * kMiB);
  const Limit machine{.bytes = 1024 * kMiB, .source = "/proc/meminfo"};
  // Levels stay empty here and in v1 below, so the charge has to be found through cgroup_dir, with
  // the v2 flag choosing between memory.current and memory.usage_in_bytes.
  const Limit v2{.bytes = 512 * kMiB,
                 .source = "/sys/fs/cgroup/a/memory.max",
                 .cgroup_dir = "/sys/fs/cgroup/a",
                 .v2 = true};
  const Limit v1{.bytes = 512 * kMiB,
                 .source = "/sys/fs/cgroup/memory/router/memory.limit_in_bytes",
                 .cgroup_dir = "/sys/fs/cgroup/memory/router"};
  // The daemon's own limit of 200 MiB in a slice of 256 MiB that holds its siblings too.
  const Limit nested{.bytes = 200 * kMiB,
                     .source = "/sys/fs/cgroup/memory/slice/router/memory.limit_in_bytes",
                     .cgroup_dir = "/sys/fs/cgroup/memory/slice/router",
                     .levels = {{200 * kMiB, "/sys/fs/cgroup/memory/slice/router", false},
                                {256 * kMiB, "/sys/fs/cgroup/memory/slice", false}}};
  // Nothing here is reclaimable, so the nested cases count their charges in full.
  const std::string clean_v1 =
      "total_active_file 0\ntotal_inactive_file 0\ntotal_dirty 0\ntotal_writeback 0\n"
      "total_mapped_file 0\n";
  struct Case {
    const char* name;
    Limit limit;
    std::map<std::string, std::string> files;
    uint64_t want;
  };
  // In the nested cases the use is the own limit less the smallest room. A charge of 10 MiB under
  // 200 leaves 190, but the slice's 250 under 256 leaves 6, so the use is 200 - 6 = 194. With 180
  // under 200 and 190 under 256 the rooms are 20 and 66, and the use is 180. A level whose charge
  // cannot be read is left out, which gives 10 in the third.
  const std::vector<Case> cases = {
      {"v2: memory.current less the reclaimable page cache",
       v2,
       {{"/sys/fs/cgroup/a/memory.current", "314572800\n"},
        {"/sys/fs/cgroup/a/memory.stat", kStatV2}},
       (300 - 203) * kMiB},
      {"v2 without memory.stat: the whole charge",
       v2,
       {{"/sys/fs/cgroup/a/memory.current", "314572800\n"}},
       300 * kMiB},
      {"v1: usage_in_bytes less the hierarchy's reclaimable page cache",
       v1,
       {{"/sys/fs/cgroup/memory/router/memory.usage_in_bytes", "314572800\n"},
        {"/sys/fs/cgroup/memory/router/memory.stat", kStatV1}},
       (300 - 203) * kMiB},
      {"a charge below the reclaimable cache",
       v2,
       {{"/sys/fs/cgroup/a/memory.current", "1048576\n"},
        {"/sys/fs/cgroup/a/memory.stat", kStatV2}},
       0},
      {"v1 nested: the slice's siblings leave it 6 MiB, the daemon's own limit 190",
       nested,
       {{"/sys/fs/cgroup/memory/slice/router/memory.usage_in_bytes", "10485760\n"},
        {"/sys/fs/cgroup/memory/slice/router/memory.stat", clean_v1},
        {"/sys/fs/cgroup/memory/slice/memory.usage_in_bytes", "262144000\n"},
        {"/sys/fs/cgroup/memory/slice/memory.stat", clean_v1}},
       194 * kMiB},
      {"v1 nested: the own limit has the least room",
       nested,
       {{"/sys/fs/cgroup/memory/slice/router/memory.usage_in_bytes", "188743680\n"},
        {"/sys/fs/cgroup/memory/slice/router/memory.stat", clean_v1},
        {"/sys/fs/cgroup/memory/slice/memory.usage_in_bytes", "199229440\n"},
        {"/sys/fs/cgroup/memory/slice/memory.stat", clean_v1}},
       180 * kMiB},
      {"v1 nested, the slice's charge unreadable: the own one",
       nested,
       {{"/sys/fs/cgroup/memory/slice/router/memory.usage_in_bytes", "10485760\n"},
        {"/sys/fs/cgroup/memory/slice/router/memory.stat", clean_v1}},
       10 * kMiB},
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
      // Compared as doubles, since the difference of two unsigned numbers would wrap when the
      // second reading is the smaller.
      EXPECT_NEAR(static_cast<double>(got), static_cast<double>(own), 8.0 * kMiB);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_EQ(Describe(v2), "the limit of its memory cgroup, /sys/fs/cgroup/a/memory.max");
  EXPECT_EQ(Describe(machine), "the machine's memory, /proc/meminfo");
}

// The value changes from run to run, so it is only bounded: above zero and below 2^40 bytes, 1
// TiB, which a failed read or a badly wrong unit would miss.
TEST(ResidentBytes, ThisProcess) {
  const uint64_t rss = ResidentBytes();
  EXPECT_GT(rss, 0u);
  EXPECT_LT(rss, uint64_t{1} << 40);
}

}  // namespace
}  // namespace corvane::memory
