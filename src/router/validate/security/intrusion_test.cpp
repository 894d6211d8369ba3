/*
 * Exercises the intrusion checks with tables of cases, each an edit of the default configuration
 * paired with the messages it should bring. RunCases feeds the tables for ValidateIntrusion to a
 * shared runner, while the two string checks are called directly with a text and its expected
 * error. Small builders make sources, categories and rules, and Enabled wraps an edit so that the
 * section is on but the built-in sources add nothing to the rule counts. Expected messages carry
 * list indexes, so adding or moving an entry in a case means renumbering its messages.
 */
#include "router/validate/security/intrusion.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"

namespace corvane::validate {
namespace {

using Change = std::function<void(config::IntrusionConfig&)>;

using Case = detail::Case<config::IntrusionConfig>;

void RunCases(const std::vector<Case>& cases) {
  detail::RunEditCases(
      cases, config::Normalize(config::Default()),
      [](config::Config& cfg) -> config::IntrusionConfig& { return cfg.security.intrusion; },
      [](const config::Config& cfg, Result& result) {
        // Built from the configuration under test, not from the starting one, so the roles and
        // interface names fit whatever a case has edited.
        const Lookup lookup = BuildLookup(cfg);
        ValidateIntrusion(lookup.network_roles, lookup.interface_owners, cfg, result);
      });
}

// Enabled, with the built-in sources switched off so that each case brings its own rules.
Change Enabled(std::function<void(config::IntrusionConfig&)> change) {
  // Captures by copy, since the returned function outlives `change`, a parameter of Enabled.
  // `change` runs last so that a case can override the settings made here; one case turns
  // auto_refresh back on.
  return [=](config::IntrusionConfig& intrusion) {
    intrusion.enabled = true;
    intrusion.auto_refresh = false;
    // The sources stay in the list, only disabled, so their ids are still checked. A case that
    // replaces only custom_rules therefore starts from a rule set count of 0.
    for (auto& source : intrusion.rule_sources) source.enabled = false;
    change(intrusion);
  };
}

// Does not touch `deleted`; a case that needs a deleted category sets the flag on the returned
// value.
config::IntrusionRuleCategory Category(std::string id, bool enabled, std::string filename) {
  config::IntrusionRuleCategory category;
  category.id = std::move(id);
  category.enabled = enabled;
  category.filename = std::move(filename);
  return category;
}

// Does not touch `deleted` or `refresh_interval`; the case that needs them sets them afterwards.
config::IntrusionRuleSource Source(std::string id, bool enabled, std::string kind, std::string url,
                                   std::vector<config::IntrusionRuleCategory> categories = {}) {
  config::IntrusionRuleSource source;
  source.id = std::move(id);
  source.enabled = enabled;
  source.kind = std::move(kind);
  source.url = std::move(url);
  source.categories = std::move(categories);
  return source;
}

config::IntrusionCustomRule Rule(std::string id, bool enabled, std::string rule) {
  return {.id = id, .enabled = enabled, .description = "", .rule = rule};
}

// The warning CheckEnabled adds when rule_sets and custom_rules are both 0.
const char* const kNoRules =
    "security.intrusion is enabled but no rule categories or custom rules are enabled";
// Passes each shape test: no control character, both parentheses, and the action alert followed by
// a blank.
const char* const kLocalRule = R"(alert ip any any -> any any (msg:"x"; sid:1000001;))";

TEST(ValidateIntrusion, EngineSettingsAreCheckedEvenWhenDisabled) {
  RunCases({
      {"default", [](auto&) {}, {}},
      {"default enabled", [](auto& i) { i.enabled = true; }, {}},
      {"engine, mode and response",
       [](auto& i) {
         i.engine = "Snort";
         i.mode = "ips";
         i.response_policy.mode = "kill";
         // One above the upper bound; the -1 in the next case lies below the lower bound of 1.
         i.response_policy.minimum_severity = 5;
         // This rule has no id and no parentheses, yet only the four settings errors are expected:
         // the section stays disabled, so CheckEnabled and the custom rule checks do not run.
         i.custom_rules = {Rule("", true, "pass")};
       },
       {"security.intrusion.engine must be one of: suricata",
        "security.intrusion.mode must be one of: alert",
        "security.intrusion.response_policy.mode must be one of: block",
        "security.intrusion.response_policy.minimum_severity must be between 1 and 4"}},
      {"negative severity, legacy response mode",
       [](auto& i) {
         // Unlike "kill" in the case above, "notify" is expected to bring no mode error, so the
         // severity is the only complaint.
         i.response_policy.mode = "notify";
         i.response_policy.minimum_severity = -1;
       },
       {"security.intrusion.response_policy.minimum_severity must be between 1 and 4"}},
  });
}

TEST(ValidateIntrusion, SectionAndInterfaces) {
  RunCases({
      {"interval",
       [](auto& i) {
         i.enabled = true;
         // Half an hour is below the one-hour minimum of the section's own interval. A single
         // source has a lower minimum of five minutes, which the RuleSources test covers.
         i.refresh_interval = "30m";
       },
       {"security.intrusion.refresh_interval must be at least 1h0m0s"}},
      {"role words are exact; ids and names resolve",
       [](auto& i) {
         i.enabled = true;
         // Entries 1 to 3 resolve, the first as an interface name and the others as role words.
         // Entry 0 fails because the comparison respects letter case, and entry 4 because neither
         // a network nor an interface is called guest.
         i.interfaces = {"LAN", "eth1", "wan", "opt", "guest"};
       },
       {"security.intrusion.interfaces[0] must reference wan, lan, opt, a configured network "
        "id, or an interface name",
        "security.intrusion.interfaces[4] must reference wan, lan, opt, a configured network "
        "id, or an interface name"}},
      {"empty list and empty entry without normalisation",
       [](auto& i) {
         i.enabled = true;
         // The false at the end of this case and the next goes with "without normalisation" in
         // their names: the check sees the list as written here. An empty list gives one message
         // for the whole field, without an index.
         i.interfaces = {};
       },
       {"security.intrusion.interfaces requires at least one interface selector when intrusion "
        "detection is enabled"},
       {},
       false},
      {"blank entry without normalisation",
       [](auto& i) {
         i.enabled = true;
         // The expected list holds "is required" alone, since CheckInterfaces does not also look
         // up an empty entry.
         i.interfaces = {""};
       },
       {"security.intrusion.interfaces[0] is required"},
       {},
       false},
  });
}

TEST(ValidateIntrusion, RuleSources) {
  RunCases({
      {"source fields",
       Enabled([](auto& i) {
         // Four mistakes in one source bring four errors, because no check stops the ones after
         // it. "zip" is an unknown kind, but it is not "local", so the missing URL is reported as
         // well.
         config::IntrusionRuleSource bad = Source("", true, "zip", "");
         bad.refresh_interval = "1m";
         // Its id, kind and URL would all fail if they were read. Being deleted it brings no
         // message, but it still takes index 1, so the next source is reported as rule_sources[2].
         config::IntrusionRuleSource deleted = Source("-x", true, "zip", "");
         deleted.deleted = true;
         // Index 2 is disabled, yet its id is checked. Index 3 fails for plain http, while index 4
         // shows that a private address is accepted over https. Index 5 repeats an id and, being
         // local, needs no URL.
         i.rule_sources = {bad,
                           deleted,
                           Source("-x", false, "local", ""),
                           Source("plain", true, "suricata-rules", "http://rules.example/a"),
                           Source("lan-mirror", true, "suricata-rules", "https://10.0.0.5/a"),
                           Source("lan-mirror", true, "local", "")};
       }),
       {"security.intrusion.rule_sources[0].id is required",
        "security.intrusion.rule_sources[0].kind must be one of: suricata-tar-gz, "
        "suricata-rules, local",
        "security.intrusion.rule_sources[0].refresh_interval must be at least 5m0s",
        "security.intrusion.rule_sources[0].url is required for enabled remote rule sources",
        "security.intrusion.rule_sources[2].id must start with an ASCII letter or digit",
        "security.intrusion.rule_sources[3].url must use https",
        "security.intrusion.rule_sources[5].id duplicates another rule source"}},
      {"categories",
       Enabled([](auto& i) {
         // Has neither id nor filename, but is skipped as deleted, so the expected errors go from
         // categories[2] straight to categories[4].
         config::IntrusionRuleCategory deleted = Category("", true, "");
         deleted.deleted = true;
         // Index 0 is disabled: its missing id is reported, its missing filename is not. Index 1
         // has its id recorded despite the missing filename, which makes index 2 a duplicate,
         // although the name ".rules" itself passes. Index 8 contains a line feed and fails on
         // that character before its ending is looked at.
         i.rule_sources = {Source(
             "archive", true, "suricata-tar-gz", "https://rules.example/a.tar.gz",
             {Category("", false, ""), Category("c1", true, ""), Category("c1", true, ".rules"),
              deleted, Category("up", true, "../etc/passwd.rules"),
              Category("sub", true, "dir/x.rules"), Category("back", true, "dir\\x.rules"),
              Category("short", true, "x.rule"), Category("nl", true, "x.rules\nvars:")})};
       }),
       {"security.intrusion.rule_sources[0].categories[0].id is required",
        "security.intrusion.rule_sources[0].categories[1].filename is required when category "
        "is enabled",
        "security.intrusion.rule_sources[0].categories[2].id duplicates another category",
        "security.intrusion.rule_sources[0].categories[4].filename must be a plain rules "
        "filename",
        "security.intrusion.rule_sources[0].categories[5].filename must be a plain rules "
        "filename",
        "security.intrusion.rule_sources[0].categories[6].filename must be a plain rules "
        "filename",
        "security.intrusion.rule_sources[0].categories[7].filename must end with .rules",
        "security.intrusion.rule_sources[0].categories[8].filename must be a plain rules "
        "filename"}},
      {"single-file source enables at most one category and counts without any",
       Enabled([](auto& i) {
         // Two enabled categories are one over the limit, and with both filenames valid the limit
         // is the only error. The second source has no category at all and is accepted, as the
         // limit is an upper one.
         i.rule_sources = {Source("two", true, "suricata-rules", "https://rules.example/a.rules",
                                  {Category("a", true, "a.rules"), Category("b", true, "b.rules")}),
                           Source("none", true, "suricata-rules", "https://rules.example/b.rules")};
       }),
       {"security.intrusion.rule_sources[0] suricata-rules sources may enable at most one "
        "category filename"}},
  });
}

TEST(ValidateIntrusion, RuleCountWarnings) {
  RunCases({
      {"archive with every category off",
       Enabled([](auto& i) {
         // The source is enabled but its only category is not, so rule_sets and custom_rules both
         // stay 0. The valid https URL keeps errors out of the case.
         i.rule_sources = {Source("archive", true, "suricata-tar-gz", "https://r.example/a",
                                  {Category("a", false, "a.rules")})};
       }),
       {},
       {kNoRules}},
      {"categories of a disabled source do not count",
       Enabled([](auto& i) {
         // The reverse of the case above: the category is on and the source off, so
         // CheckCategories does not raise rule_sets. The empty URL is no error for a disabled
         // source.
         i.rule_sources = {
             Source("archive", false, "suricata-tar-gz", "", {Category("a", true, "a.rules")})};
       }),
       {},
       {kNoRules}},
      {"a custom rule is enough",
       Enabled([](auto& i) { i.custom_rules = {Rule("r1", true, kLocalRule)}; }),
       {}},
      {"auto refresh with only local sources",
       Enabled([](auto& i) {
         // Takes effect because Enabled runs this edit after setting the flag to false. The local
         // source's category brings rule_sets to 1, which avoids kNoRules, while remote_source
         // stays false and causes the expected warning.
         i.auto_refresh = true;
         i.rule_sources = {Source("mine", true, "local", "", {Category("a", true, "a.rules")})};
       }),
       {},
       {"security.intrusion.auto_refresh is true but no remote rule sources are enabled"}},
  });
}

TEST(ValidateIntrusion, CustomRulesAndSuppressions) {
  auto suppression = [](std::string id, int64_t gid, int64_t sid, std::string track,
                        std::string ip) {
    // Every suppression built here is disabled, so the expected errors also show that the flag
    // does not exempt an entry.
    return config::IntrusionSuppression{.id = id,
                                        .enabled = false,
                                        .gid = gid,
                                        .sid = sid,
                                        .track = track,
                                        .ip = ip,
                                        .comment = ""};
  };
  RunCases({
      {"custom rules",
       [](auto& i) {
         i.enabled = true;
         // Index 1 brings two errors, for its id and its empty text. Index 2 is disabled, so only
         // its missing id counts and "nonsense" is not read. Index 3 joins two valid rules with a
         // line feed; its start and parentheses would pass, so only the control character test
         // refuses it.
         i.custom_rules = {Rule("r1", true, kLocalRule), Rule("r1", true, ""),
                           Rule("", false, "nonsense"),
                           Rule("r3", true, std::string(kLocalRule) + "\n" + kLocalRule),
                           Rule("r4", true, "pass ip any any -> any any (sid:1;)")};
       },
       {"security.intrusion.custom_rules[1].id duplicates another custom rule",
        "security.intrusion.custom_rules[1].rule is required when enabled",
        "security.intrusion.custom_rules[2].id is required",
        "security.intrusion.custom_rules[3].rule must be a single-line Suricata rule",
        "security.intrusion.custom_rules[4].rule must start with alert, drop, or reject"}},
      {"suppressions, enabled or not",
       [&](auto& i) {
         i.enabled = true;
         // Index 1 has sid 0, below the minimum of 1, and gid -1, while gid 0 passes in the later
         // entries. Index 2 has an unknown track and is still asked for an ip. Index 3 has an ip
         // without a track, and 300 does not fit into an octet. Index 4 shows that IPv6 is
         // accepted.
         i.suppressions = {suppression("s1", 1, 2010935, "by_src", "192.0.2.1"),
                           suppression("s1", -1, 0, "", ""), suppression("s3", 0, 1, "both", ""),
                           suppression("s4", 0, 1, "", "192.0.2.300"),
                           suppression("s5", 0, 1, "by_dst", "2001:db8::1")};
       },
       {"security.intrusion.suppressions[1].id duplicates another suppression",
        "security.intrusion.suppressions[1].sid must be positive",
        "security.intrusion.suppressions[1].gid must not be negative",
        "security.intrusion.suppressions[2].track must be one of: by_src, by_dst",
        "security.intrusion.suppressions[2].ip is required when track is set",
        "security.intrusion.suppressions[3].track is required when ip is set",
        "security.intrusion.suppressions[3].ip must be a valid IP address"}},
  });
}

TEST(ValidateSuricataRuleShape, OneLineRuleWithActionAndOptions) {
  struct ShapeCase {
    const char* name;
    std::string rule;
    // Expected error text; an empty one means that the rule is accepted.
    const char* want;
  };
  const char* kParens = "must look like a Suricata rule with options in parentheses";
  const char* kAction = "must start with alert, drop, or reject";
  const char* kLine = "must be a single-line Suricata rule";
  // Rows that break two rules pin down the order of the tests, such as "pass" without parentheses.
  // The NUL is appended as a char, because a string built from one literal would end at it. The C1
  // literal is split before the b, since a hex escape takes in every hex digit that follows and
  // \x85b would be a different escape.
  const ShapeCase cases[] = {
      {"alert", kLocalRule, ""},
      {"capitals", R"(ALERT tcp any any -> any 22 (msg:"ssh"; sid:2;))", ""},
      {"drop", "drop tcp any any -> any 23 (sid:3;)", ""},
      {"reject", "reject tcp any any -> any 23 (sid:3;)", ""},
      {"no parentheses, tested first", "pass tcp any any -> any any", kParens},
      {"only an opening parenthesis", "alert tcp any any -> any any (sid:3;", kParens},
      {"pass", "pass tcp any any -> any any (sid:3;)", kAction},
      {"action without blank", "alerttcp any any -> any any (sid:3;)", kAction},
      {"line feed", "alert tcp any any -> any any (sid:3;)\nalert ip any any -> any any (sid:4;)",
       kLine},
      {"carriage return", "alert tcp any any -> any any (sid:3;)\r", kLine},
      {"NUL", std::string("alert tcp any any -> any any (sid:3;)") + '\0' + "x", kLine},
      {"tab", "alert\ttcp any any -> any any (sid:3;)", kLine},
      {"DEL", "alert tcp any any -> any any (sid:3;)\x7f", kLine},
      {"C1 next line",
       "alert tcp any any -> any any (msg:\"a\xc2\x85"
       "b\"; sid:3;)",
       kLine},
      {"other UTF-8 is fine", "alert tcp any any -> any any (msg:\"caf\xc3\xa9\"; sid:3;)", ""},
  };
  for (const auto& c : cases) {
    // Names the row when the comparison fails, as all rows share one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    auto got = ValidateSuricataRuleShape(c.rule);
    EXPECT_EQ(got.has_value() ? "" : got.error().Text(), std::string(c.want));
  }
}

TEST(ValidateRuleFilename, PlainNamesEndingInRules) {
  const char* kPlain = "must be a plain rules filename";
  // ".rules" passes because nothing has to stand before the ending, while "rules" lacks the dot.
  // The last row gives its length, 8 for x, NUL and the six characters of ".rules"; without it the
  // string would stop at the x and fail on the ending, not on the NUL.
  const std::pair<std::string, const char*> cases[] = {
      {"emerging-scan.rules", ""},
      {"sslbl_ja3.v2.rules", ""},
      {".rules", ""},
      {"x.rule", "must end with .rules"},
      {"rules", "must end with .rules"},
      {"a..rules", kPlain},
      {"../x.rules", kPlain},
      {"/etc/x.rules", kPlain},
      {"a\\x.rules", kPlain},
      {"a b.rules", kPlain},
      {"x.rules\ninclude: /etc/shadow", kPlain},
      {"caf\xc3\xa9.rules", kPlain},
      {std::string("x\0.rules", 8), kPlain},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    auto got = ValidateRuleFilename(name);
    EXPECT_EQ(got.has_value() ? "" : got.error().Text(), std::string(want));
  }
}

}  // namespace
}  // namespace corvane::validate
