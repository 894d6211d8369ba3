/*
 * Pins the exact error sentence of each selector check, since callers put these texts straight
 * into their messages. Most tests are tables whose rows hold an input and the expected sentence,
 * with an empty sentence meaning acceptance. Maps() builds one configuration and runs it through
 * the real Normalize and BuildLookup, so the map-based tests also depend on what those two place
 * in each map. A change of wording or of the order of checks shows up here as a failed row.
 */
#include "router/validate/network/routing_selectors.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/default.h"
#include "config/normalize.h"

namespace corvane::validate {
namespace {

// A Status converts to true on success, so error() is read only after a failure, and "" stands for
// acceptance in the tables.
std::string Text(const base::Status& status) { return status ? "" : status.error().Text(); }

// The default LAN (eth1, 192.168.10.0/24) and DHCP WAN (eth0), plus a static WAN with a
// gateway, an IPv6 LAN and WireGuard interfaces of each shape.
Lookup Maps() {
  config::Config doc = config::Default();
  config::NetworkConfig wan2;
  wan2.id = "wan2";
  wan2.interface.name = "eth2";
  wan2.interface.role = "wan";
  wan2.interface.mode = "static";
  wan2.interface.address = "198.51.100.2/24";
  // The only gateway set by hand in this configuration; the gateway tests expect it back both
  // through "wan2" and through "eth2".
  wan2.interface.gateway = "198.51.100.1";
  doc.networks.push_back(wan2);
  config::NetworkConfig lab;
  lab.id = "lab6";
  lab.interface.name = "eth3";
  lab.interface.role = "opt";
  // An IPv6 range on an internal network lets "lab6" be found as an id and still be refused for
  // its family.
  lab.cidr = "fd00:10::/64";
  doc.networks.push_back(lab);
  auto wireguard = [](std::string id, std::vector<std::string> addresses) {
    config::WireGuardInterface wg;
    wg.id = std::move(id);
    wg.enabled = true;
    wg.addresses = std::move(addresses);
    return wg;
  };
  // One, two and no IPv4 addresses, in that order: "wg0" passes, "wg2" has too many and "wg6" has
  // none, which covers each outcome of the address count.
  doc.vpn.wireguard.interfaces = {wireguard("wg0", {"10.8.0.1/24"}),
                                  wireguard("wg2", {"10.9.0.1/24", "10.9.1.1/24"}),
                                  wireguard("wg6", {"fd00::1/64"})};
  // Normalizing comes before BuildLookup, so the maps are built from the normalized document and
  // not from the one assembled above.
  return BuildLookup(config::Normalize(doc));
}

TEST(ValidateAddressSelector, AcceptsWildcardIdsAddressesAndNetworkPrefixes) {
  const IdSet ids = {"lan", "office"};
  struct Case {
    std::string_view selector, error;
  };
  // The last three rows guard the strictness of the check: no case folding, no trimming, and no
  // silent masking of a prefix with host bits.
  const Case cases[] = {
      {"", ""},
      {"any", ""},
      {"office", ""},
      {"192.0.2.7", ""},
      {"fe80::1%eth0", ""},
      {"10.0.0.0/8", ""},
      {"ANY", "must be any, a configured address selector id, an IP address, or a CIDR prefix"},
      {" lan", "must be any, a configured address selector id, an IP address, or a CIDR prefix"},
      {"10.0.0.1/24", "CIDR prefix must have host bits set to zero"},
  };
  for (const auto& c : cases) {
    // The expectation sits on one source line for the whole table, so the trace is what tells
    // which row failed.
    SCOPED_TRACE(std::string(c.selector));
    EXPECT_EQ(Text(ValidateAddressSelector(c.selector, ids)), c.error);
  }
  // The same "office" passes above with the id set; without one it is neither wildcard, address
  // nor prefix.
  EXPECT_EQ(Text(ValidateAddressSelector("office")),
            "must be any, a configured address selector id, an IP address, or a CIDR prefix");
}

TEST(ValidatePolicyRouteSelector, IPv4OnlyWithOneWireGuardAddress) {
  const Lookup maps = Maps();
  constexpr std::string_view kNothing =
      "must be any/all, a configured IPv4 network or WireGuard selector id, an IPv4 address, or "
      "an IPv4 CIDR prefix";
  struct Case {
    std::string_view selector;
    bool optional;
    std::string_view error;
  };
  // " Default " and "ALL" show trimming and case folding of the wildcards, while "LAN" shows that
  // ids keep their case. The row " " proves that a blank text counts as missing when the selector
  // is not optional. "wan" is a configured network and still gets the general text, because only
  // ids in internal_prefixes are matched.
  const Case cases[] = {
      {" Default ", false, ""},
      {"ALL", false, ""},
      {"0.0.0.0/0", false, ""},
      {"lan", false, ""},
      {"wg0", false, ""},
      {"10.1.2.3", false, ""},
      {"10.1.0.0/16", false, ""},
      {"", true, ""},
      {" ", false, "is required"},
      {"::/0", false, "IPv6 policy routing is not supported yet"},
      {"lab6", false, "IPv6 policy routing is not supported yet"},
      {"2001:db8::1", false, "IPv6 policy routing is not supported yet"},
      {"wg2", false,
       "WireGuard selector must have exactly one IPv4 interface address for policy routing"},
      {"wg6", false, "WireGuard selector requires an IPv4 interface address for policy routing"},
      {"10.1.0.1/16", false, "CIDR prefix must have host bits set to zero"},
      {"wan", false, kNothing},
      {"LAN", false, kNothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.selector));
    EXPECT_EQ(Text(ValidatePolicyRouteSelector(c.selector, c.optional, maps.internal_prefixes,
                                               maps.wireguard_selectors)),
              c.error);
  }
}

TEST(NetworkReferences, InterfacesWANSelectorsAndGateways) {
  const Lookup maps = Maps();
  auto wan = [&](std::string_view v) {
    return Text(ValidateWANInterfaceSelector(v, maps.network_roles, maps.interface_owners));
  };
  // One WAN is named by id and the other by interface. "lan" and "eth1" belong to the same network
  // but fail with different texts, as each takes its own branch.
  EXPECT_EQ(wan("wan"), "");
  EXPECT_EQ(wan("eth2"), "");
  EXPECT_EQ(wan(""), "is required");
  EXPECT_EQ(wan("lan"), "must reference a WAN network");
  EXPECT_EQ(wan("eth1"), "must reference a WAN interface");
  EXPECT_EQ(wan("eth9"), "must reference a configured WAN network id or interface name");

  auto route = [&](std::string_view v) {
    return Text(ValidateStaticRouteInterface(v, maps.network_interfaces, maps.interface_owners));
  };
  // Any role will do for a static route, so "lan" is valid here although the WAN selector above
  // refuses it.
  EXPECT_EQ(route("lan"), "");
  EXPECT_EQ(route("eth0"), "");
  EXPECT_EQ(route(""), "is required");
  EXPECT_EQ(route("eth9"), "must reference a configured network id or interface name");

  auto gateway = [&](std::string_view gw, std::string_view selector) {
    return Text(ValidateOptionalRouteGateway(gw, selector, maps.gateways, maps.interface_owners));
  };
  // "wan2" is found directly and "eth2" through its owner. The DHCP network "wan" has no
  // configured gateway, so an empty one is refused there.
  EXPECT_EQ(gateway("", "wan2"), "");
  EXPECT_EQ(gateway("", "eth2"), "");
  EXPECT_EQ(gateway("", "wan"),
            "is required unless the selected WAN network has a configured gateway");
  EXPECT_EQ(gateway("192.0.2.1", "wan"), "");
  EXPECT_EQ(gateway("gw.example", "wan"), "must be a valid IP address");
  // Loopback is refused as a gateway, whereas the probe target table further down accepts it.
  EXPECT_EQ(gateway("127.0.0.1", "wan"), "must be a usable gateway address");
  EXPECT_EQ(gateway("224.0.0.1", "wan"), "must be a usable gateway address");
  EXPECT_EQ(ResolvedGateway("eth2", maps.gateways, maps.interface_owners), "198.51.100.1");
  EXPECT_EQ(ResolvedGateway("wan2", maps.gateways, maps.interface_owners), "198.51.100.1");
  EXPECT_EQ(ResolvedGateway("wan", maps.gateways, maps.interface_owners), "");
}

TEST(ValidateFailoverMember, SameRulesForLoadBalanceMembers) {
  const Lookup maps = Maps();
  struct Case {
    std::string_view network_id, gateway, error;
  };
  // The two rows with an empty gateway on a WAN differ only in the network: "wan2" configures a
  // gateway and "wan" does not. "lan" and "nowhere" share one text, so a wrong role and an unknown
  // id look alike to the user.
  const Case cases[] = {
      {"wan2", "", ""},
      {"wan", "192.0.2.1", ""},
      {"", "", "network_id is required"},
      {"lan", "", "network_id must reference a configured WAN network id"},
      {"nowhere", "", "network_id must reference a configured WAN network id"},
      {"wan", "x", "gateway must be a valid IP address"},
      {"wan", "0.0.0.0", "gateway must be a usable gateway address"},
      {"wan", "", "gateway is required unless the WAN network has a configured gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network_id) + " " + std::string(c.gateway));
    // Each row runs through both functions, so a rule changed for one kind of member alone fails
    // here.
    EXPECT_EQ(
        Text(ValidateFailoverMember(c.network_id, c.gateway, maps.network_roles, maps.gateways)),
        c.error);
    EXPECT_EQ(
        Text(ValidateLoadBalanceMember(c.network_id, c.gateway, maps.network_roles, maps.gateways)),
        c.error);
  }
}

TEST(ValidateProbeTarget, IPv4AddressesAndHostNames) {
  struct Case {
    std::string_view target, error, canonical;
  };
  // The canonical column counts only for accepted targets; its "" in refused rows makes no claim.
  // "Example.COM." and "example.com" must reach the same canonical text, since duplicates are
  // found by comparing it.
  const Case cases[] = {
      {"127.0.0.1", "", "127.0.0.1"},
      {"1.1.1.1", "", "1.1.1.1"},
      {"Example.COM.", "", "example.com"},
      {"example.com", "", "example.com"},
      {"", "is required", ""},
      {"0.0.0.0", "must be a usable IP address or hostname", ""},
      {"224.0.0.1", "must be a usable IP address or hostname", ""},
      {"2001:db8::1", "IPv6 WAN probe targets are not supported yet", ""},
      {"::ffff:192.0.2.1", "IPv6 WAN probe targets are not supported yet", ""},
      {"bad_name.example", "may contain only ASCII letters, digits, '-' and '.'", ""},
      {"a..b", "must not contain empty labels", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    EXPECT_EQ(Text(ValidateProbeTarget(c.target)), c.error);
    // CanonicalProbeTarget does not validate, so its result is compared only for targets that
    // passed.
    if (c.error.empty()) {
      EXPECT_EQ(CanonicalProbeTarget(c.target), c.canonical);
    }
  }
}

}  // namespace
}  // namespace corvane::validate
