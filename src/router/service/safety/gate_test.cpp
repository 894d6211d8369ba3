/*
 * Runs whole configurations through the live-apply gate of a built service and compares each
 * refusal word for word, then tests the selector, interface, loopback, port, prefix and role
 * helpers on their own. The builders start from the default document, which the gate refuses, and
 * change what a case is about. The gate looks at the firewall analysis first, then the WAN
 * default, then remote management access, then explicit WAN rules, and stops at the first that
 * decides. A case aimed at a later step therefore has to get past the earlier ones.
 */
#include "router/service/safety/gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/config.h"
#include "config/default.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/errors.h"
#include "router/service/safety/safety.h"

namespace corvane::service {

// Goes through Safety::EnsureLiveApplySafe and not CheckLiveApplySafety, so the executor mode and
// the accepted lockout risk are part of what is tested. It stands outside the unnamed namespace,
// where a friend declaration can name it.
class SafetyGateTestPeer {
 public:
  [[nodiscard]] static base::Status Check(const Service& service, const config::Config& cfg) {
    return service.safety().EnsureLiveApplySafe(cfg);
  }
};

namespace {

// The refusal's full text, with the wrapped error's own text in front. The policy goes through %q
// and appears in quotes. Rewording the message in CheckLiveApplySafety means changing it here as
// well.
std::string NoRecovery(std::string_view policy) {
  return base::Sprintf(
      "unsafe live apply: WAN inbound will be %q, the management API is loopback-only, and no "
      "explicit WAN input allow rule preserves a recovery path; add an explicit WAN management "
      "rule or start corvane with -allow-lockout-risk from console",
      policy);
}

// The other refusal. Kind, rule and summary are printed without quotes, and the summary is the
// analysis's own wording, so a change there also shows up in these tests.
std::string AnalysisError(std::string_view kind, std::string_view rule, std::string_view summary) {
  return base::Sprintf(
      "unsafe live apply: firewall analysis found %s for rule %s: %s; fix rule order/policy or "
      "start corvane with -allow-lockout-risk from console or other out-of-band access",
      kind, rule, summary);
}

// The default document: LAN "lan" on eth1 (192.168.10.1/24 in 192.168.10.0/24), WAN "wan"
// on eth0, WAN inbound "deny", the API on 127.0.0.1:8088, no rules.
config::Config Base() { return config::Default(); }

// An inbound TCP rule from anywhere to port 22 on the WAN network.
config::FirewallRule WANRule(std::string id = "wan-ssh") {
  // Meets each condition for a recovery rule: enabled, inbound, allowing, TCP, on the WAN, open to
  // any source, covering port 22 and without a schedule. A case that spoils one field therefore
  // shows that this field alone is enough to refuse.
  config::FirewallRule rule;
  rule.id = std::move(id);
  rule.enabled = true;
  rule.direction = "in";
  rule.interface = "wan";
  rule.protocol = "tcp";
  rule.source = "any";
  rule.ports = {"22"};
  rule.action = "allow";
  return rule;
}

// Starts from a fresh default document each time and applies the edit before the rule is added, so
// a case states only how its rule differs from WANRule.
config::Config WithWANRule(const std::function<void(config::FirewallRule&)>& edit) {
  config::Config c = Base();
  config::FirewallRule rule = WANRule();
  edit(rule);
  c.firewall.rules.push_back(std::move(rule));
  return c;
}

config::NetworkConfig Network(std::string id, std::string name, std::string address,
                              std::string cidr, std::string profile = "") {
  config::NetworkConfig n;
  n.id = std::move(id);
  n.interface.name = std::move(name);
  n.interface.role = "lan";
  n.interface.mode = "static";
  n.interface.address = std::move(address);
  n.cidr = std::move(cidr);
  n.profile = std::move(profile);
  return n;
}

config::WireGuardInterface WireGuard(bool enabled) {
  config::WireGuardInterface wg;
  wg.id = "wg0";
  wg.enabled = enabled;
  wg.name = "wg0";
  wg.addresses = {"10.8.0.1/24"};
  config::WireGuardPeer peer;
  peer.enabled = true;
  peer.allowed_ips = {"10.9.0.0/16"};
  wg.peers = {peer};
  return wg;
}

// The fixed id is the name that the `aliased` cases put in the rule's source; the two have to stay
// the same.
config::AddressAlias Alias(std::vector<std::string> values,
                           std::vector<std::string> resolved = {}) {
  config::AddressAlias alias;
  alias.id = "remote";
  alias.values = std::move(values);
  alias.resolved_values = std::move(resolved);
  return alias;
}

// An empty `router_access` sets no access on the policy itself, which leaves it to what it
// inherits.
config::FirewallProfilePolicy Policy(std::string id, std::string inherits,
                                     std::string router_access = "") {
  config::FirewallProfilePolicy policy;
  policy.id = std::move(id);
  policy.inherits = std::move(inherits);
  policy.router_access = std::move(router_access);
  return policy;
}

config::InterfaceGroupConfig Group(std::string id, std::vector<std::string> members) {
  config::InterfaceGroupConfig group;
  group.id = std::move(id);
  group.interfaces = std::move(members);
  return group;
}

// The configuration is a function, so it is built when its case runs and no case can see another's
// edits. `want` is the entire error text, not a part of it.
struct GateCase {
  std::string name;
  std::function<config::Config()> cfg;
  std::string want;  // empty: passes
};

void RunCases(Service& service, const std::vector<GateCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Status got = SafetyGateTestPeer::Check(service, c.cfg());
    if (c.want.empty()) {
      // The error is read only when the expectation fails, that is, when there is one. Reading it
      // from a passing status would be undefined.
      EXPECT_TRUE(got.has_value()) << got.error().Text();
      continue;
    }
    // An ASSERT, because the next lines read the error. When it fails it leaves RunCases, and the
    // remaining cases of the table are not run.
    ASSERT_FALSE(got.has_value());
    // The text alone would not show that the error can be recognised by callers; this checks that
    // kErrUnsafeLiveApply is really wrapped.
    EXPECT_TRUE(base::Is(got.error(), kErrUnsafeLiveApply));
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// Changes the listen address only. The default argument is evaluated per call, so each caller that
// leaves it out gets a new document.
config::Config ListeningOn(std::string listen, config::Config c = Base()) {
  c.system.management_listen = std::move(listen);
  return c;
}

// The two rules differ only in id and action. The first takes all the traffic the second would
// match, so the deny can never take effect, and the analysis reports an error against
// "later-deny".
config::Config ConflictingRules() {
  config::Config c = Base();
  config::FirewallRule deny = WANRule("later-deny");
  deny.action = "deny";
  c.firewall.rules = {WANRule("first-allow"), deny};
  return c;
}

TEST_F(ServiceTest, SafetyGateAnalysisAndDefaultPolicy) {
  // Linux is the one mode in which the gate looks at the configuration at all; in another mode the
  // refusals expected here would not come.
  Service& service = Build(apply::kModeLinux);
  RunCases(
      service,
      {
          {"loopback API and no WAN rule", Base, NoRecovery("deny")},
          {"reject quoted as normalised",
           [] {
             config::Config c = Base();
             // The spaces are gone from the expected message, which shows that the gate judges and
             // reports its normalised copy, not the text it was given.
             c.firewall.default_wan_in = " reject ";
             return c;
           },
           NoRecovery("reject")},
          {"WAN inbound allowed",
           [] {
             config::Config c = Base();
             // An open WAN default is a way in by itself, so the gate passes even though the API
             // listens on loopback and there is no WAN rule.
             c.firewall.default_wan_in = "allow";
             return c;
           },
           ""},
          {"WAN inbound allowed with IPv6 is an analysis error",
           [] {
             config::Config c = Base();
             c.firewall.default_wan_in = "allow";
             // The same open default as the case before, now refused: the analysis runs first, and
             // its error stands before the "allow" shortcut is reached.
             c.ipv6.enabled = true;
             return c;
           },
           AnalysisError("firewall.ipv6.wan_default_allow", "default_wan_in",
                         "IPv6 is enabled while the default WAN inbound policy allows unsolicited "
                         "traffic")},
          {"a rule conflict blocks even a reachable API",
           [] { return ListeningOn("0.0.0.0:8088", ConflictingRules()); },
           AnalysisError("firewall.rule.conflict", "later-deny",
                         "rule later-deny cannot take action deny because earlier rule "
                         "first-allow already takes action allow")},
      });
}

TEST_F(ServiceTest, SafetyGateSkippedInDryRunAndWithLockoutRisk) {
  // This configuration fails on the firewall analysis and Base() on the recovery path. Checking
  // both shows that each of the two refusals is skipped.
  const config::Config unsafe = ConflictingRules();
  Service& dry = Build(apply::kModeDryRun);
  EXPECT_TRUE(SafetyGateTestPeer::Check(dry, unsafe).has_value());
  EXPECT_TRUE(SafetyGateTestPeer::Check(dry, Base()).has_value());

  ServiceRuntime risk_accepted;
  // With the risk accepted the gate passes even in Linux mode, and the analysis error is waived
  // along with the missing recovery path.
  risk_accepted.allow_unsafe_firewall_apply = true;
  Service& accepted = Build(apply::kModeLinux, {}, std::move(risk_accepted));
  EXPECT_TRUE(SafetyGateTestPeer::Check(accepted, unsafe).has_value());
  EXPECT_TRUE(SafetyGateTestPeer::Check(accepted, Base()).has_value());
}

TEST_F(ServiceTest, SafetyGateListenAddress) {
  Service& service = Build(apply::kModeLinux);
  const auto nameless = [](std::string listen) {
    config::Config c = ListeningOn(std::move(listen));
    for (auto& n : c.networks) {
      if (n.interface.role != "wan") n.interface.name.clear();
    }
    return c;
  };
  RunCases(service,
           {
               {"IPv4 wildcard", [] { return ListeningOn("0.0.0.0:8088"); }, ""},
               {"IPv6 wildcard", [] { return ListeningOn("[::]:8088"); }, ""},
               {"host name counts as wildcard", [] { return ListeningOn("router.lan:8088"); }, ""},
               {"empty host counts as wildcard", [] { return ListeningOn(":8088"); }, ""},
               {"localhost", [] { return ListeningOn("LocalHost:8088"); }, NoRecovery("deny")},
               {"IPv6 loopback", [] { return ListeningOn("[::1]:8088"); }, NoRecovery("deny")},
               {"other loopback address", [] { return ListeningOn("127.0.0.53:8088"); },
                NoRecovery("deny")},
               {"wildcard without a named internal interface",
                [&] { return nameless("0.0.0.0:8088"); }, NoRecovery("deny")},
               {"the LAN's own address", [] { return ListeningOn("192.168.10.1:8088"); }, ""},
               {"an address only inside the LAN cidr",
                [] { return ListeningOn("192.168.10.7:8088"); }, NoRecovery("deny")},
               {"an address the LAN carries without a prefix length",
                [] {
                  config::Config c = ListeningOn("192.168.10.1:8088");
                  // This is the LAN's exact listen address, but without "/24" it is no prefix and
                  // does not count as carried. The cases here rely on the default document's
                  // order: index 0 is the LAN, index 1 the WAN.
                  c.networks[0].interface.address = "192.168.10.1";
                  return c;
                },
                NoRecovery("deny")},
               {"the WAN's address never counts",
                [] {
                  config::Config c = ListeningOn("203.0.113.2:8088");
                  // The address matches the listen host and has its prefix length, so the
                  // network's WAN role is the only ground left for refusing.
                  c.networks[1].interface.address = "203.0.113.2/24";
                  return c;
                },
                NoRecovery("deny")},
               {"no port", [] { return ListeningOn("192.168.10.1"); }, NoRecovery("deny")},
               {"no port, saved by a WAN rule",
                [] {
                  config::Config c = WithWANRule([](config::FirewallRule&) {});
                  // Without a port the listen text does not split into host and port, so the API
                  // does not count as reachable. Port 22 is a management port whatever the listen
                  // text holds, so the WAN rule still saves the configuration.
                  c.system.management_listen = "192.168.10.1";
                  return c;
                },
                ""},
           });
}

TEST_F(ServiceTest, SafetyGateProfiles) {
  Service& service = Build(apply::kModeLinux);
  // Adds a second internal network whose profile the case chooses. Without `keep_lan` the
  // unprofiled LAN is gone, and the result rests on that profile alone.
  const auto with_guest = [](std::string listen, bool keep_lan, std::string profile = "guest") {
    config::Config c = ListeningOn(std::move(listen));
    c.networks.push_back(
        Network("guest", "eth2", "192.168.20.1/24", "192.168.20.0/24", std::move(profile)));
    // The new network was added at the end, so the first entry is still the LAN.
    if (!keep_lan) c.networks.erase(c.networks.begin());
    return c;
  };
  RunCases(service,
           {
               {"unprofiled LAN beside a guest network",
                [&] { return with_guest("0.0.0.0:8088", true); }, ""},
               {"unprofiled LAN carries its own address",
                [&] { return with_guest("192.168.10.1:8088", true); }, ""},
               {"the guest network's address is not served",
                [&] { return with_guest("192.168.20.1:8088", true); }, NoRecovery("deny")},
               {"only a guest network", [&] { return with_guest("0.0.0.0:8088", false); },
                NoRecovery("deny")},
               {"a built-in profile with full access",
                [&] { return with_guest("192.168.20.1:8088", false, "admin"); }, ""},
               {"a profile no policy defines",
                [&] { return with_guest("0.0.0.0:8088", false, "nosuch"); }, NoRecovery("deny")},
               {"a configured profile granting full access",
                [&] {
                  config::Config c = with_guest("0.0.0.0:8088", false, "staff");
                  // "staff" inherits from "guest", which is refused in the cases above, but sets
                  // full router access itself. The pass shows that a policy's own setting wins
                  // over the inherited one.
                  c.firewall.profile_policies = {Policy("staff", "guest", "full")};
                  return c;
                },
                ""},
               {"profile policies that do not resolve",
                [&] {
                  config::Config c = with_guest("0.0.0.0:8088", false, "staff");
                  // The two policies inherit from each other, so neither can be resolved. The gate
                  // takes that as no access and refuses with its usual message, not with a
                  // resolving error.
                  c.firewall.profile_policies = {Policy("staff", "loop"), Policy("loop", "staff")};
                  return c;
                },
                NoRecovery("deny")},
           });
}

TEST_F(ServiceTest, SafetyGateManagementNetworks) {
  Service& service = Build(apply::kModeLinux);
  const auto managed = [](std::string listen, std::vector<std::string> networks,
                          std::vector<config::InterfaceGroupConfig> groups = {},
                          bool wg_enabled = true) {
    config::Config c = ListeningOn(std::move(listen));
    c.system.management.networks = std::move(networks);
    c.interface_groups = std::move(groups);
    c.vpn.wireguard.interfaces = {WireGuard(wg_enabled)};
    return c;
  };
  // Expanding "a" goes into "b", which leads back to "a" and adds nothing there; then "wg0"
  // follows. The cycle ends and still yields the tunnel.
  const std::vector<config::InterfaceGroupConfig> cycle = {Group("a", {"b", "wg0"}),
                                                           Group("b", {"a"})};
  // The same cycle, but the one id it yields names no network or tunnel. Management networks are
  // configured and none is found, so even a wildcard host is refused, with no falling back on the
  // LAN.
  const std::vector<config::InterfaceGroupConfig> empty_cycle = {Group("a", {"b", "nothing"}),
                                                                 Group("b", {"a"})};
  RunCases(service,
           {
               {"LAN named, wildcard", [&] { return managed("0.0.0.0:8088", {"lan"}); }, ""},
               {"WireGuard interface carries the address",
                [&] { return managed("10.8.0.1:8088", {"wg0"}); }, ""},
               {"named network does not carry the address",
                [&] { return managed("10.8.0.1:8088", {"lan"}); }, NoRecovery("deny")},
               {"only a disabled WireGuard interface",
                [&] { return managed("0.0.0.0:8088", {"wg0"}, {}, false); }, NoRecovery("deny")},
               {"groups in a cycle reach the tunnel",
                [&] { return managed("10.8.0.1:8088", {" a "}, cycle); }, ""},
               {"groups in a cycle that name nothing",
                [&] { return managed("0.0.0.0:8088", {"a"}, empty_cycle); }, NoRecovery("deny")},
               {"management networks hide the unprofiled LAN",
                [&] { return managed("192.168.10.1:8088", {"wg0"}); }, NoRecovery("deny")},
               {"loopback API with management networks",
                [&] { return managed("127.0.0.1:8088", {"lan"}); }, NoRecovery("deny")},
           });
}

TEST_F(ServiceTest, SafetyGateWANRecoveryRules) {
  Service& service = Build(apply::kModeLinux);
  const auto rule = [](std::function<void(config::FirewallRule&)> edit) {
    return [edit = std::move(edit)] { return WithWANRule(edit); };
  };
  // Points the rule's source at the alias "remote". The alias is judged as a whole: one value
  // inside the LAN spoils it however many public ones it has, and an alias that yields no prefix
  // at all does not count either. Host names count only through their resolved values.
  const auto aliased = [](config::AddressAlias alias) {
    return [alias = std::move(alias)] {
      config::Config c = WithWANRule([](config::FirewallRule& r) { r.source = "remote"; });
      c.firewall.aliases.addresses = {alias};
      return c;
    };
  };
  const std::string refused = NoRecovery("deny");
  RunCases(
      service,
      {
          {"TCP port 22 from any", rule([](auto&) {}), ""},
          {"a port range holding 22", rule([](auto& r) {
             // One entry that covers a management port is enough: 80 does not, 20 to 30 holds 22.
             // The spaces around the numbers and the dash are ignored.
             r.ports = {"80", " 20 - 30 "};
           }),
           ""},
          {"no ports", rule([](auto& r) { r.ports.clear(); }), ""},
          {"protocol tcp_udp", rule([](auto& r) { r.protocol = "tcp_udp"; }), ""},
          {"protocol empty", rule([](auto& r) { r.protocol.clear(); }), ""},
          {"source ::/0", rule([](auto& r) { r.source = "::/0"; }), ""},
          {"a public source address", rule([](auto& r) { r.source = "203.0.113.7"; }), ""},
          {"a public source prefix", rule([](auto& r) { r.source = "198.51.100.0/24"; }), ""},
          {"source names the WAN network", rule([](auto& r) {
             // With no interface on the rule, its source is what ties it to a network. "wan" has
             // the WAN role, so the rule counts; the same rule with source "lan" is refused
             // further down.
             r.interface.clear();
             r.source = "wan";
           }),
           ""},
          {"interfaces list naming the WAN", rule([](auto& r) {
             r.interface.clear();
             // Listing the LAN as well does no harm, as one WAN entry in the list suffices, and
             // the spaces around the id are trimmed.
             r.interfaces = {"lan", " wan "};
           }),
           ""},
          {"no interface, a source that names nothing", rule([](auto& r) {
             // Neither field ties the rule to an internal network, so it can still match WAN
             // traffic. A source name that resolves to nothing does not rule it out.
             r.interface.clear();
             r.source = "somewhere";
           }),
           ""},
          {"scheduled", rule([](auto& r) { r.schedule = "office-hours"; }), refused},
          {"protocol udp", rule([](auto& r) { r.protocol = "udp"; }), refused},
          {"a port alias name", rule([](auto& r) { r.ports = {"ssh"}; }), refused},
          {"a range missing 22", rule([](auto& r) {
             // Neither entry holds 22: the range begins one port above it, and 80 is unrelated.
             r.ports = {"23-30", "80"};
           }),
           refused},
          {"disabled", rule([](auto& r) { r.enabled = false; }), refused},
          {"outbound", rule([](auto& r) { r.direction = "out"; }), refused},
          {"denying", rule([](auto& r) { r.action = "deny"; }), refused},
          {"on the LAN interface", rule([](auto& r) { r.interface = "lan"; }), refused},
          {"interfaces list without the WAN", rule([](auto& r) { r.interfaces = {"lan"}; }),
           refused},
          {"source is the LAN network", rule([](auto& r) { r.source = "lan"; }), refused},
          {"no interface, source is the LAN network", rule([](auto& r) {
             r.interface.clear();
             r.source = "lan";
           }),
           refused},
          {"a source inside the LAN cidr", rule([](auto& r) { r.source = "192.168.10.5"; }),
           refused},
          {"a source prefix around the LAN", rule([](auto& r) { r.source = "192.168.0.0/16"; }),
           refused},
          {"a source inside a WireGuard peer's allowed IPs",
           [] {
             config::Config c = WithWANRule([](auto& r) { r.source = "10.9.4.4"; });
             c.vpn.wireguard.interfaces = {WireGuard(true)};
             return c;
           },
           refused},
          {"the same source with the tunnel disabled",
           [] {
             config::Config c = WithWANRule([](auto& r) { r.source = "10.9.4.4"; });
             // With the interface disabled its peer's prefixes no longer block, although the peer
             // itself is still enabled, and the same address counts as an outside source.
             c.vpn.wireguard.interfaces = {WireGuard(false)};
             return c;
           },
           ""},
          {"an alias of public addresses", aliased(Alias({"203.0.113.7", "198.51.100.0/24"})), ""},
          {"an alias of host names resolved to a public address",
           aliased(Alias({"vpn.example.net"}, {"203.0.113.9"})), ""},
          {"an alias of host names without resolved values",
           aliased(Alias({"vpn.example.net", ""})), refused},
          {"an alias with one value inside the LAN",
           aliased(Alias({"203.0.113.7", "192.168.10.0/28"})), refused},
          {"the listen port counts besides 22",
           [] {
             config::Config c = WithWANRule([](auto& r) { r.ports = {"8443"}; });
             // The port is taken from the listen address even though its host is loopback, so the
             // management ports are 22 and 8443 and a rule for 8443 alone passes.
             c.system.management_listen = "127.0.0.1:8443";
             return c;
           },
           ""},
          {"the listen port counts with a wildcard host too",
           [] {
             config::Config c = WithWANRule([](auto& r) { r.ports = {"8443"}; });
             c.system.management_listen = "0.0.0.0:8443";
             // With its name the LAN would make the wildcard host reachable and the case would
             // pass without looking at any rule. Clearing it leaves the rule for 8443 as the only
             // reason to pass.
             c.networks[0].interface.name.clear();
             return c;
           },
           ""},
          {"a later rule that counts",
           [] {
             // The first rule fails on its protocol, and the search must go on to the second.
             // There too the first port entry, 1000-2000, misses and the next one, 22, matches.
             config::Config c = WithWANRule([](auto& r) { r.protocol = "udp"; });
             c.firewall.rules.push_back(WANRule("second"));
             c.firewall.rules.back().ports = {"1000-2000", "22"};
             return c;
           },
           ""},
      });
}

TEST(ExpandManagementSelector, EndsCyclesAndKeepsRepeats) {
  // Under "a", group "b" comes first: its "a" is already being expanded, its blank member gives
  // nothing, so it yields "lan"; the group's own "lan" and "wg0" follow, giving lan, lan, wg0.
  // Under "c" both "a" and "b" are expanded in full again, so a group is barred only while it is
  // itself being expanded, not for the rest of the walk.
  const ManagementGroupMap groups = {
      {"a", {"b", "lan", "wg0"}}, {"b", {"a", "lan", " "}}, {"c", {"a", "b"}}};
  struct Case {
    std::string selector;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {" lan ", {"lan"}},
      {"", {}},
      {"a", {"lan", "lan", "wg0"}},
      {"c", {"lan", "lan", "wg0", "lan", "wg0", "lan"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    RecoveryIDSet expanding;
    EXPECT_EQ(ExpandManagementSelector(c.selector, groups, expanding), c.want);
    // The set must be left as it was passed in, or a later selector expanded with the same set
    // would find its groups barred.
    EXPECT_TRUE(expanding.empty());
  }
}

TEST(ExplicitManagementAccessInterfaces, FirstByNameAndTunnelsAsVPN) {
  config::Config c = Base();
  c.vpn.wireguard.interfaces = {WireGuard(true)};
  // Shares eth1 with the default LAN, so it is dropped as a second entry for that name and its
  // address does not appear in the result.
  c.networks.push_back(Network("lan2", "eth1", "192.168.30.1/24", "192.168.30.0/24"));
  c.networks.push_back(Network("unnamed", "", "192.168.40.1/24", "192.168.40.0/24"));
  c.interface_groups = {Group("all", {"lan", "lan2", "unnamed", "wg0", "gone"})};
  // "wg0" is reached twice, through the group and directly, yet appears once. From the group,
  // "unnamed" falls out for want of an interface name and "gone" because no network or tunnel has
  // that id.
  c.system.management.networks = {"all", "wg0"};
  const std::vector<ManagementAccessInterface> want = {
      {.name = "eth1", .role = "lan", .addresses = {"192.168.10.1/24"}},
      {.name = "wg0", .role = "vpn", .addresses = {"10.8.0.1/24"}},
  };
  EXPECT_EQ(ExplicitManagementAccessInterfaces(c), want);
}

TEST(IsLoopbackHost, NamesAndLiterals) {
  struct Case {
    std::string_view host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true}, {"LocalHost", true},        {"127.255.0.9", true},
      {"::1", true},       {"::ffff:127.0.0.1", true}, {"0.0.0.0", false},
      {"", false},         {"localhost.lan", false},   {"192.168.10.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host));
    EXPECT_EQ(IsLoopbackHost(c.host), c.want);
  }
}

TEST(PortSpecCoversAny, DecimalPortsAndRanges) {
  // Two ports with a gap between them, so that the range 23-8442 can lie just inside both and
  // cover neither.
  const std::set<int64_t> ports = {22, 8443};
  struct Case {
    std::string_view entry;
    bool want;
  };
  // A range includes both its ends, so 8443-8443 matches. A reversed range such as 30-20 covers
  // nothing although 22 lies between its numbers. Spaces are trimmed around a number but not
  // removed from within one, so "2 2" is not read as 22.
  const Case cases[] = {
      {"22", true},      {" 22 ", true},     {"20-30", true},  {"8443-8443", true},
      {"1-65535", true}, {"23-8442", false}, {"30-20", false}, {"ssh", false},
      {"22-", false},    {"-22", false},     {"", false},      {"2 2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry));
    EXPECT_EQ(PortSpecCoversAny(c.entry, ports), c.want);
  }
}

TEST(AppendRecoveryBlockedPrefix, AddressesAndPrefixes) {
  std::vector<netaddr::Prefix> got;
  for (std::string_view text : {" 10.0.0.1 ", "fe80::1%wg0", "10.1.2.3/16", "2001:db8::5/64", "",
                                "vpn.example.net", "10.0.0.0/33"}) {
    AppendRecoveryBlockedPrefix(got, text);
  }
  std::vector<std::string> texts;
  for (const auto& prefix : got) texts.push_back(prefix.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.1/32", "fe80::1/128", "10.1.0.0/16",
                                             "2001:db8::/64"}));
}

TEST(RecoveryRoles, TunnelsReplaceNetworksOfTheirID) {
  config::Config c = Base();
  // Has the tunnel's id and the role "lan". The expected "vpn" shows that the tunnel's entry
  // replaces the network's.
  c.networks.push_back(Network("wg0", "eth5", "", ""));
  c.vpn.wireguard.interfaces = {WireGuard(true)};
  config::WireGuardInterface off = WireGuard(false);
  // An id of its own, so that its absence from the map can only come from being disabled and not
  // from clashing with "wg0".
  off.id = "wg1";
  c.vpn.wireguard.interfaces.push_back(off);
  EXPECT_EQ(RecoveryRoles(c), (RecoveryRoleMap{{"lan", "lan"}, {"wan", "wan"}, {"wg0", "vpn"}}));
  EXPECT_EQ(WANNetworkIDs(c), (RecoveryIDSet{"wan"}));
}

}  // namespace
}  // namespace corvane::service
