/*
 * Runs the probe profile, failover and load-balance checks over small configurations and compares
 * what they report with exact, ordered lists of messages. Small builders make the networks,
 * profiles, groups and members, and a base configuration supplies networks with different address
 * and gateway setups. Each table row swaps its own lists into that base; one runner then
 * normalises it, builds the lookup and chains the three checks into a single result. Two tests
 * call a check directly instead, because they look at its return value.
 */
#include "router/validate/network/wan_groups.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"

namespace corvane::validate {
namespace {

config::NetworkConfig WAN(std::string id, std::string name, std::string address,
                          std::string gateway) {
  config::NetworkConfig n;
  n.id = std::move(id);
  n.interface.name = std::move(name);
  n.interface.role = "wan";
  // An empty address makes a DHCP network, which has no static prefix to hold a gateway against.
  // The gateway is set either way, so "wan4" can have one without an address.
  n.interface.mode = address.empty() ? "dhcp" : "static";
  // Must follow the mode line: once moved from, `address` can no longer be relied on to tell
  // static from DHCP.
  n.interface.address = std::move(address);
  n.interface.gateway = std::move(gateway);
  n.cidr = "0.0.0.0/0";
  return n;
}

// Leaves the thresholds and the timeout as the config type sets them. Rows with an empty target
// list expect no error for it, so a profile may go without targets.
config::RoutingProbeProfile Profile(std::string id, std::vector<std::string> targets,
                                    std::string mode = "") {
  config::RoutingProbeProfile profile;
  profile.id = std::move(id);
  profile.mode = std::move(mode);
  profile.targets = std::move(targets);
  return profile;
}

// The default LAN and DHCP WAN "wan" (no gateway), plus static WANs "wan2" and "wan3" with
// gateways and a DHCP WAN "wan4" with a configured gateway, and one probe profile "probe".
config::Config Base() {
  // Normalised before the additions, so whatever is appended here or set by a test is still raw
  // until it is normalised again. The added networks follow the default two, which puts "wan2" at
  // index 2.
  config::Config doc = config::Normalize(config::Default());
  doc.networks.push_back(WAN("wan2", "eth2", "198.51.100.2/24", "198.51.100.1"));
  doc.networks.push_back(WAN("wan3", "eth3", "203.0.113.2/24", "203.0.113.1"));
  doc.networks.push_back(WAN("wan4", "eth4", "", "192.0.2.1"));
  doc.routing.probe_profiles = {Profile("probe", {"1.1.1.1"})};
  return doc;
}

// The three checks in the order the pass runs them.
Result RunChecks(const config::Config& doc) {
  // Defaults are filled in after the test's own edits, and the lookup is built from the same
  // normalised copy that the checks read.
  const config::Config normalized = config::Normalize(doc);
  const Lookup lookup = BuildLookup(normalized);
  // Shared by all three checks, so messages come out in the order profiles, failover, load
  // balance. Expected lists rely on that order.
  Result result;
  const IdSet profiles = ValidateProbeProfiles(normalized, result);
  const IdMap<std::string> failover = ValidateFailover(normalized, profiles, lookup, result);
  ValidateLoadBalance(normalized, profiles, failover, lookup, result);
  return result;
}

TEST(ValidateProbeProfiles, JudgesEachProfile) {
  // Every profile made here has the id "t". A row that uses two of them must therefore also expect
  // the duplicate id error.
  auto thresholds = [](int64_t failure, int64_t recovery, int64_t timeout) {
    config::RoutingProbeProfile p = Profile("t", {});
    p.failure_threshold = failure;
    p.recovery_threshold = recovery;
    p.timeout_ms = timeout;
    return p;
  };
  struct Case {
    std::string name;
    std::vector<config::RoutingProbeProfile> profiles;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"valid",
       {Profile("a", {"1.1.1.1", "dns.example", "127.0.0.1"}), thresholds(10, 1, 30000)},
       {}},
      {"mode",
       {Profile("a", {}, "ICMP"), Profile("b", {}, "tcp")},
       {"routing.probe_profiles[1].mode must be icmp"}},
      {"ranges",
       {thresholds(11, -1, 499), thresholds(0, 0, 30001)},
       {"routing.probe_profiles[0].failure_threshold must be between 1 and 10",
        "routing.probe_profiles[0].recovery_threshold must be between 1 and 10",
        "routing.probe_profiles[0].timeout_ms must be between 500 and 30000",
        "duplicate routing probe profile id \"t\"",
        "routing.probe_profiles[1].timeout_ms must be between 500 and 30000"}},
      {"targets",
       {Profile("a", {"", "2001:db8::1", "0.0.0.0", "224.0.0.1", "bad_name", "0.0.0.0"})},
       {"routing.probe_profiles[0].targets[0] is required",
        "routing.probe_profiles[0].targets[1] IPv6 WAN probe targets are not supported yet",
        "routing.probe_profiles[0].targets[2] must be a usable IP address or hostname",
        "routing.probe_profiles[0].targets[3] must be a usable IP address or hostname",
        "routing.probe_profiles[0].targets[4] may contain only ASCII letters, digits, '-' and '.'",
        "routing.probe_profiles[0].targets[5] must be a usable IP address or hostname"}},
      {"duplicate targets in one profile",
       {Profile("a", {"dns.example", "1.1.1.1", "DNS.Example.", "1.1.1.1"}),
        Profile("b", {"dns.example"})},
       {"routing.probe_profiles[0].targets[2] duplicates routing.probe_profiles[0].targets[0]",
        "routing.probe_profiles[0].targets[3] duplicates routing.probe_profiles[0].targets[1]"}},
      {"ids",
       {Profile("", {}), Profile(".a", {}), Profile("a", {}), Profile("a", {})},
       {"routing.probe_profiles[0].id is required",
        "routing.probe_profiles[1].id must start with an ASCII letter or digit",
        "duplicate routing probe profile id \"a\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config doc = Base();
    doc.routing.probe_profiles = c.profiles;
    // Compares the whole list, so a missing, extra or reordered message from any of the three
    // checks fails the row.
    EXPECT_EQ(RunChecks(doc).errors, c.errors);
  }
}

TEST(ValidateProbeProfiles, ZeroIsNotSetAndOnlyValidIdsAreReturned) {
  config::Config doc = Base();
  // Three of the five are rejected: the empty id, "-x" for its first character and the second "a".
  // The first "a" stays in the returned set although its id is repeated later.
  doc.routing.probe_profiles = {Profile("a", {}), Profile("", {}), Profile("-x", {}),
                                Profile("a", {}), Profile("b", {})};
  Result result;
  // Not normalised: the zero numbers reach the check as they are.
  EXPECT_EQ(ValidateProbeProfiles(doc, result), (IdSet{"a", "b"}));
  // Exactly the three id errors; a zero threshold or timeout judged as out of range would raise
  // the count.
  EXPECT_EQ(result.errors.size(), 3u);
}

// An empty gateway falls back on the one configured for the network, and metric 0 on the default
// for the member's position.
config::WANFailoverMember FM(std::string network_id, std::string gateway = "", int64_t metric = 0) {
  config::WANFailoverMember member;
  member.network_id = std::move(network_id);
  member.gateway = std::move(gateway);
  member.metric = metric;
  return member;
}

// Sets no probe profile or probe targets. Rows that use the result as it is expect no error about
// them, so both are optional.
config::WANFailover Failover(std::string id, bool enabled,
                             std::vector<config::WANFailoverMember> members) {
  config::WANFailover group;
  group.id = std::move(id);
  group.enabled = enabled;
  group.members = std::move(members);
  return group;
}

TEST(ValidateFailover, JudgesGroupsAndMembers) {
  // Takes the group by value, so a row can add probe settings to a freshly built group inside its
  // initialiser.
  auto with = [](config::WANFailover group, std::string profile, std::vector<std::string> targets) {
    group.probe_profile = std::move(profile);
    group.probe_targets = std::move(targets);
    return group;
  };
  struct Case {
    std::string name;
    std::vector<config::WANFailover> groups;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"valid with default metrics 100 and 200",
       {with(Failover("f", true, {FM("wan2"), FM("wan3"), FM("wan", "192.0.2.9", 300)}), "probe",
             {"9.9.9.9"})},
       {}},
      {"a disabled group may have one member", {Failover("f", false, {FM("wan2")})}, {}},
      {"shape",
       {with(Failover("f", true, {FM("wan2")}), "missing", {"9.9.9.9", "", "9.9.9.9"})},
       {"routing.failover[0].members requires at least two WAN members when enabled",
        "routing.failover[0].probe_profile references unknown routing probe profile \"missing\"",
        "routing.failover[0].probe_targets[1] is required",
        "routing.failover[0].probe_targets[2] duplicates routing.failover[0].probe_targets[0]"}},
      {"member rule",
       {Failover("f", false,
                 {FM(""), FM("lan"), FM("wan"), FM("wan", "gw"), FM("nowhere", "127.0.0.1")})},
       {"routing.failover[0].members[0] network_id is required",
        "routing.failover[0].members[1] network_id must reference a configured WAN network id",
        "routing.failover[0].members[2] gateway is required unless the WAN network has a "
        "configured gateway",
        "routing.failover[0].members[3] gateway must be a valid IP address",
        "routing.failover[0].members[3].network_id duplicates another member",
        "routing.failover[0].members[4] network_id must reference a configured WAN network id"}},
      {"metrics",
       {Failover(
           "f", true,
           {FM("wan2", "", 200), FM("wan3"), FM("wan4", "", 65536), FM("wan", "192.0.2.9", -1)})},
       {"routing.failover[0].members[1].metric duplicates member \"wan2\"",
        "routing.failover[0].members[2].metric must be between 0 and 65535",
        "routing.failover[0].members[3].metric must be between 0 and 65535"}},
      {"gateways",
       {Failover(
           "f", true,
           {FM("wan2", "198.51.100.2"), FM("wan3", "192.0.2.1", 2), FM("wan4", "2001:db8::1", 3)})},
       {"routing.failover[0].members[0].gateway must not be the interface address",
        "routing.failover[0].members[1].gateway must be inside the selected interface prefix",
        "routing.failover[0].members[2].gateway IPv6 WAN failover is not supported yet"}},
      {"one network in two enabled groups",
       {Failover("f1", true, {FM("wan2"), FM("wan3")}),
        Failover("f2", true, {FM("wan4"), FM("wan2")})},
       {"routing.failover[1].members[1].network_id is already used by enabled failover group "
        "\"f1\""}},
      {"a disabled group claims nothing",
       {Failover("f1", false, {FM("wan2"), FM("wan3")}),
        Failover("f2", true, {FM("wan4"), FM("wan2")}),
        Failover("f3", false, {FM("wan4"), FM("wan2")})},
       {}},
      {"groups sharing an id still claim apart",
       {Failover("f", true, {FM("wan2"), FM("wan3")}),
        Failover("f", true, {FM("wan3"), FM("wan4")})},
       {"duplicate failover group id \"f\"",
        "routing.failover[1].members[0].network_id is already used by enabled failover group "
        "\"f\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config doc = Base();
    doc.routing.failover = c.groups;
    EXPECT_EQ(RunChecks(doc).errors, c.errors);
  }
}

// The fallback gateway is held to the same prefix rule as one written on the member, and the
// message names the member's path even though the value comes from the network.
TEST(ValidateFailover, JudgesTheNetworkGatewayWhenTheMemberHasNone) {
  config::Config doc = Base();
  doc.networks[2].interface.gateway = "192.0.2.1";  // wan2, outside 198.51.100.0/24
  doc.routing.failover = {Failover("f", true, {FM("wan2"), FM("wan3")})};
  EXPECT_EQ(
      RunChecks(doc).errors,
      (std::vector<std::string>{
          "routing.failover[0].members[0].gateway must be inside the selected interface prefix"}));
}

TEST(ValidateFailover, ReturnsTheWANNetworksOfEnabledGroups) {
  config::Config doc = Base();
  // "off" is disabled, so "wan4" and "wan" stay out of the map. "f1" is enabled but has bad
  // members: "lan" and "nowhere" are left out while "wan2" is still recorded. "f2" adds "wan3" and
  // cannot take "wan2" over, because the first enabled group keeps it.
  doc.routing.failover = {Failover("off", false, {FM("wan4"), FM("wan")}),
                          Failover("f1", true, {FM("wan2"), FM("lan"), FM("nowhere")}),
                          Failover("f2", true, {FM("wan3"), FM("wan2")})};
  const config::Config normalized = config::Normalize(doc);
  Result result;
  // The empty id set does no harm here because no group names a probe profile. The lookup is a
  // temporary that lives until the end of the full expression, which covers the call.
  EXPECT_EQ(ValidateFailover(normalized, {}, BuildLookup(normalized), result),
            (IdMap<std::string>{{"wan2", "f1"}, {"wan3", "f2"}}));
}

// Weight 0 stands for the default of 1, so a row passes a weight only when it tests one.
config::WANLoadBalanceMember LM(std::string network_id, std::string gateway = "",
                                int64_t weight = 0) {
  config::WANLoadBalanceMember member;
  member.network_id = std::move(network_id);
  member.gateway = std::move(gateway);
  member.weight = weight;
  return member;
}

// Metric 0 becomes 100, so two enabled groups in one row need different metrics unless the
// collision is what the row tests.
config::WANLoadBalance Balance(std::string id, bool enabled,
                               std::vector<config::WANLoadBalanceMember> members,
                               int64_t metric = 0) {
  config::WANLoadBalance group;
  group.id = std::move(id);
  group.enabled = enabled;
  group.metric = metric;
  group.members = std::move(members);
  return group;
}

TEST(ValidateLoadBalance, JudgesGroupsAndMembers) {
  auto with = [](config::WANLoadBalance group, std::string profile,
                 std::vector<std::string> targets) {
    group.probe_profile = std::move(profile);
    group.probe_targets = std::move(targets);
    return group;
  };
  struct Case {
    std::string name;
    // Groups judged first, whose claimed networks the load-balance check then has to respect.
    // Those used below are valid themselves, so they add no messages of their own.
    std::vector<config::WANFailover> failover;
    std::vector<config::WANLoadBalance> groups;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"valid",
       {},
       {with(Balance("l", true, {LM("wan2", "", 256), LM("wan3")}), "probe", {"dns.example"})},
       {}},
      {"shape",
       {},
       {with(Balance("l", true, {LM("wan2")}), "missing", {"dns.example", "DNS.EXAMPLE"})},
       {"routing.load_balance[0].members requires at least two WAN members when enabled",
        "routing.load_balance[0].probe_profile references unknown routing probe profile "
        "\"missing\"",
        "routing.load_balance[0].probe_targets[1] duplicates "
        "routing.load_balance[0].probe_targets[0]"}},
      {"member rule and weights",
       {},
       {Balance("l", false,
                {LM("lan"), LM("wan"), LM("wan2", "", 257), LM("wan3", "", -1), LM("wan3")})},
       {"routing.load_balance[0].members[0] network_id must reference a configured WAN network id",
        "routing.load_balance[0].members[1] gateway is required unless the WAN network has a "
        "configured gateway",
        "routing.load_balance[0].members[2].weight must be between 1 and 256",
        "routing.load_balance[0].members[3].weight must be between 1 and 256",
        "routing.load_balance[0].members[4].network_id duplicates another member"}},
      {"gateways",
       {},
       {Balance("l", true, {LM("wan2", "198.51.100.255"), LM("wan4", "2001:db8::1")})},
       {"routing.load_balance[0].members[0].gateway must not be the network or broadcast address",
        "routing.load_balance[0].members[1].gateway IPv6 WAN load balancing is not supported yet"}},
      {"group metric range",
       {},
       {Balance("a", true, {LM("wan2"), LM("wan3")}, 65536), Balance("b", false, {}, -1)},
       {"routing.load_balance[0].metric must be between 1 and 65535",
        "routing.load_balance[1].metric must be between 1 and 65535"}},
      {"enabled groups collide on the default metric",
       {},
       {Balance("l1", true, {LM("wan2"), LM("wan3")}),
        Balance("off", false, {LM("wan4"), LM("wan", "192.0.2.9")}),
        Balance("l2", true, {LM("wan4"), LM("wan", "192.0.2.9")}, 100)},
       {"routing.load_balance[2].metric duplicates enabled load-balance group \"l1\""}},
      {"a network of an enabled failover group",
       {Failover("f", true, {FM("wan2"), FM("wan3")})},
       {Balance("l", true, {LM("wan4"), LM("wan2")})},
       {"routing.load_balance[0].members[1].network_id is already used by enabled failover group "
        "\"f\""}},
      {"a network of a disabled failover group",
       {Failover("f", false, {FM("wan2"), FM("wan3")})},
       {Balance("l", true, {LM("wan4"), LM("wan2")})},
       {}},
      {"one network in two enabled groups",
       {},
       {Balance("off", false, {LM("wan2"), LM("wan3")}),
        Balance("l1", true, {LM("wan2"), LM("wan3")}),
        Balance("l2", true, {LM("wan4"), LM("wan3")}, 200)},
       {"routing.load_balance[2].members[1].network_id is already used by enabled load-balance "
        "group \"l1\""}},
      {"ids",
       {},
       {Balance("", false, {}), Balance("l", false, {}), Balance("l", false, {})},
       {"routing.load_balance[0].id is required", "duplicate load-balance group id \"l\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config doc = Base();
    // Both lists are replaced before the run, so the claims returned by the failover check reach
    // the load-balance check just as the runner passes them on.
    doc.routing.failover = c.failover;
    doc.routing.load_balance = c.groups;
    EXPECT_EQ(RunChecks(doc).errors, c.errors);
  }
}

}  // namespace
}  // namespace corvane::validate
