/*
 * Runs the group install and the counters against real files in a temporary directory, then checks
 * contents, modes and names. Failures come about in two ways: through bad names, a link or loose
 * permissions prepared beforehand, and through a rename callback that refuses its third call. The
 * whole directory is listed after an install, so that a leftover temporary file would show up as
 * an extra name.
 */
#include "ids/suricata/rule_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/security.h"
#include "host/supervise/files.h"
#include "ids/suricata/rule_fixture_test.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace corvane::suricata {
namespace {

namespace fs = std::filesystem;

using corvane::testing::ReadAll;

// An existing file is truncated. The stream is a temporary that closes at the end of the
// statement, so the next line can already read the text.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The names in `dir`, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
  // directory_iterator promises no order, and the tests compare whole vectors.
  std::ranges::sort(out);
  return out;
}

// Uses lstat, so a symbolic link would show its own mode and not its target's. The mask drops the
// file type: a regular file's 0100600 becomes 0600.
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777U;
}

// In the first case two of the five lines count: the blank one, the comment and the indented
// comment drop out, the last because trimming comes before the test for '#'. The CRLF case leaves
// the loop through its missing final newline.
TEST(CountRuleLines, CountsRulesNotCommentsOrBlankLines) {
  const std::pair<std::string, int64_t> cases[] = {
      {"alert ip any any -> any any (sid:1;)\n\n# off\n   # indented off\n"
       "  drop tcp any any -> any 22 (sid:2;)\n",
       2},
      {"alert a\r\nalert b", 2},  // CRLF and no final newline
      {"", 0},
      {"\n\n \t\n", 0},
      {"#alert a\n", 0},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(CountRuleLines(text), want) << ::testing::PrintToString(text);
  }
}

// The first call creates the directory and a new file; the second replaces a.rules and adds
// b.rules, so a group mixing an existing and a new target is covered too.
TEST(WriteRuleFiles, InstallsTheGroupPrivateInAPrivateDirectory) {
  RuleDir rules;
  ASSERT_TRUE(WriteRuleFiles(rules.dir, {{"a.rules", "alert a\n"}}));
  EXPECT_EQ(Mode(rules.dir), 0700U);
  ASSERT_TRUE(WriteRuleFiles(rules.dir, {{"a.rules", "alert a2\n"}, {"b.rules", "alert b\n"}}));
  EXPECT_EQ(ReadAll(rules.Path("a.rules")), "alert a2\n");
  EXPECT_EQ(ReadAll(rules.Path("b.rules")), "alert b\n");
  EXPECT_EQ(Mode(rules.Path("a.rules")), 0600U);
  EXPECT_EQ(Mode(rules.Path("b.rules")), 0600U);
  EXPECT_EQ(Names(rules.dir), (std::vector<std::string>{"a.rules", "b.rules"}));
}

