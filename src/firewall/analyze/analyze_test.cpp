/*
 * Checks the analysis on whole configurations: each test builds a rule list, runs Config on it and
 * compares the report with literal expectations. Rule gives alike inbound rules that a lambda then
 * changes in one respect, WithRules puts them in a default configuration, and Lines flattens
 * findings to text, so wording and order are checked along with presence. Coverage between rules
 * and IPv6 posture have separate tables, and further tests look at the JSON, the positions and the
 * per-finding fields that Lines leaves out.
 */
#include "firewall/analyze/analyze.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "config/default.h"

namespace corvane::analyze {
namespace {

// An inbound SSH rule; rules built from it cover each other unless changed.
config::FirewallRule Rule(std::string id, std::string action) {
  config::FirewallRule rule;
  rule.id = std::move(id);
  rule.enabled = true;
  // Interface, source and destination stay unset, and the analysis reads each of them as
  // unrestricted, so two untouched rules match the same packets.
  rule.direction = "in";
  rule.protocol = "tcp";
  // A tcp rule held to one port is too narrow for the broad WAN finding; posture cases clear the
  // ports or widen the protocol to get it.
  rule.ports = {"22"};
  rule.action = std::move(action);
  return rule;
}

// The change runs on the finished rule, so it can override whatever the two-argument form set.
template <typename Change>
config::FirewallRule Rule(std::string id, std::string action, Change change) {
  config::FirewallRule rule = Rule(std::move(id), std::move(action));
  change(rule);
  return rule;
}

// Keeps the rules in the given order, which decides which rule can cover which. The alias and the
// two groups are present in each configuration built here, but matter only to rules that name
// them.
config::Config WithRules(std::vector<config::FirewallRule> rules) {
  config::Config c = config::Default();
  config::AddressAlias pending;  // a dynamic alias not resolved yet
  pending.id = "pending";
  // With host names and no literal values the alias offers no address to compare, as the analysis
  // does not touch the host to look names up.
  pending.fqdns = {"updates.example.com"};
  c.firewall.aliases.addresses = {pending};
  c.firewall.groups = {{.id = "off", .enabled = false, .description = {}},
                       {.id = "on", .enabled = true, .description = {}}};
  c.firewall.rules = std::move(rules);
  return c;
}

// "severity id: summary" per finding, in report order.
std::vector<std::string> Lines(const Report& report) {
  // The fields map and shadowed_by_id are dropped here; tests that depend on them read the
  // findings directly.
  std::vector<std::string> lines;
  for (const auto& f : report.findings) lines.push_back(f.severity + " " + f.id + ": " + f.summary);
  return lines;
}

// The text is compared whole, so findings has to be encoded as an empty array, not left out or
// written as null.
TEST(Config, EmptyConfigurationGivesAnEmptyList) {
  const Report report = Config(config::Default());
  EXPECT_EQ(json::Encode(report),
            R"({"generated_from":"router_config","rule_count":0,"enabled_rules":0,)"
            R"("finding_count":0,"findings":[]})");
}

// Rules a and b are identical, which gives one finding with all its keys filled. The finding id
// joins the kind, with its dots turned into dashes, to the rule id and the covering rule's id.
// Numbers inside fields are strings, because fields maps text to text, and its keys come out
// sorted.
TEST(Config, EncodesKeysInOrder) {
  const Report report = Config(WithRules({Rule("a", "allow"), Rule("b", "allow")}));
  EXPECT_EQ(json::Encode(report),
            R"({"generated_from":"router_config","rule_count":2,"enabled_rules":2,)"
            R"("finding_count":1,"findings":[{"id":"firewall-analysis-firewall-rule-shadowed-b-a",)"
            R"("kind":"firewall.rule.shadowed","severity":"warning","rule_id":"b",)"
            R"("shadowed_by_id":"a","summary":"rule b is shadowed by earlier rule a",)"
            R"("fields":{"action":"allow","direction":"in","rule_index":"1",)"
            R"("rule_position":"2","shadowed_by_index":"0","shadowed_by_position":"1",)"
            R"("shadowing_action":"allow",)"
            R"("suggested_action":"move_specific_rule_above_shadowing_rule"}}]})");
}

// A covered rule gets one finding, against the first earlier rule that covers it: a shadowed
// warning when both take the same action, a conflict error when the actions differ. Log rules
// never cover others, since evaluation goes on after them, but they can be covered and are
// reported for logging as well.
TEST(Config, ReportsShadowedConflictingAndLogRules) {
  struct Case {
    const char* name;
    std::vector<config::FirewallRule> rules;
    // Compared exactly and in order, so an empty list asserts that nothing is reported, and a
    // surplus finding fails the case just as a missing one does.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"identical rules are reported against the topmost",
       {Rule("a", "allow"), Rule("b", "allow"), Rule("c", "allow")},
       {"warning firewall-analysis-firewall-rule-shadowed-b-a: rule b is shadowed by earlier rule "
        "a",
        "warning firewall-analysis-firewall-rule-shadowed-c-a: rule c is shadowed by earlier rule "
        "a"}},
      {"another action is a conflict",
       {Rule("a", "allow"), Rule("b", "deny")},
       {"error firewall-analysis-firewall-rule-conflict-b-a: rule b cannot take action deny "
        "because earlier rule a already takes action allow"}},
      {"deny and reject differ",
       {Rule("a", "deny"), Rule("b", "reject")},
       {"error firewall-analysis-firewall-rule-conflict-b-a: rule b cannot take action reject "
        "because earlier rule a already takes action deny"}},
      {"a covered log rule conflicts and logs",
       {Rule("a", "allow"), Rule("l", "log")},
       {"error firewall-analysis-firewall-rule-conflict-l-a: rule l cannot take action log "
        "because earlier rule a already takes action allow",
        "info firewall-analysis-firewall-rule-log_non_terminal-l: rule l logs matching packets "
        "and then evaluation continues"}},
      {"a log rule shadows nothing",
       {Rule("l", "log"), Rule("a", "allow")},
       {"info firewall-analysis-firewall-rule-log_non_terminal-l: rule l logs matching packets "
        "and then evaluation continues"}},
      {"a narrower earlier rule covers nothing",
       {Rule("a", "deny", [](auto& r) { r.source = "10.0.0.0/8"; }), Rule("b", "allow")},
       {}},
      {"the broader later rule is not covered, the next one is",
       {Rule("a", "deny", [](auto& r) { r.source = "10.0.0.0/8"; }), Rule("b", "allow"),
        Rule("c", "allow", [](auto& r) { r.source = "10.1.0.0/16"; })},
       {"error firewall-analysis-firewall-rule-conflict-c-a: rule c cannot take action allow "
        "because earlier rule a already takes action deny"}},
      {"another direction never covers",
       {Rule("a", "deny", [](auto& r) { r.direction = "forward"; }), Rule("b", "allow")},
       {}},
      {"a protocol superset covers",
       {Rule("a", "allow", [](auto& r) { r.protocol = "tcp_udp"; }), Rule("b", "allow"),
        Rule("c", "allow", [](auto& r) { r.protocol = "udp"; })},
       {"warning firewall-analysis-firewall-rule-shadowed-b-a: rule b is shadowed by earlier rule "
        "a",
        "warning firewall-analysis-firewall-rule-shadowed-c-a: rule c is shadowed by earlier rule "
        "a"}},
      {"a protocol subset does not",
       {Rule("a", "deny"), Rule("b", "allow", [](auto& r) { r.protocol = "tcp_udp"; }),
        Rule("c", "allow", [](auto& r) { r.protocol = ""; })},
       {}},
      {"every protocol covers any word",
       {Rule("a", "deny", [](auto& r) { r.protocol = ""; }),
        Rule("b", "allow", [](auto& r) { r.protocol = "icmp"; })},
       {"error firewall-analysis-firewall-rule-conflict-b-a: rule b cannot take action allow "
        "because earlier rule a already takes action deny"}},
      {"address families",
       {Rule("a", "deny", [](auto& r) { r.source = "10.0.0.0/8"; }),
        Rule("b", "allow", [](auto& r) { r.source = "2001:db8::1"; }),
        Rule("c", "allow", [](auto& r) { r.source = "0.0.0.0/0"; }),
        Rule("d", "deny", [](auto& r) { r.source = "2001:db8::5"; })},
       {"error firewall-analysis-firewall-rule-conflict-d-c: rule d cannot take action deny "
        "because earlier rule c already takes action allow"}},
      {"a scheduled rule covers the same schedule only",
       {Rule("a", "allow", [](auto& r) { r.schedule = "office"; }),
        Rule("b", "deny", [](auto& r) { r.schedule = "office"; }),
        Rule("c", "deny", [](auto& r) { r.schedule = "night"; })},
       {"error firewall-analysis-firewall-rule-conflict-b-a: rule b cannot take action deny "
        "because earlier rule a already takes action allow"}},
      {"a scheduled rule does not cover an unscheduled one",
       {Rule("a", "deny", [](auto& r) { r.schedule = "night"; }), Rule("b", "allow")},
       {}},
      {"disabled rules and disabled groups take no part",
       {Rule("x", "deny", [](auto& r) { r.enabled = false; }),
        Rule("g", "deny", [](auto& r) { r.group = "off"; }),
        Rule("l", "log", [](auto& r) { r.group = "off"; }), Rule("a", "allow"),
        Rule("b", "allow", [](auto& r) { r.group = "on"; })},
       {"warning firewall-analysis-firewall-rule-shadowed-b-a: rule b is shadowed by earlier rule "
        "a"}},
      // An alias whose addresses are not resolved yet matches nothing, so it covers nothing;
      // a later rule using it is still covered by a rule for every address.
      {"a deny for an unresolved alias blocks nothing below it",
       {Rule("a", "deny", [](auto& r) { r.source = "pending"; }),
        Rule("b", "allow", [](auto& r) { r.source = "10.0.0.5"; })},
       {}},
      {"a rule for an unresolved alias is covered by a rule for every address",
       {Rule("a", "allow"), Rule("b", "deny", [](auto& r) { r.source = "pending"; })},
       {"error firewall-analysis-firewall-rule-conflict-b-a: rule b cannot take action deny "
        "because earlier rule a already takes action allow"}},
      // An interface group restricts a rule to interfaces not known here: not to every one.
      {"a deny on an interface group does not cover a network's rule",
       {Rule("a", "deny", [](auto& r) { r.interface = "guests"; }),
        Rule("b", "allow", [](auto& r) { r.interface = "lan"; })},
       {}},
      {"the same interface group covers",
       {Rule("a", "deny", [](auto& r) { r.interface = "guests"; }),
        Rule("b", "allow", [](auto& r) { r.interface = "guests"; })},
       {"error firewall-analysis-firewall-rule-conflict-b-a: rule b cannot take action allow "
        "because earlier rule a already takes action deny"}},
  };
  for (const auto& c : cases) {
    // All cases share the one expectation below, so this name is what tells which of them failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lines(Config(WithRules(c.rules))), c.want);
  }
}

// Disabled rules take no part in coverage but still occupy their places, so an index in a finding
// points into the configuration's full rule list and not into the enabled rules.
TEST(Config, CountsPositionsOverAllRules) {
  const Report report = Config(WithRules({
      Rule("x", "deny", [](auto& r) { r.enabled = false; }),
      Rule("a", "allow"),
      Rule("g", "allow", [](auto& r) { r.group = "off"; }),
      Rule("b", "deny"),
  }));
  EXPECT_EQ(report.rule_count, 4);
  // Rule x is off by its own flag and g by its group, which leaves a and b.
  EXPECT_EQ(report.enabled_rules, 2);
  EXPECT_EQ(report.finding_count, 1);
  // Stops the test here if the count is wrong, because the next line indexes the list.
  ASSERT_EQ(report.findings.size(), 1u);
  const Finding& f = report.findings[0];
  EXPECT_EQ(f.kind, "firewall.rule.conflict");
  EXPECT_EQ(f.rule_id, "b");
  EXPECT_EQ(f.shadowed_by_id, "a");
  // Indexes count from zero over all four rules: x 0, a 1, g 2, b 3. Positions are one higher, so
  // b has index 3 and position 4.
  EXPECT_EQ(f.fields, (std::map<std::string, std::string>{
                          {"action", "deny"},
                          {"direction", "in"},
                          {"rule_index", "3"},
                          {"rule_position", "4"},
                          {"shadowed_by_index", "1"},
                          {"shadowed_by_position", "2"},
                          {"shadowing_action", "allow"},
                          {"suggested_action", "move_specific_rule_above_shadowing_rule"},
                      }));

  // A log finding names no covering rule: shadowed_by_id is empty and the fields have no shadowing
  // keys. The disabled x still moves l to index 1.
  const Report logged = Config(WithRules({Rule("x", "deny", [](auto& r) { r.enabled = false; }),
                                          Rule("l", "log", [](auto& r) { r.ports = {}; })}));
  ASSERT_EQ(logged.findings.size(), 1u);
  EXPECT_EQ(logged.findings[0].shadowed_by_id, "");
  EXPECT_EQ(
      logged.findings[0].fields,
      (std::map<std::string, std::string>{
          {"action", "log"}, {"direction", "in"}, {"rule_index", "1"}, {"rule_position", "2"}}));
}

// Spells out wan and any where Rule leaves interface and source empty; the posture check treats
// both forms as unrestricted WAN inbound. That leaves protocol and ports to decide whether the
// rule is broad.
config::FirewallRule WANRule(std::string id, std::string protocol, std::vector<std::string> ports) {
  return Rule(std::move(id), "allow", [&](auto& r) {
    r.interface = "wan";
    r.source = "any";
    r.protocol = protocol;
    r.ports = ports;
  });
}

// A rule is reported as broad when it is an enabled inbound allow that can apply to the WAN, has
// no source restriction, and either lists no ports or has protocol all or none set. So tcp with
// port 22 passes, while all with port 22 is reported. With IPv6 off even an open policy and a
// broad rule give nothing.
TEST(Config, ReportsIPv6Posture) {
  struct Case {
    const char* name;
    bool ipv6;
    const char* wan_in;
    // An empty policy is expected to give the same restricted finding as deny.
    const char* lan_out;
    std::vector<config::FirewallRule> rules;
    std::vector<std::string> want;
  };
  // Completed by the rule's id, which also appears in the summary. The expected lines are sorted
  // by that id, so all comes first and tcp last although tcp stands earlier in the rule list.
  const std::string broad = "error firewall-analysis-firewall-ipv6-wan_broad_allow-";
  const std::string lan_out =
      "warning firewall-analysis-firewall-ipv6-lan_out_restricted-default_lan_out: IPv6 "
      "clients may receive delegated prefixes while the default LAN/OPT to WAN policy blocks "
      "outbound traffic";
  const Case cases[] = {
      {"IPv6 off: nothing", false, "allow", "deny", {WANRule("w", "all", {})}, {}},
      {"safe defaults", true, "deny", "allow", {}, {}},
      {"restricted outbound", true, "deny", "deny", {}, {lan_out}},
      {"empty outbound policy", true, "deny", "", {}, {lan_out}},
      {"open inbound default",
       true,
       "allow",
       "allow",
       {},
       {"error firewall-analysis-firewall-ipv6-wan_default_allow-default_wan_in: IPv6 is "
        "enabled while the default WAN inbound policy allows unsolicited traffic"}},
      {"broad WAN rules",
       true,
       "deny",
       "allow",
       {WANRule("port", "tcp", {"22"}), WANRule("tcp", "tcp", {}), WANRule("all", "all", {"22"}),
        WANRule("none", "", {"22"}),
        Rule("by-name", "allow",
             [](auto& r) {
               // One WAN interface in the list is enough: this rule is reported because of eth0,
               // while the rule on lan alone in the next case is not.
               r.interfaces = {"lan", "eth0"};
               r.ports = {};
             }),
        Rule("anywhere", "allow",
             [](auto& r) {
               r.destination = "::/0";
               // Port 22 is still set, so it is the empty protocol that makes this rule broad; the
               // ::/0 destination does not narrow it.
               r.protocol = "";
             }),
        Rule("off-group", "allow",
             [](auto& r) {
               // Posture looks at the rule's own enabled flag, so a rule in a disabled group is
               // still reported here, unlike in the coverage findings.
               r.group = "off";
               r.ports = {};
             })},
       {broad + "all: rule all broadly allows WAN inbound traffic while IPv6 is enabled",
        broad + "anywhere: rule anywhere broadly allows WAN inbound traffic while IPv6 is enabled",
        broad + "by-name: rule by-name broadly allows WAN inbound traffic while IPv6 is enabled",
        broad + "none: rule none broadly allows WAN inbound traffic while IPv6 is enabled",
        broad +
            "off-group: rule off-group broadly allows WAN inbound traffic while IPv6 is enabled",
        broad + "tcp: rule tcp broadly allows WAN inbound traffic while IPv6 is enabled"}},
      {"narrow or not WAN inbound allow rules",
       true,
       "deny",
       "allow",
       {Rule("src", "allow",
             [](auto& r) {
               // Protocol all would make each rule of this case broad, so the one other change in
               // each is the sole reason it is not reported.
               r.protocol = "all";
               r.source = "10.0.0.1";
             }),
        Rule("lan", "allow",
             [](auto& r) {
               r.protocol = "all";
               r.interface = "lan";
             }),
        Rule("group", "allow",
             [](auto& r) {
               r.protocol = "all";
               // An interface group is not taken to include the WAN, since its members are not
               // known to the analysis.
               r.interfaces = {"guests"};
             }),
        Rule("deny", "deny", [](auto& r) { r.protocol = "all"; }),
        Rule("fwd", "allow",
             [](auto& r) {
               r.protocol = "all";
               r.direction = "forward";
             }),
        Rule("off", "allow",
             [](auto& r) {
               r.protocol = "all";
               // The rule's own flag does silence it, in contrast to the disabled group above.
               r.enabled = false;
             })},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // WithRules takes a copy, so the edits below leave the case table as it is.
    config::Config config = WithRules(c.rules);
    // A schedule of its own keeps each rule from covering another; posture ignores it.
    for (auto& rule : config.firewall.rules) rule.schedule = rule.id;
    config.ipv6.enabled = c.ipv6;
    config.firewall.default_wan_in = c.wan_in;
    config.firewall.default_lan_out = c.lan_out;
    EXPECT_EQ(Lines(Config(config)), c.want);
  }
}

// Findings are ordered by severity, error then warning then info, and by id within one severity.
// Rule l is first in the configuration but comes last as info, and b appears twice, as a broad
// allow among the errors and as shadowed by a among the warnings.
TEST(Config, IPv6FindingFieldsAndOrder) {
  config::Config config = WithRules({
      Rule("l", "log"),
      Rule("a", "allow", [](auto& r) { r.ports = {}; }),
      Rule("b", "allow", [](auto& r) { r.ports = {}; }),
      Rule("c", "deny"),
  });
  config.ipv6.enabled = true;
  // The blanks must be trimmed before the comparison with allow, and the finding's policy field
  // below holds the trimmed word.
  config.firewall.default_wan_in = " allow ";
  // Any blocking word counts as restricted, not just deny, and the finding repeats the word used.
  config.firewall.default_lan_out = "reject";
  const Report report = Config(config);
  EXPECT_EQ(Lines(report),
            (std::vector<std::string>{
                "error firewall-analysis-firewall-ipv6-wan_broad_allow-a: rule a broadly allows "
                "WAN inbound traffic while IPv6 is enabled",
                "error firewall-analysis-firewall-ipv6-wan_broad_allow-b: rule b broadly allows "
                "WAN inbound traffic while IPv6 is enabled",
                "error firewall-analysis-firewall-ipv6-wan_default_allow-default_wan_in: IPv6 is "
                "enabled while the default WAN inbound policy allows unsolicited traffic",
                "error firewall-analysis-firewall-rule-conflict-c-a: rule c cannot take action "
                "deny because earlier rule a already takes action allow",
                "warning firewall-analysis-firewall-ipv6-lan_out_restricted-default_lan_out: IPv6 "
                "clients may receive delegated prefixes while the default LAN/OPT to WAN policy "
                "blocks outbound traffic",
                "warning firewall-analysis-firewall-rule-shadowed-b-a: rule b is shadowed by "
                "earlier rule a",
                "info firewall-analysis-firewall-rule-log_non_terminal-l: rule l logs matching "
                "packets and then evaluation continues",
            }));
  // Rule a names no interface, so that field is present but empty. Posture findings carry the
  // address family in place of the rule's index and position.
  EXPECT_EQ(report.findings[0].fields,
            (std::map<std::string, std::string>{
                {"direction", "in"}, {"family", "ipv6"}, {"interface", ""}, {"protocol", "tcp"}}));
  EXPECT_EQ(report.findings[0].rule_id, "a");
  // A finding about a default policy belongs to no rule, so the policy's name takes the place of
  // the rule id.
  EXPECT_EQ(report.findings[2].rule_id, "default_wan_in");
  EXPECT_EQ(report.findings[2].fields,
            (std::map<std::string, std::string>{{"family", "ipv6"}, {"policy", "allow"}}));
  EXPECT_EQ(report.findings[4].fields,
            (std::map<std::string, std::string>{{"family", "ipv6"}, {"policy", "reject"}}));
}

}  // namespace
}  // namespace corvane::analyze
