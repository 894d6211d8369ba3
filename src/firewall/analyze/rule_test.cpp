/*
 * Checks rule resolution and the cover tests against one fixed configuration. Fixture builds and
 * normalises it, Tables turns it into lookup tables, and Normalized resolves a rule through them.
 * Most tests are tables of cases that start from the blank rule of InRule and change a few fields,
 * so a row shows just what it is about. The expected values depend on the ids, addresses and
 * interface names in Fixture, so a change there reaches nearly every test.
 */
#include "firewall/analyze/rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "config/default.h"
#include "config/normalize.h"

namespace corvane::analyze {
namespace {

// NetworkSelectors reads only the id, the interface name and the cidr, so the role is the same for
// every network made here.
config::NetworkConfig Network(std::string id, std::string name, std::string cidr) {
  config::NetworkConfig network;
  network.id = std::move(id);
  network.interface.name = std::move(name);
  network.interface.role = "opt";
  network.cidr = std::move(cidr);
  return network;
}

// Configured and resolved values stay separate so that a case can show that BuildRuleTables joins
// them.
config::AddressAlias Alias(std::string id, std::vector<std::string> values,
                           std::vector<std::string> resolved = {}) {
  config::AddressAlias alias;
  alias.id = std::move(id);
  alias.values = std::move(values);
  alias.resolved_values = std::move(resolved);
  return alias;
}

// The default LAN (eth1, 192.168.10.0/24) and WAN (eth0), plus networks, WireGuard
// interfaces and aliases for every kind of selector.
config::Config Fixture() {
  config::Config c = config::Default();
  c.networks.push_back(Network("iot", "eth2", "192.168.20.1/24"));
  // With an empty cidr this network matches any address when used as a source or destination.
  c.networks.push_back(Network("dyn", "eth3", ""));
  c.networks.push_back(Network("vpn0", "eth9", "172.16.0.0/24"));
  config::WireGuardInterface wg;
  wg.id = "vpn0";
  wg.name = "wg0";
  wg.addresses = {"bad", "10.8.0.1/24", "10.9.0.1/24"};
  config::WireGuardInterface unaddressed;
  unaddressed.id = "vpn1";
  unaddressed.name = "wg1";
  // An address without a prefix length is not a prefix, so "vpn1" gets no table entry and counts
  // as an unknown interface.
  unaddressed.addresses = {"10.7.0.1"};
  c.vpn.wireguard.interfaces = {wg, unaddressed};
  std::vector<std::string> big;
  for (int i = 1; i <= 20; ++i) big.push_back(base::Sprintf("10.20.0.%d", i));
  std::vector<std::string> big_mixed = big;
  big_mixed.push_back("2001:db8::20");
  // "pending" has no values and so matches no address, "withany" becomes `any` through its second
  // value, and "lan" collides with the default LAN network, which must win. "nets" mixes both
  // families and several prefix lengths, so a lookup has to try more than one length.
  c.firewall.aliases.addresses = {
      Alias("servers", {"10.0.0.5"}, {"10.0.0.6"}),
      Alias("pending", {}),
      Alias("withany", {"10.1.1.1", "any"}),
      Alias("lan", {"1.2.3.4"}),
      Alias("big", big),
      Alias("bigmixed", big_mixed),
      Alias("nets", {"10.30.0.0/16", "10.31.0.0/24", "2001:db8:1::/48", "10.0.1.1", "10.0.1.2",
                     "10.0.1.3", "10.0.1.4", "10.0.1.5", "10.0.1.6", "10.0.1.7"}),
  };
  config::PortAlias web;
  web.id = "web";
  web.ports = {"80", "443"};
  c.firewall.aliases.ports = {web};
  // BuildRuleTables expects a normalised configuration, so the raw one is never handed out.
  return config::Normalize(c);
}

// Built on first use and shared by the tests; since it is const, no test can disturb another
// through it.
const RuleTables& Tables() {
  static const RuleTables tables = BuildRuleTables(Fixture());
  return tables;
}

// Interfaces, protocol, addresses, ports and schedule keep their defaults, which makes this the
// widest inbound rule. Cases narrow it one field at a time.
config::FirewallRule InRule() {
  config::FirewallRule rule;
  rule.id = "r";
  rule.enabled = true;
  rule.direction = "in";
  rule.action = "allow";
  return rule;
}

// Uses the form without a shared ParsedSelectors map, so two rules naming the same plain address
// get separate Selector objects and a cover between them has to come from their content. The
// position is 0 throughout because no check here depends on it.
NormalizedRule Normalized(const config::FirewallRule& rule) {
  return NormalizeRule(0, Tables(), rule);
}

TEST(NetworkSelectors, MapsNetworksThenWireGuardInterfaces) {
  const SelectorTable table = NetworkSelectors(Fixture());
  // Comparing the whole table also proves what is absent: "vpn1" has no usable prefix, and aliases
  // do not belong here.
  const SelectorTable want = {
      {"lan", {"192.168.10.0/24", "eth1"}},
      {"wan", {"0.0.0.0/0", "eth0"}},
      {"iot", {"192.168.20.1/24", "eth2"}},  // as configured, host bits kept
      {"dyn", {"", "eth3"}},
      {"vpn0", {"10.8.0.0/24", "wg0"}},  // first parsable prefix, masked; replaces the network
  };
  EXPECT_EQ(table, want);
}

TEST(ParseSelectorValues, ParsesAddressesPrefixesAndText) {
  Selector s = ParseSelectorValues({"10.0.0.1", " 10.1.2.3/16 ", "nas", "fe80::1%eth0"});
  EXPECT_FALSE(s.any);
  EXPECT_EQ(s.raw, "10.0.0.1,10.1.2.3/16,nas,fe80::1%eth0");
  std::vector<std::string> prefixes;
  for (const auto& p : s.prefixes.items()) prefixes.push_back(p.String());
  EXPECT_EQ(prefixes, (std::vector<std::string>{"10.0.0.1/32", "10.1.0.0/16", "fe80::1/128"}));

  // One entry that means any address widens the whole list, whatever stands beside it.
  EXPECT_TRUE(ParseSelectorValues({"nas", "::/0"}).any);
  EXPECT_TRUE(ParseSelectorValues({"10.0.0.1", ""}).any);
  // An empty list and a list with an empty entry are opposites: the first matches nothing, the
  // second everything.
  Selector none = ParseSelectorValues({});
  EXPECT_FALSE(none.any);
  EXPECT_EQ(none.raw, "");
  EXPECT_TRUE(none.prefixes.empty());
}

TEST(ParsePorts, ParsesEntriesAndMarksInvalidOnes) {
  // Fifteen entries lead to fourteen ranges, since only the blank one is skipped. `raw` keeps all
  // of them untrimmed, which is why it has two commas in a row after "+22".
  PortSet set = ParsePorts({"80", "80-", "80:", "8000:8100", " 100 - 200 ", "+22", "", "0", "70000",
                            "90-80", "abc", "-5", "1-65535", "5-70000", "08"});
  EXPECT_FALSE(set.any);
  EXPECT_EQ(set.raw,
            "80,80-,80:,8000:8100, 100 - 200 ,+22,,0,70000,90-80,abc,-5,1-65535,5-70000,08");
  // Equal to a default PortRange. Each invalid entry has to leave one of these at its own
  // position, so the order of the expected ranges follows the order of the input.
  const PortRange bad{-1, -1};
  EXPECT_EQ(set.ranges, (std::vector<PortRange>{{80, 80},
                                                {80, 80},
                                                {80, 80},
                                                {8000, 8100},
                                                {100, 200},
                                                {22, 22},
                                                bad,
                                                bad,
                                                bad,
                                                bad,
                                                bad,
                                                {1, 65535},
                                                bad,
                                                {8, 8}}));
  // No entries and only blank entries both mean no port restriction, unlike a list of invalid
  // ports.
  EXPECT_TRUE(ParsePorts({}).any);
  EXPECT_TRUE(ParsePorts({"", " "}).any);
}

TEST(NormalizeRule, ResolvesInterfacesByDirection) {
  struct Case {
    const char* name;
    config::FirewallRule rule;
    // There is no column for unknown output entries; the check of `any` on the output side below
    // would fail if one appeared.
    std::vector<std::string> input, input_unknown, output;
  };
  // Applies the change to a fresh rule each time, so nothing carries over from one row to the
  // next.
  auto with = [](auto change) {
    config::FirewallRule rule = InRule();
    change(rule);
    return rule;
  };
  const Case cases[] = {
      {"no interface, plain source", InRule(), {}, {}, {}},
      {"named network", with([](auto& r) { r.interface = "lan"; }), {"eth1"}, {}, {}},
      {"network source fills the input", with([](auto& r) { r.source = "lan"; }), {"eth1"}, {}, {}},
      {"list wins over the single field, names once",
       with([](auto& r) {
         // The single field must be ignored because the list is present: eth0 may not appear, and
         // "lan" given twice must yield eth1 once.
         r.interface = "wan";
         r.interfaces = {"iot", "lan", "lan"};
       }),
       {"eth1", "eth2"},
       {},
       {}},
      {"WireGuard interface", with([](auto& r) { r.interface = "vpn0"; }), {"wg0"}, {}, {}},
      {"group, device name and unaddressed WireGuard stay unknown",
       with([](auto& r) {
         // Lookup goes by network id, so the device name "eth7" is as unknown as the group
         // "guests". The known entry still resolves, and the unknown ones come back sorted.
         r.interfaces = {"guests", "eth7", "vpn1", "lan"};
       }),
       {"eth1"},
       {"eth7", "guests", "vpn1"},
       {}},
      {"a group is a restriction: no fill from the source",
       with([](auto& r) {
         // The source alone would fill the input with eth2; the unknown group must prevent that.
         r.interface = "guests";
         r.source = "iot";
       }),
       {},
       {"guests"},
       {}},
      {"out: the named interface is the output, no fill",
       with([](auto& r) {
         // For "out" the named interface lands on the output side. The destination would give
         // eth2, but it is not used because the side is already restricted, and the source never
         // fills an input for this direction.
         r.direction = "out";
         r.interface = "lan";
         r.source = "iot";
         r.destination = "iot";
       }),
       {},
       {},
       {"eth1"}},
      {"out: destination fills the output",
       with([](auto& r) {
         r.direction = "out";
         r.source = "lan";
         r.destination = "iot";
       }),
       {},
       {},
       {"eth2"}},
      {"forward fills both",
       with([](auto& r) {
         // With no interface named, each side is filled on its own: the source gives eth1 for the
         // input, the destination eth0 for the output.
         r.direction = "forward";
         r.source = "lan";
         r.destination = "wan";
       }),
       {"eth1"},
       {},
       {"eth0"}},
      {"other direction: no fill",
       with([](auto& r) {
         // Directions are compared exactly, so "In" is not "in" and the source fills nothing.
         r.direction = "In";
         r.source = "lan";
       }),
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NormalizedRule n = Normalized(c.rule);
    EXPECT_EQ(n.input_interface.names, c.input);
    EXPECT_EQ(n.input_interface.unknown, c.input_unknown);
    // Catches a rule that has only unknown entries being taken as unrestricted.
    EXPECT_EQ(n.input_interface.any, c.input.empty() && c.input_unknown.empty());
    EXPECT_EQ(n.output_interface.names, c.output);
    EXPECT_EQ(n.output_interface.any, c.output.empty());
  }
  config::FirewallRule listed = with([](auto& r) { r.interfaces = {"lan", "iot"}; });
  // The joined text holds resolved interface names, not the ids from the rule.
  EXPECT_EQ(Normalized(listed).input_interface.raw, "eth1,eth2");
}

TEST(SelectorCovers, ResolvesAndComparesAddresses) {
  struct Case {
    const char* earlier;
    const char* later;
    bool want;
  };
  const Case cases[] = {
      {"iot", "192.168.20.5", true},  // network cidr with host bits, masked
      {"iot", "192.168.20.128/25", true},
      {"iot", "192.168.0.0/16", false},
      {"dyn", "10.0.0.1", true},  // empty cidr is any address
      {"vpn0", "10.8.0.9", true},
      {"vpn0", "10.9.0.1", false},
      {"vpn0", "172.16.0.1", false},
      {"servers", "10.0.0.6", true},  // resolved values count
      {"10.0.0.0/24", "servers", true},
      {"10.0.0.5", "servers", false},
      {"withany", "8.8.8.8", true},
      {"lan", "192.168.10.7", true},  // the network wins over the alias
      {"lan", "1.2.3.4", false},
      {"big", "big", true},
      {"big", "10.20.0.7", true},
      {"big", "10.20.0.200", false},
      {"10.20.0.0/24", "big", true},
      {"10.20.0.0/24", "bigmixed", false},
      {"nets", "10.30.5.5", true},
      {"nets", "10.31.0.0/23", false},
      {"nets", "2001:db8:1:2::1", true},
      {"nets", "2001:db8:2::1", false},
      {"10.0.0.0/8", "2001:db8::1", false},
      {"0.0.0.0/0", "2001:db8::1", true},
      {"::/0", "10.0.0.1", true},
      {"10.1.2.3/8", "10.200.0.1", true},
      {"fe80::/10", "fe80::1%eth0", true},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"::ffff:0:0/96", "::ffff:10.0.0.1", true},
      {"nas", "nas", true},
      {"nas", "nas2", false},
      {"10.0.0.0/8", "nas", false},
      {"", "nas", true},
      {"10.0.0.1", "", false},
      {"any", "0.0.0.0/0", true},
      // An alias with no values yet matches no address: it covers nothing.
      {"pending", "10.0.0.5", false},
      {"pending", "pending", false},
      {"10.0.0.0/8", "pending", false},
      {"any", "pending", true},
      {"missing-alias", "missing-alias", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("%s covers %s", c.earlier, c.later));
    config::FirewallRule earlier = InRule();
    earlier.source = c.earlier;
    config::FirewallRule later = InRule();
    later.source = c.later;
    // Compares the selectors alone. A source that names a network also fills the input interface,
    // so comparing whole rules would mix interface differences into the result.
    EXPECT_EQ(SelectorCovers(*Normalized(earlier).source, *Normalized(later).source), c.want);
  }
}

struct CoverCase {
  const char* name;
  // Lambdas without captures convert to plain function pointers, and the generic ones take their
  // parameter type from this signature.
  void (*earlier)(config::FirewallRule&);
  void (*later)(config::FirewallRule&);
  bool want;
};

TEST(MatchesCover, ComparesEveryDimension) {
  // Each later port range has to fit into an earlier one. That is why "web", holding 80 and 443 as
  // two single ports, covers 443 but not 80-443. An invalid port is -1, -1, which lies outside
  // 1-65535 but is equal to any other invalid one.
  const CoverCase cases[] = {
      {"identical", [](auto&) {}, [](auto&) {}, true},
      {"action and log play no part", [](auto&) {},
       [](auto& r) {
         r.action = "deny";
         r.log = true;
       },
       true},
      {"direction", [](auto&) {}, [](auto& r) { r.direction = "forward"; }, false},
      {"tcp_udp covers tcp", [](auto& r) { r.protocol = "tcp_udp"; },
       [](auto& r) { r.protocol = "tcp"; }, true},
      {"tcp does not cover tcp_udp", [](auto& r) { r.protocol = "tcp"; },
       [](auto& r) { r.protocol = "tcp_udp"; }, false},
      {"tcp does not cover all", [](auto& r) { r.protocol = "tcp"; }, [](auto&) {}, false},
      {"all covers icmp", [](auto&) {}, [](auto& r) { r.protocol = "icmp"; }, true},
      {"protocol words compare exactly", [](auto& r) { r.protocol = "TCP"; },
       [](auto& r) { r.protocol = "tcp"; }, false},
      {"range covers ports", [](auto& r) { r.ports = {"1-1024"}; },
       [](auto& r) {
         r.ports = {"22", "80:443"};
       },
       true},
      {"range does not cover a wider one", [](auto& r) { r.ports = {"1-1024"}; },
       [](auto& r) {
         // 22 fits, but 1000-2000 runs past 1024, and one range that does not fit is enough to
         // fail.
         r.ports = {"22", "1000-2000"};
       },
       false},
      {"no ports cover ports", [](auto&) {}, [](auto& r) { r.ports = {"22"}; }, true},
      {"ports do not cover no ports", [](auto& r) { r.ports = {"22"}; }, [](auto&) {}, false},
      {"invalid port only under no ports", [](auto&) {}, [](auto& r) { r.ports = {"0"}; }, true},
      {"invalid port not under a full range", [](auto& r) { r.ports = {"1-65535"}; },
       [](auto& r) { r.ports = {"70000"}; }, false},
      {"invalid port under an invalid one", [](auto& r) { r.ports = {"abc"}; },
       [](auto& r) { r.ports = {"0"}; }, true},
      {"port alias expands", [](auto& r) { r.ports = {"web"}; }, [](auto& r) { r.ports = {"443"}; },
       true},
      {"port alias is not a range", [](auto& r) { r.ports = {"web"}; },
       [](auto& r) { r.ports = {"80-443"}; }, false},
      {"unrestricted covers a named interface", [](auto& r) { r.source = "10.0.0.1"; },
       [](auto& r) {
         // Both rules have the same source, so the outcome rests on the interface alone.
         r.interface = "lan";
         r.source = "10.0.0.1";
       },
       true},
      {"named interface does not cover unrestricted", [](auto& r) { r.interface = "lan"; },
       [](auto&) {}, false},
      {"named interface covers its network as source", [](auto& r) { r.interface = "lan"; },
       [](auto& r) { r.source = "lan"; }, true},
      {"interface list covers a member",
       [](auto& r) {
         r.interfaces = {"lan", "iot"};
       },
       [](auto& r) { r.interface = "iot"; }, true},
      {"member does not cover the list", [](auto& r) { r.interface = "iot"; },
       [](auto& r) {
         r.interfaces = {"lan", "iot"};
       },
       false},
      {"interface group does not cover a network", [](auto& r) { r.interface = "guests"; },
       [](auto& r) { r.interface = "lan"; }, false},
      {"interface group covers itself", [](auto& r) { r.interface = "guests"; },
       [](auto& r) { r.interface = "guests"; }, true},
      {"unrestricted covers an interface group", [](auto&) {},
       [](auto& r) { r.interface = "guests"; }, true},
      {"output interfaces",
       [](auto& r) {
         // Direction "out" moves the named interface to the output side, so the two rules differ
         // in eth1 against eth2 there while their inputs are both unrestricted.
         r.direction = "out";
         r.interface = "lan";
       },
       [](auto& r) {
         r.direction = "out";
         r.interface = "iot";
       },
       false},
      {"destination", [](auto& r) { r.destination = "10.0.0.0/8"; },
       [](auto& r) { r.destination = "11.0.0.1"; }, false},
      {"schedule covers the same", [](auto& r) { r.schedule = "office"; },
       [](auto& r) { r.schedule = "office"; }, true},
      {"schedule does not cover another", [](auto& r) { r.schedule = "office"; },
       [](auto& r) { r.schedule = "night"; }, false},
      {"schedule does not cover unscheduled", [](auto& r) { r.schedule = "office"; }, [](auto&) {},
       false},
      {"unscheduled covers scheduled", [](auto&) {}, [](auto& r) { r.schedule = "office"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::FirewallRule earlier = InRule();
    c.earlier(earlier);
    config::FirewallRule later = InRule();
    c.later(later);
    // The argument order matters because covering is not symmetric; several pairs above appear in
    // both directions with opposite results.
    EXPECT_EQ(MatchesCover(Normalized(earlier), Normalized(later)), c.want);
  }
}

}  // namespace
}  // namespace corvane::analyze