// In both name cases the bad entry stands second, so a check made file by file while installing
// would already have created the directory for a.rules.
TEST(WriteRuleFiles, RefusesTheWholeGroupBeforeTouchingAnything) {
  RuleDir rules;
  struct Case {
    const char* name;
    std::vector<RuleFileUpdate> updates;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unsafe name",
       {{"a.rules", "x"}, {"../b.rules", "x"}},
       R"(unsafe rule filename "../b.rules")"},
      {"duplicate", {{"a.rules", "x"}, {"a.rules", "y"}}, "duplicate rule filename a.rules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = WriteRuleFiles(rules.dir, c.updates);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().Text(), c.want);
    EXPECT_FALSE(fs::exists(rules.dir)) << "the names are checked before the directory";
  }

  // A symbolic link among the targets: the files before it are not replaced either.
  ASSERT_TRUE(supervise::MkdirAll(rules.dir));
  Write(rules.Path("a.rules"), "old a\n");
  const std::string elsewhere = rules.tmp.File("elsewhere.rules");
  Write(elsewhere, "not a rule file of ours\n");
  fs::create_symlink(elsewhere, rules.Path("b.rules"));
  // The link is met when a.rules already has its temporary file, so this also runs the removal of
  // earlier temporaries; the listing below must show two names.
  auto written = WriteRuleFiles(rules.dir, {{"a.rules", "new a\n"}, {"b.rules", "new b\n"}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(),
            "rule file \"" + rules.Path("b.rules") + "\" must not be a symlink");
  EXPECT_EQ(ReadAll(rules.Path("a.rules")), "old a\n");
  EXPECT_EQ(ReadAll(elsewhere), "not a rule file of ours\n");
  EXPECT_EQ(Names(rules.dir), (std::vector<std::string>{"a.rules", "b.rules"}));

  fs::remove(rules.Path("b.rules"));
  // Mode 0750 lets the group in. The directory is checked before the targets are read, so a.rules
  // keeps its old bytes.
  fs::permissions(rules.dir, fs::perms(0750));
  written = WriteRuleFiles(rules.dir, {{"a.rules", "new a\n"}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "Suricata rule directory \"" + rules.dir +
                                        "\" must be private; mode 750 grants group/other access");
  EXPECT_EQ(ReadAll(rules.Path("a.rules")), "old a\n");
}

// a.rules and c.rules exist beforehand and b.rules does not, so going back has to do both kinds of
// work: write old bytes and remove a new file. The failure comes at index 2, so the order of
// restoring is c, b, a.
TEST(WriteRuleFiles, AFailedRenamePutsBackWhatTheGroupReplaced) {
  const base::Error refused("rename refused");
  struct Case {
    const char* name;
    bool break_restore;  // the first target becomes a directory, so its restore fails
    std::string want;
  };
  const Case cases[] = {
      {"restored", false, "rename refused"},
      {"restore fails too", true, "rename refused; restore rule files: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuleDir rules;
    ASSERT_TRUE(WriteRuleFiles(rules.dir, {{"a.rules", "old a\n"}, {"c.rules", "old c\n"}}));
    int renames = 0;
    // Calls 1 and 2 really move a.rules and b.rules; call 3, for c.rules, fails without moving
    // anything.
    RenameFile third_fails = [&](const std::string& from, const std::string& to) -> base::Status {
      if (++renames < 3) return supervise::RenameFile(from, to);
      if (c.break_restore) {
        // a.rules holds the new bytes by now. A directory in its place makes its restore fail, and
        // as it is restored last, the checks on b.rules and c.rules hold in this case too.
        fs::remove(rules.Path("a.rules"));
        fs::create_directory(rules.Path("a.rules"));
      }
      return std::unexpected(refused);
    };
    auto written = WriteRuleFiles(
        rules.dir, {{"a.rules", "new a\n"}, {"b.rules", "new b\n"}, {"c.rules", "new c\n"}},
        third_fails);
    ASSERT_FALSE(written);
    // The rename's error is wrapped with %w when a restore fails as well, so it is still found
    // behind the longer text.
    EXPECT_TRUE(base::Is(written.error(), refused));
    // Only the start is compared, since what follows in the second case is the text of the
    // restore's own error.
    EXPECT_TRUE(written.error().Text().starts_with(c.want)) << written.error().Text();
    EXPECT_EQ(renames, 3);
    EXPECT_FALSE(fs::exists(rules.Path("b.rules"))) << "a new file is removed again";
    EXPECT_EQ(ReadAll(rules.Path("c.rules")), "old c\n");
    if (c.break_restore) {
      EXPECT_TRUE(fs::is_directory(rules.Path("a.rules")));
      EXPECT_EQ(Names(rules.dir), (std::vector<std::string>{"a.rules", "c.rules"}));
    } else {
      EXPECT_EQ(ReadAll(rules.Path("a.rules")), "old a\n");
      EXPECT_EQ(Names(rules.dir), (std::vector<std::string>{"a.rules", "c.rules"}))
          << "no temporary file is left";
    }
  }
}

// other.rules lies in the directory but is no category of the source, so it is not counted: 2
// files, with 1 rule from a.rules and 2 from b.rules.
TEST(CountLocalRuleFiles, CountsTheEnabledFilesInNameOrder) {
  RuleDir rules;
  ASSERT_TRUE(WriteRuleFiles(rules.dir, {{"b.rules", "alert b1\n# b\nalert b2\n"},
                                         {"a.rules", "alert a\n"},
                                         {"other.rules", "alert other\n"}}));
  config::IntrusionRuleSource source;
  source.kind = "local";
  source.categories = {Category("b.rules"), Category("a.rules")};
  RuleInstallResult counted = CountLocalRuleFiles(rules.dir, source);
  // The streamed message is evaluated only when the expectation fails, so the empty optional is
  // not dereferenced on success.
  EXPECT_FALSE(counted.error) << counted.error->Text();
  EXPECT_EQ(counted.files, 2);
  EXPECT_EQ(counted.rules, 3);

  source.categories.push_back(Category("aa.rules"));  // sorts between a and b, and is missing
  counted = CountLocalRuleFiles(rules.dir, source);
  ASSERT_TRUE(counted.error);
  EXPECT_TRUE(counted.error->Text().starts_with("inspect rule file: ")) << counted.error->Text();
  // a.rules was counted before aa.rules failed; b.rules comes after it and is not reached.
  EXPECT_EQ(counted.files, 1);
  EXPECT_EQ(counted.rules, 1);

  source.categories = {};
  counted = CountLocalRuleFiles(rules.dir, source);
  EXPECT_FALSE(counted.error);
  EXPECT_EQ(counted.files, 0);
}

}  // namespace
}  // namespace corvane::suricata
