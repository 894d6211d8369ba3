/*
 * Checks rules against a default document extended with one enabled and one disabled WireGuard
 * interface. Base() builds the document, Rule() a minimal passing rule, and CheckRules() derives
 * the selector sets from the document and adds fixed ids for aliases, groups and schedules. Most
 * cases edit a single rule and compare the full list of messages. The last two tests cover what
 * needs several rules or a long interface list.
 */
#include "router/validate/firewall/firewall_rules_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"

namespace corvane::validate {
namespace {

// The default document, normalised, with WireGuard interface "wg0" (enabled) and "wg1"
// (disabled); networks "lan" on eth1 and "wan" on eth0.
config::Config Base() {
  config::Config cfg = config::Default();
  // The two interfaces differ only in id and `enabled`, so a different outcome for them comes from
  // that flag. Both pairs deduce to the same type, which the braced list needs.
  for (auto [id, enabled] : {std::pair{"wg0", true}, std::pair{"wg1", false}}) {
    config::WireGuardInterface wg;
    wg.id = id;
    wg.enabled = enabled;
    wg.addresses = {"10.8.0.1/24"};
    cfg.vpn.wireguard.interfaces.push_back(wg);
  }
  // Normalising comes last so that it covers the added interfaces too.
  return config::Normalize(cfg);
}

// Sets what a rule cannot do without: an id, a direction and an action. The other checked fields
// keep their defaults, which pass, so a test sees only the errors its own edit causes.
config::FirewallRule Rule(std::string id) {
  config::FirewallRule rule;
  rule.id = std::move(id);
  rule.enabled = true;
  rule.direction = "in";
  rule.action = "allow";
  return rule;
}

// What the alias, group and schedule checks would have returned for the document.
Result CheckRules(const config::Config& cfg) {
  // Built anew on each call, so a change to the document, such as enabling "wg1", shows in the
  // next result.
  const Lookup lookup = BuildLookup(cfg);
  const IdSet address_aliases = {"servers"};
  // "trusted" plays the part of an interface group id; networks and WireGuard interfaces come from
  // the lookup.
  const IdSet interface_selectors = ManagementSelectorSet(lookup, IdSet{"trusted"});
  Result result;
  // The ids after the aliases are, in order, port aliases, groups and schedules. The temporary
  // sets last until the end of the statement, and so outlive the views taken of them during the
  // call.
  ValidateFirewallRules(cfg.firewall.rules, AddressSelectorSet(lookup, address_aliases),
                        address_aliases, IdSet{"web"}, IdSet{"g1"}, IdSet{"office"},
                        interface_selectors, result);
  return result;
}

TEST(ValidateFirewallDefaultPolicies, AllowedWords) {
  struct Case {
    std::string wan_in, lan_out;
    std::vector<std::string> errors, warnings;
  };
  // The first case feeds these values back unchanged, which asserts that the default document
  // passes with neither error nor warning.
  const config::FirewallConfig defaults = Base().firewall;
  const Case cases[] = {
      {defaults.default_wan_in, defaults.default_lan_out, {}, {}},
      {"reject", "deny", {}, {}},
      {"allow",
       "reject",
       {},
       {"firewall.default_wan_in is allow; this is unsafe for normal router deployments"}},
      {"ALLOW",
       "drop",
       {"firewall.default_wan_in must be one of: deny, reject, allow",
        "firewall.default_lan_out must be one of: allow, deny, reject"},
       {}},
      {"",
       "",
       {"firewall.default_wan_in is required, allowed values: deny, reject, allow",
        "firewall.default_lan_out is required, allowed values: allow, deny, reject"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wan_in + " / " + c.lan_out);
    // Starts from the defaults each time, so no value carries over from the previous case.
    config::FirewallConfig firewall = defaults;
    firewall.default_wan_in = c.wan_in;
    firewall.default_lan_out = c.lan_out;
    Result result;
    ValidateFirewallDefaultPolicies(firewall, result);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.warnings, c.warnings);
  }
}

// Each expected list is complete, so a case also shows which other checks stay silent. Where
// several fields are wrong, the messages follow the order in which the rule's fields are checked.
TEST(ValidateFirewallRules, Rules) {
  using Case = detail::Case<config::FirewallRule>;
  const std::vector<Case> cases = {
      {"every reference resolves",
       [](auto& r) {
         // Uses each kind of reference once: a network, an address alias, a port alias, a schedule
         // and a group. The ports mix an alias, a single number and a range.
         r.interface = "lan";
         r.protocol = "tcp";
         r.source = "servers";
         r.destination = "192.168.10.0/24";
         r.ports = {"web", "22", "1000-2000"};
         r.schedule = "office";
         r.group = "g1";
       },
       {}},
      {"interfaces by id, group and enabled WireGuard; addresses by selector",
       [](auto& r) {
         r.direction = "forward";
         r.action = "log";
         // One id of each kind that the selector set accepts: a network, an interface group and an
         // enabled WireGuard interface.
         r.interfaces = {"wan", "trusted", "wg0"};
         r.protocol = "icmpv6";
         r.source = "wg0";
         r.destination = "any";
       },
       {}},
      {"empty id", [](auto& r) { r.id = ""; }, {"firewall.rules[0].id is required"}},
      {"id rule",
       [](auto& r) { r.id = "rule 1"; },
       {"firewall.rules[0].id may contain only ASCII letters, digits, '-', '_' and '.'"}},
      {"empty direction and unknown action",
       [](auto& r) {
         // An empty word and a wrong word give different texts: "is required, allowed values"
         // against "must be one of".
         r.direction = "";
         r.action = "drop";
       },
       {"firewall.rules[0].direction is required, allowed values: in, out, forward",
        "firewall.rules[0].action must be one of: allow, deny, reject, log"}},
      {"words compare exactly",
       [](auto& r) {
         r.direction = "IN";
         r.protocol = "TCP";
       },
       {"firewall.rules[0].direction must be one of: in, out, forward",
        "firewall.rules[0].protocol must be one of: all, tcp, udp, tcp_udp, icmp, icmpv6"}},
      {"interface name and disabled WireGuard are no selectors",
       [](auto& r) {
         // "eth1" is the device under network "lan", and a rule must use the network's id. "wg1"
         // exists but is disabled. Since both fields are set, a third message follows the two
         // unknown references.
         r.interface = "eth1";
         r.interfaces = {"wg1"};
       },
       {"firewall.rules[0].interface must reference a configured network, WireGuard interface, "
        "or interface group id",
        "firewall.rules[0].interfaces[0] must reference a configured network, WireGuard "
        "interface, or interface group id",
        "firewall.rules[0].interface and .interfaces cannot both be set"}},
      {"interfaces list",
       [](auto& r) { r.interfaces = {"lan", "", "nope", "lan", "nope", "lan"}; },
       {"firewall.rules[0].interfaces[1] is required",
        "firewall.rules[0].interfaces[2] must reference a configured network, WireGuard "
        "interface, or interface group id",
        "firewall.rules[0].interfaces[3] duplicates another interface in this rule",
        "firewall.rules[0].interfaces[4] must reference a configured network, WireGuard "
        "interface, or interface group id",
        "firewall.rules[0].interfaces[5] duplicates another interface in this rule"}},
      {"source and destination",
       [](auto& r) {
         r.source = "10.0.0.1/8";
         r.destination = "eth0";
       },
       {"firewall.rules[0].source CIDR prefix must have host bits set to zero",
        "firewall.rules[0].destination must be any, a configured address selector id, an IP "
        "address, or a CIDR prefix"}},
      {"ports without a port protocol are still judged",
       [](auto& r) {
         // No protocol is set, yet the entries are still judged. "web" at index 1 passes as an
         // alias, so the messages name 0, 2 and 3. The last entry ends in the letter o and gets
         // the same text as port 0.
         r.ports = {"0", "web", "200-100", "8o"};
       },
       {"firewall.rules[0].ports require protocol tcp, udp, or tcp_udp",
        "firewall.rules[0].ports[0] port must be between 1 and 65535",
        "firewall.rules[0].ports[2] range start must be lower than or equal to range end",
        "firewall.rules[0].ports[3] port must be between 1 and 65535"}},
      {"ports with protocol all",
       [](auto& r) {
         // "all" is a valid protocol, but it is not one that may carry ports; "443" itself is
         // fine.
         r.protocol = "all";
         r.ports = {"443"};
       },
       {"firewall.rules[0].ports require protocol tcp, udp, or tcp_udp"}},
      {"unknown schedule and group",
       [](auto& r) {
         // "night" is not among the ids given by CheckRules, and "G1" differs from "g1" only in
         // case.
         r.schedule = "night";
         r.group = "G1";
       },
       {"firewall.rules[0].schedule must reference a configured firewall schedule id",
        "firewall.rules[0].group must reference a configured firewall rule group id"}},
  };
  config::Config base = Base();
  base.firewall.rules = {Rule("r1")};
  // The first function picks the rule that a case edits, the second produces the Result for the
  // edited document.
  detail::RunEditCases(
      cases, base,
      [](config::Config& cfg) -> config::FirewallRule& { return cfg.firewall.rules[0]; },
      [](const config::Config& cfg, Result& result) { result = CheckRules(cfg); });
}

TEST(ValidateFirewallRules, DuplicateIdsAndWireGuardState) {
  config::Config cfg = Base();
  // The document passes before its rules are replaced, so the errors below come from the new ones.
  EXPECT_EQ(CheckRules(cfg), Result{});

  // Five rules give four messages: the first "r1" passes and the second is the duplicate. Both
  // "bad id" rules fail the character rule and are not compared with each other.
  cfg.firewall.rules = {Rule("r1"), Rule("r1"), Rule("bad id"), Rule("bad id"), Rule("r2")};
  cfg.firewall.rules[4].interface = "wg1";
  EXPECT_EQ(CheckRules(cfg).errors,
            (std::vector<std::string>{
                "duplicate firewall rule id \"r1\"",
                "firewall.rules[2].id may contain only ASCII letters, digits, '-', '_' and '.'",
                "firewall.rules[3].id may contain only ASCII letters, digits, '-', '_' and '.'",
                "firewall.rules[4].interface must reference a configured network, WireGuard "
                "interface, or interface group id"}));

  // Only the flag changes, and the rule that failed above now passes.
  cfg.vpn.wireguard.interfaces[1].enabled = true;
  // The braced list copies the rule before the assignment replaces the vector it came from.
  cfg.firewall.rules = {cfg.firewall.rules[4]};
  EXPECT_EQ(CheckRules(cfg), Result{});
}

// Twelve distinct interfaces exceed the eight that are compared one by one, so duplicates must
// still be found after the switch to hashing.
TEST(ValidateFirewallRules, DuplicateInterfacesInALongList) {
  IdSet groups;
  std::vector<config::FirewallRule> rules = {Rule("r1")};
  for (int i = 0; i < 12; ++i) {
    groups.insert("g" + std::to_string(i));
    rules[0].interfaces.push_back("g" + std::to_string(i));
  }
  // "g0" and "g5" were stored before the switch and have to be carried over; "g11" was added after
  // it. The three land at indexes 12 to 14.
  rules[0].interfaces.insert(rules[0].interfaces.end(), {"g0", "g11", "g5"});
  Result result;
  // Empty sets are enough for the other references, because the rule names no alias, group or
  // schedule.
  ValidateFirewallRules(rules, {}, {}, {}, {}, {}, groups, result);
  EXPECT_EQ(result.errors,
            (std::vector<std::string>{
                "firewall.rules[0].interfaces[12] duplicates another interface in this rule",
                "firewall.rules[0].interfaces[13] duplicates another interface in this rule",
                "firewall.rules[0].interfaces[14] duplicates another interface in this rule"}));
}

}  // namespace
}  // namespace corvane::validate
