#include "ids/suricata/rule_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/security.h"
#include "ids/suricata/rule_fixture_test.h"

namespace corvane::suricata {
namespace {

TEST(SafeRuleFilename, OnlyBareASCIINamesEndingInRules) {
  const std::pair<std::string, bool> cases[] = {
      {"emerging-dns.rules", true},
      {"tor.rules", true},
      {".rules", true},
      {"A_b.1.rules", true},
      {"", false},
      {"dns.rule", false},
      {"a/b.rules", false},
      {"../x.rules", false},
      {"x..rules", false},
      {"a b.rules", false},
      {"a:b.rules", false},
      {"a\n.rules", false},
      {"a\r.rules", false},
      {std::string("a\0.rules", 8), false},
      {"ü.rules", false},
      {"/abs.rules", false},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(SafeRuleFilename(name), want) << ::testing::PrintToString(name);
  }
}

TEST(RuleFilesForSource, NamesByKind) {
  config::IntrusionRuleSource archive;
  archive.id = "et";
  archive.kind = "suricata-tar-gz";
  archive.categories = {Category("b.rules"),
                        Category("a.rules"),
                        Category("b.rules"),
                        Category("off.rules", false),
                        Category("gone.rules", true, true),
                        Category("bad name.rules", false)};
  auto files = RuleFilesForSource(archive);
  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_EQ(*files, (std::vector<std::string>{"a.rules", "b.rules"}));
  for (const char* kind : {"local", ""}) {
    archive.kind = kind;
    auto same = RuleFilesForSource(archive);
    ASSERT_TRUE(same) << same.error().Text();
    EXPECT_EQ(*same, *files);
  }

  config::IntrusionRuleSource single;
  single.id = "feed";
  single.kind = "suricata-rules";
  struct Case {
    const char* name;
    std::string id;
    std::vector<config::IntrusionRuleCategory> categories;
    const char* want;  // the file, or the error
  };
  const Case cases[] = {
      {"from the id", " feed ", {}, "feed.rules"},
      {"from the one category",
       "feed",
       {Category("x.rules"), Category("y.rules", false)},
       "x.rules"},
      {"two categories",
       "feed",
       {Category("x.rules"), Category("y.rules")},
       R"(suricata-rules source "feed" must enable at most one output rule file)"},
      {"unsafe id",
       "a/b",
       {},
       R"(suricata-rules source "a/b" cannot derive a safe output rule file)"},
      {"no id", " ", {}, "suricata-rules source id is required to derive an output rule file"},
      {"unsafe category", "feed", {Category("../x.rules")}, R"(unsafe rule filename "../x.rules")"},
      {"empty category", "feed", {Category("")}, R"(unsafe rule filename "")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    single.id = c.id;
    single.categories = c.categories;
    auto got = RuleFilesForSource(single);
    EXPECT_EQ(got ? got->front() : got.error().Text(), c.want);
  }

  single.kind = "Suricata-Rules";
  auto unknown = RuleFilesForSource(single);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), R"(unsupported rule source kind "Suricata-Rules")");
}

}  // namespace
}  // namespace corvane::suricata
