/*
 * Runs the file functions on real files in temporary directories and compares exact modes and
 * error texts, then checks two functions of supervise.h, CmdlineIsManaged and StandardTexts, on
 * plain strings. Each file test has a TempDir of its own, so none depends on what another left.
 * Refusals are tested on input that is acceptable in other respects, so that the rule in question
 * is what turns it down.
 */
#include "host/supervise/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/supervise/supervise.h"
#include "testing/temp_dir.h"

namespace corvane::supervise {
namespace {

namespace fs = std::filesystem;

// The mode of a new file comes from the umask here, so a test that depends on a mode sets it with
// chmod afterwards.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// lstat gives the mode of the path itself, not of a link's target. Should it fail, the expectation
// is recorded and the mode reads 0.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 0777U;
}

TEST(ReadPIDFile, GivesOnlyPositiveDecimalsFromSmallRegularFiles) {
  testing::TempDir dir;
  // The link's target holds a valid pid, so the link case can only give nothing because it is a
  // link.
  WriteText(dir.File("target"), "4242\n");
  struct Case {
    const char* name;
    std::string content;  // empty with link: a symbolic link to "target"
    bool link;
    std::optional<int64_t> want;
  };
  // The limit counts the raw bytes before trimming: 62 spaces and "99" make 64 and are read, 63
  // spaces make 65 and are refused although the same number is in them.
  const Case cases[] = {
      {"plain", "4242\n", false, 4242},
      {"white space around", "  17 \t\n", false, 17},
      {"exactly 64 bytes", std::string(62, ' ') + "99", false, 99},
      {"over 64 bytes", std::string(63, ' ') + "99", false, std::nullopt},
      {"empty", "", false, std::nullopt},
      {"not a number", "12abc", false, std::nullopt},
      {"zero", "0", false, std::nullopt},
      {"negative", "-5", false, std::nullopt},
      {"symbolic link", "", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("pid");
    // All cases share one path. Without the removal create_symlink would fail on the file the case
    // before it left.
    fs::remove(path);
    if (c.link) {
      fs::create_symlink(dir.File("target"), path);
    } else {
      WriteText(path, c.content);
    }
    EXPECT_EQ(ReadPIDFile(path), c.want);
  }
  EXPECT_EQ(ReadPIDFile(dir.File("missing")), std::nullopt);
  // A directory can be examined but is no regular file.
  EXPECT_EQ(ReadPIDFile(dir.path()), std::nullopt);
}

TEST(EnsurePrivateDir, CreatesPrivateAndRefusesWithoutRepairing) {
  testing::TempDir dir;
  const DirTexts texts =
      StandardTexts({"unbound", "unbound", "unbound runtime", "unbound"}).run_dir;

  std::string fresh = dir.File("a/b/run");
  // The missing parents are made with the same private mode, not just the last directory.
  ASSERT_TRUE(EnsurePrivateDir(fresh, texts));
  EXPECT_EQ(ModeOf(fresh), 0700U);
  EXPECT_EQ(ModeOf(dir.File("a")), 0700U);

  std::string wide = dir.File("wide");
  // The mode is set separately because the umask applies to create_directory. Of 0750 the bits
  // 0050 fall under the default 0077, and the mode must read the same after the refusal.
  fs::create_directory(wide);
  ::chmod(wide.c_str(), 0750);
  auto refused = EnsurePrivateDir(wide, texts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "unbound runtime directory \"" + wide +
                                        "\" must be private; mode 750 grants group/other access");
  EXPECT_EQ(ModeOf(wide), 0750U);

  std::string link = dir.File("link");
  // The link points to the directory accepted above, so it is refused for being a link and not for
  // what it leads to.
  fs::create_symlink(fresh, link);
  auto linked = EnsurePrivateDir(link, texts);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(),
            "unbound runtime directory \"" + link + "\" must not be a symlink");

  // mkdir answers EEXIST for a plain file as well, so this case gets as far as the type check.
  WriteText(dir.File("file"), "x");
  auto file = EnsurePrivateDir(dir.File("file"), LabelledDirTexts("dnsmasq log directory"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Text(),
            "dnsmasq log directory \"" + dir.File("file") + "\" is not a directory");
}

TEST(WritePrivateTempFile, CreatesAFreshPrivateFileFromThePattern) {
  testing::TempDir dir;
  ::umask(0);  // the mode must not depend on the process's umask
  auto first = WritePrivateTempFile(dir.path(), "vantel-unbound.*.conf", "a: 1\n");
  auto second = WritePrivateTempFile(dir.path(), "vantel-unbound.*.conf", "a: 2\n");
  ::umask(022);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  // One pattern used twice in one directory must give two files.
  EXPECT_NE(*first, *second);
  std::string name = fs::path(*first).filename().string();
  EXPECT_TRUE(name.starts_with("vantel-unbound.") && name.ends_with(".conf")) << name;
  // The name compared with is the pattern without its star, so a longer one shows that something
  // was put in its place.
  EXPECT_GT(name.size(), std::string("vantel-unbound..conf").size());
  EXPECT_EQ(ModeOf(*first), 0600U);
  auto read = ReadRegularFile(*first, "x");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, "a: 1\n");

  // A missing directory is not retried. The text names the temporary path that was tried, so only
  // its start can be compared.
  auto missing = WritePrivateTempFile(dir.File("nope"), "x.*", "y");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("open " + dir.File("nope/x.")))
      << missing.error().Text();
}

