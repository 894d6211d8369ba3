/*
 * Drives the whole refresh with a fake clock and a temporary rule directory, and compares each
 * status as one line of text. The remote sources end in an error or have nothing to fetch, so no
 * rule server is needed. The status error text is tested by itself at the end.
 */
#include "ids/suricata/rule_sources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/time.h"
#include "config/security.h"
#include "ids/suricata/rule_fixture_test.h"
#include "ids/suricata/rule_install.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace corvane::suricata {
namespace {

namespace fs = std::filesystem;

// Enabled from the start, because the refresh skips other sources; a test that wants one disabled
// or deleted changes the field afterwards.
config::IntrusionRuleSource Source(std::string id, std::string kind, std::string url,
                                   std::vector<config::IntrusionRuleCategory> categories = {}) {
  config::IntrusionRuleSource s;
  s.id = std::move(id);
  s.enabled = true;
  s.kind = std::move(kind);
  s.url = std::move(url);
  s.categories = std::move(categories);
  return s;
}

// The order of the members matters: `settings` is initialised from `tmp` and `clock`, so both must
// come before it. It points to this Rig's own clock, so a copied Rig would still refer to the
// first one's.
struct Rig {
  testing::TempDir tmp;
  testing::FakeClock clock{*base::ParseRFC3339("2026-12-16T10:20:30.5+01:00")};
  RuleSourceSettings settings{.rule_dir = tmp.File("rules"), .download = {}, .clock = &clock};
};

// "<id> <status> <files> <rules> <error>" of each status.
std::vector<std::string> Lines(const intrusion::RuleSourceRefresh& refresh) {
  std::vector<std::string> out;
  for (const auto& s : refresh.statuses) {
    // The blank before the error is added only with an error, so a success ends after the rule
    // count, as in "local ok 2 3".
    out.push_back(s.source_id + " " + s.status + " " + std::to_string(s.files) + " " +
                  std::to_string(s.rules) + (s.error.empty() ? "" : " " + s.error));
  }
  return out;
}

// Ten sources give eight statuses, as the disabled and the deleted one are left out. Failing
// sources stand between succeeding ones, which shows that an error does not end the loop.
TEST(RefreshRuleSources, SourcesAreIndependentAndEachGetsOneStatus) {
  Rig rig;
  ASSERT_TRUE(WriteRuleFiles(rig.settings.rule_dir, {{"local-a.rules", "alert a\n#x\nalert b\n"},
                                                     {"local-b.rules", "alert c\n"}}));
  config::IntrusionConfig ids;
  // The blanks and capitals of the first source test the normalisation: without it neither its
  // kind nor " local-b.rules " would match. The two sources pointing at not-fetched.example.test
  // take the archive path, the second through its empty kind, and have no file to extract.
  ids.rule_sources = {
      Source(" local ", " LOCAL ", "", {Category(" local-b.rules "), Category("local-a.rules")}),
      Source("plain", "suricata-rules", "http://rules.example.test/x.rules"),
      Source("two", "suricata-rules", "http://rules.example.test/x.rules",
             {Category("a.rules"), Category("b.rules")}),
      Source("../x", "suricata-rules", "https://rules.example.test/x.rules"),
      Source("no-categories", "suricata-tar-gz", "http://not-fetched.example.test/"),
      Source("empty-kind", "", "http://not-fetched.example.test/", {Category("x.rules", false)}),
      Source("unsafe", "suricata-tar-gz", "https://rules.example.test/r.tar.gz",
             {Category("x/y.rules")}),
      Source("zip", "zip", "https://rules.example.test/r.zip"),
      Source("off", "local", ""),
      Source("gone", "local", ""),
  };
  // Indexes 8 and 9 are "off" and "gone"; a source inserted above them shifts both.
  ids.rule_sources[8].enabled = false;
  ids.rule_sources[9].deleted = true;
  const config::IntrusionConfig before = ids;

  intrusion::RuleSourceRefresh got =
      RefreshRuleSources(base::Context::Background(), ids, rig.settings);
  EXPECT_EQ(ids, before) << "the caller's configuration is not changed";
  EXPECT_FALSE(got.all_succeeded);
  // The local source counts 2 files and 3 rules: two from local-a.rules, whose middle line is a
  // comment, and one from local-b.rules.
  EXPECT_EQ(Lines(got),
            (std::vector<std::string>{
                "local ok 2 3",
                "plain error 0 0 rule source URL must use https",
                "two error 0 0 suricata-rules source \"two\" must enable at most one output rule "
                "file",
                "../x error 0 0 suricata-rules source \"../x\" cannot derive a safe output rule "
                "file",
                "no-categories ok 0 0",
                "empty-kind ok 0 0",
                "unsafe error 0 0 unsafe rule filename \"x/y.rules\"",
                "zip error 0 0 unsupported rule source kind \"zip\"",
            }));
  for (const auto& status : got.statuses) {
    // The clock's 10:20:30.5 at +01:00 is 09:20:30.5 in UTC, and the half second is kept.
    EXPECT_EQ(status.updated_at, "2026-12-16T09:20:30.5Z");
  }
  EXPECT_EQ(got.statuses[1].source, "http://rules.example.test/x.rules");
  EXPECT_EQ(got.statuses[0].source, "");

  // Leaves the local source alone. The flag turns true, so the earlier failures came from the
  // other sources and are not remembered between calls.
  ids.rule_sources.resize(1);
  got = RefreshRuleSources(base::Context::Background(), ids, rig.settings);
  EXPECT_TRUE(got.all_succeeded);
  EXPECT_EQ(Lines(got), (std::vector<std::string>{"local ok 2 3"}));

  ids.rule_sources.clear();
  got = RefreshRuleSources(base::Context::Background(), ids, rig.settings);
  EXPECT_TRUE(got.all_succeeded);
  EXPECT_TRUE(got.statuses.empty());
}

TEST(RefreshRuleSources, AnUnusableRuleDirectoryFailsEverySourceAndTheFlag) {
  Rig rig;
  // A regular file at the directory's path makes the directory check fail.
  std::ofstream(rig.settings.rule_dir) << "a file where the directory should be\n";
  config::IntrusionConfig ids;
  intrusion::RuleSourceRefresh got =
      RefreshRuleSources(base::Context::Background(), ids, rig.settings);
  EXPECT_FALSE(got.all_succeeded) << "also without a source";
  EXPECT_TRUE(got.statuses.empty());

  // Attempted by themselves, these two would end differently: the archive source has no category
  // and would be "ok". The same text for both shows that neither was tried.
  ids.rule_sources = {Source("a", "local", "", {Category("a.rules")}),
                      Source("b", "suricata-tar-gz", "https://rules.example.test/r.tar.gz")};
  got = RefreshRuleSources(base::Context::Background(), ids, rig.settings);
  EXPECT_FALSE(got.all_succeeded);
  const std::string want = "create rule directory: Suricata rule directory \"" +
                           rig.settings.rule_dir + "\" is not a directory";
  EXPECT_EQ(Lines(got), (std::vector<std::string>{"a error 0 0 " + want, "b error 0 0 " + want}));
}

TEST(RuleSourceStatusError, IsOneTrimmedLineOfAtMost512Characters) {
  EXPECT_EQ(RuleSourceStatusError(std::nullopt), "");
  EXPECT_EQ(RuleSourceStatusError(base::Error("  read:\n\tbroken \r\n pipe  ")),
            "read: broken pipe");
  // "é" takes two bytes in UTF-8, so this is 1200 bytes; a limit of 512 bytes would keep 256 of
  // them, the limit in characters keeps 512.
  std::string long_text;
  std::string want;
  for (int i = 0; i < 600; ++i) long_text += "é";
  for (int i = 0; i < 512; ++i) want += "é";
  EXPECT_EQ(RuleSourceStatusError(base::Error(long_text)), want);
}

}  // namespace
}  // namespace corvane::suricata
