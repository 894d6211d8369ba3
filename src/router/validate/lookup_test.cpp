/*
 * Checks BuildLookup, the selector functions and the two network facts against small hand-built
 * configurations. The helpers build one record each, and a test passes its Config straight to
 * BuildLookup without normalising it, so blanks and letter case arrive as written. Most
 * expectations compare whole maps or sets, which makes an extra entry fail as surely as a missing
 * one.
 */
#include "router/validate/lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corvane::validate {
namespace {

// A text that does not parse fails the test with the text shown, but the default prefix lets the
// remaining expectations run.
netaddr::Prefix P(std::string_view text) {
  auto prefix = netaddr::ParsePrefix(text);
  EXPECT_TRUE(prefix.has_value()) << text;
  return prefix.value_or(netaddr::Prefix{});
}

// The optional arguments default to empty text, which yields neither a static address nor an
// internal prefix.
config::NetworkConfig Network(std::string id, std::string name, std::string role,
                              std::string mode = "", std::string address = "",
                              std::string cidr = "") {
  config::NetworkConfig n;
  n.id = std::move(id);
  n.interface.name = std::move(name);
  n.interface.role = std::move(role);
  n.interface.mode = std::move(mode);
  n.interface.address = std::move(address);
  n.cidr = std::move(cidr);
  return n;
}

config::WireGuardInterface WireGuard(std::string id, bool enabled, std::string address) {
  config::WireGuardInterface wg;
  wg.id = std::move(id);
  wg.enabled = enabled;
  wg.addresses = {std::move(address)};
  return wg;
}

TEST(BuildLookup, NetworkMapsFollowTheirEntryRules) {
  config::Config cfg;
  // Each network breaks a different entry rule: guest has an address but mode "dhcp", the fourth
  // has no id, loop has no interface name or role, and lan2 reuses eth1 without a static address.
  cfg.networks = {
      Network("wan", "eth0", "wan", "static", "203.0.113.9/24"),
      Network("lan", "eth1", "lan", "static", "192.168.1.1/24", "192.168.1.0/24"),
      Network("guest", "eth2", "opt", "dhcp", "10.9.9.1/24", "192.168.1.7/24"),
      Network("", "eth3", "lan", "static", "10.3.0.1/16", "10.3.0.0/16"),
      Network("loop", "", "", "none", "", "127.0.0.0/8"),
      Network("lan2", "eth1", "lan", "", "", "10.20.0.0/16"),
  };
  cfg.networks[0].interface.gateway = "203.0.113.1";
  Lookup l = BuildLookup(cfg);

  EXPECT_EQ(l.network_ids, (IdSet{"wan", "lan", "guest", "loop", "lan2"}));
  // loop has an id but an empty role, so it is absent here although network_ids holds it.
  EXPECT_EQ(
      l.network_roles,
      (IdMap<std::string>{{"wan", "wan"}, {"lan", "lan"}, {"guest", "opt"}, {"lan2", "lan"}}));
  // eth1 is named twice: the later network wins; eth3 has no network id.
  EXPECT_EQ(l.interface_owners,
            (IdMap<std::string>{{"eth0", "wan"}, {"eth1", "lan2"}, {"eth2", "guest"}}));
  EXPECT_EQ(
      l.interface_assignments,
      (IdMap<std::string>{{"eth0", "wan"}, {"eth1", "lan2"}, {"eth2", "guest"}, {"eth3", ""}}));
  EXPECT_EQ(
      l.network_interfaces,
      (IdMap<std::string>{{"wan", "eth0"}, {"lan", "eth1"}, {"guest", "eth2"}, {"lan2", "eth1"}}));
  EXPECT_EQ(l.gateways, (IdMap<std::string>{{"wan", "203.0.113.1"}}));
  // guest has host bits set, loop is not usable, the WAN cidr is never read.
  EXPECT_EQ(l.internal_prefixes,
            (IdMap<netaddr::Prefix>{{"lan", P("192.168.1.0/24")}, {"lan2", P("10.20.0.0/16")}}));
  // Static addresses only, unmasked, under the id and the name; WAN included.
  EXPECT_EQ(l.interface_prefixes, (IdMap<netaddr::Prefix>{{"wan", P("203.0.113.9/24")},
                                                          {"eth0", P("203.0.113.9/24")},
                                                          {"lan", P("192.168.1.1/24")},
                                                          {"eth1", P("192.168.1.1/24")},
                                                          {"eth3", P("10.3.0.1/16")}}));
  // Only wan and lan count: the static address on eth3 has no network id to be stored under.
  EXPECT_EQ(l.interface_addresses.size(), 2u);
  EXPECT_EQ(l.interface_addresses.at("lan").String(), "192.168.1.1");
  EXPECT_EQ(l.wan_prefixes, (IdMap<netaddr::Prefix>{{"wan", P("203.0.113.0/24")}}));
}

// Both networks share the id but not the interface name, so id-keyed maps hold the second
// network's values while name-keyed maps hold both.
TEST(BuildLookup, RepeatedNetworkIdKeepsTheLaterValues) {
  config::Config cfg;
  cfg.networks = {Network("lan", "eth1", "lan", "static", "10.0.0.1/24", "10.0.0.0/24"),
                  Network("lan", "eth2", "opt", "static", "10.1.0.1/24", "10.1.0.0/24")};
  Lookup l = BuildLookup(cfg);
  EXPECT_EQ(l.network_roles.at("lan"), "opt");
  EXPECT_EQ(l.network_interfaces.at("lan"), "eth2");
  EXPECT_EQ(l.internal_prefixes.at("lan"), P("10.1.0.0/24"));
  EXPECT_EQ(l.interface_prefixes.at("lan"), P("10.1.0.1/24"));
  // The earlier interface keeps its own entries.
  EXPECT_EQ(l.interface_owners.at("eth1"), "lan");
  EXPECT_EQ(l.interface_prefixes.at("eth1"), P("10.0.0.1/24"));
}

TEST(BuildLookup, RoleWordsAreComparedExactly) {
  config::Config cfg;
  cfg.networks = {Network("up", "eth0", "WAN", "static", "10.5.0.2/24", "10.5.0.0/24")};
  Lookup l = BuildLookup(cfg);
  // "WAN" is not a WAN network: its cidr counts as internal, and it has no WAN prefix.
  EXPECT_EQ(l.internal_prefixes.count("up"), 1u);
  EXPECT_TRUE(l.wan_prefixes.empty());
}

TEST(BuildLookup, DevicesPoliciesAndSelectors) {
  config::Config cfg;
  cfg.networks = {Network("lan", "eth1", "lan")};
  // devices[1] keeps an empty id and must leave no trace; the other two share "tv" to show that
  // the later record wins.
  cfg.devices.resize(3);
  cfg.devices[0].id = "tv";
  cfg.devices[0].name = "old";
  cfg.devices[2].id = "tv";
  cfg.devices[2].name = "new";
  cfg.firewall.profile_policies.resize(1);
  cfg.firewall.profile_policies[0].id = "printers";
  cfg.vpn.wireguard.interfaces = {WireGuard("wg0", true, "10.8.0.1/24"),
                                  WireGuard(" wg1 ", false, "10.9.0.1/24")};
  Lookup l = BuildLookup(cfg);

  EXPECT_EQ(l.device_ids, IdSet{"tv"});
  EXPECT_EQ(l.device_identities.at("tv").name, "new");
  EXPECT_TRUE(l.profile_policy_ids.contains("printers"));
  // The test never configures "guest", so its presence shows that built-in ids are added too.
  EXPECT_TRUE(l.profile_policy_ids.contains("guest"));
  EXPECT_EQ(l.wireguard_selectors.count("wg0"), 1u);
  // wg1 is disabled and therefore missing here, yet the next set must hold it, with its blanks
  // trimmed.
  EXPECT_EQ(l.interface_selectors, (IdSet{"lan", "wg0"}));
  EXPECT_EQ(l.alias_base_selectors, (IdSet{"lan", "wg0", "wg1"}));
  EXPECT_EQ(AddressSelectorSet(l, IdSet{"servers"}), (IdSet{"lan", "wg0", "servers"}));
  // The ids cover all three sources, plus three that belong to none: the disabled wg1, a group id
  // and the empty text. Both functions must agree on each.
  for (const std::string_view id : {"lan", "wg0", "servers", "wg1", "trusted", ""}) {
    EXPECT_EQ(IsAddressSelector(l, IdSet{"servers"}, id),
              AddressSelectorSet(l, IdSet{"servers"}).contains(id))
        << id;
  }
  EXPECT_EQ(ManagementSelectorSet(l, IdSet{"trusted"}), (IdSet{"lan", "wg0", "trusted"}));
}

TEST(NetworkFacts, StaticAddressAndInternalPrefix) {
  EXPECT_EQ(StaticInterfacePrefix(Network("a", "e", "lan", "static", "10.0.0.5/8")),
            P("10.0.0.5/8"));
  EXPECT_EQ(StaticInterfacePrefix(Network("a", "e", "lan", "static", "127.0.0.1/8")),
            P("127.0.0.1/8"));  // usable or not
  // Without a prefix length the text is an address, not a prefix.
  EXPECT_EQ(StaticInterfacePrefix(Network("a", "e", "lan", "static", "10.0.0.5")), std::nullopt);
  EXPECT_EQ(StaticInterfacePrefix(Network("a", "e", "lan", "dhcp", "10.0.0.5/8")), std::nullopt);

  // An empty role counts as internal, and IPv6 is accepted as well as IPv4.
  EXPECT_EQ(InternalNetworkPrefix(Network("", "", "", "", "", "fd00:1::/64")), P("fd00:1::/64"));
  EXPECT_EQ(InternalNetworkPrefix(Network("", "", "wan", "", "", "10.0.0.0/8")), std::nullopt);
  EXPECT_EQ(InternalNetworkPrefix(Network("", "", "lan", "", "", "10.0.0.1/8")), std::nullopt);
  // This cidr parses and has no host bits, so the refusal comes from the usability rule alone.
  EXPECT_EQ(InternalNetworkPrefix(Network("", "", "lan", "", "", "0.0.0.0/0")), std::nullopt);
  EXPECT_EQ(InternalNetworkPrefix(Network("", "", "lan", "", "", "")), std::nullopt);
}

}  // namespace
}  // namespace corvane::validate