TEST(WritePrivateFile, ReplacesTheTargetAndLeavesNoTemporary) {
  testing::TempDir dir;
  std::string path = dir.File("vantel-unbound.conf");
  // The target starts with other contents and a wider mode. Both must change, since the rename
  // puts the new file in place of the old one instead of writing into it.
  WriteText(path, "old");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WritePrivateFile(path, "new"));
  EXPECT_EQ(ReadRegularFile(path, "x")->bytes, "new");
  EXPECT_EQ(ModeOf(path), 0600U);
  // Counts the directory's entries: the target alone is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReadRegularFile, RefusesLinksAndNonRegularFiles) {
  testing::TempDir dir;
  WriteText(dir.File("conf"), "x");
  fs::create_symlink(dir.File("conf"), dir.File("link"));
  auto missing = ReadRegularFile(dir.File("gone"), "active unbound config");
  // A missing file is a result and no error, so the call succeeds and `exists` tells the
  // difference.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
  auto link = ReadRegularFile(dir.File("link"), "active unbound config");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Text(),
            "active unbound config \"" + dir.File("link") + "\" must not be a symlink");
  auto directory = ReadRegularFile(dir.path(), "active dnsmasq config");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text(),
            "active dnsmasq config \"" + dir.path() + "\" is not a regular file");
}

// The path has to match to its end: the same path with ".bak" after it is refused, alone or behind
// --conf-file=. That joined form counts only where the case allows it.
TEST(CmdlineIsManaged, NeedsTheProgramAndTheExactConfigPath) {
  const std::string conf = "/run/vantel-router/dnsmasq/vantel-dnsmasq.conf";
  struct Case {
    const char* name;
    std::string cmdline;
    bool conf_file_option;
    bool want;
  };
  const Case cases[] = {
      {"program and path", "unbound -c " + conf, false, true},
      {"full program path", "/usr/sbin/unbound -c " + conf, false, true},
      {"retitled with a colon", "unbound: -c " + conf, false, true},
      {"other program", "sleep -c " + conf, false, false},
      {"other config", "unbound -c /etc/unbound/unbound.conf", false, false},
      {"no config", "unbound", false, false},
      {"option form refused without the option", "unbound --conf-file=" + conf, false, false},
      {"option form", "dnsmasq --conf-file=" + conf, true, true},
      {"path after another option", "dnsmasq -k -C " + conf, true, true},
      {"longer path", "dnsmasq --conf-file=" + conf + ".bak", true, false},
      {"path prefix only", "dnsmasq " + conf + ".bak", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Full paths and other programs are checked against "unbound", so the "sleep" case has the
    // right config path and fails on the program alone.
    std::string program = c.cmdline.starts_with("dnsmasq") ? "dnsmasq" : "unbound";
    EXPECT_EQ(CmdlineIsManaged(c.cmdline, program, conf, c.conf_file_option), c.want);
  }
}

// unbound uses one word in three of its four places, so a mix-up would not show there. chrony's
// words all differ: "chrony" for config and state, "chronyd" for the process, "NTP runtime" for
// the directory and "NTP" for the command log. The placeholders stay in the texts, to be filled in
// when an error is made.
TEST(StandardTexts, GiveEachMembersOwnWords) {
  const Texts unbound = StandardTexts({"unbound", "unbound", "unbound runtime", "unbound"});
  const Texts chrony = StandardTexts({"chrony", "chronyd", "NTP runtime", "NTP"});
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {unbound.start_restored, "start managed unbound: %w; previous unbound state restored"},
      {chrony.start_restored, "start managed chronyd: %w; previous chrony state restored"},
      {chrony.start_restore_failed,
       "start managed chronyd: %w; restore previous chrony failed: %v"},
      {chrony.activate_restore_failed,
       "activate chrony config: %w; restore previous chrony failed: %v"},
      {chrony.stop_previous, "stop previous managed chronyd: %w"},
      {chrony.restore_stop, "stop failed chrony replacement: %w"},
      {chrony.restore_no_previous,
       "previous chronyd was running but no previous config was available"},
      {chrony.restore_restart, "restart previous chronyd: %w"},
      {chrony.remove_pid, "remove chronyd pid file: %w"},
      {chrony.run_dir.create, "create NTP runtime directory: %w"},
      {chrony.run_dir.not_dir, "NTP runtime path %q is not a directory"},
      {chrony.command_log, "running NTP command"},
      {chrony.status_not_running, "managed chronyd pid %d is not running"},
      {unbound.no_live_pid, "unbound did not create a live managed pid before timeout"},
      {unbound.wait_timeout, "unbound pid %d did not exit before timeout"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace corvane::supervise
