/*
 * Checks the text helpers directly, then the resolver against one small configuration. That
 * configuration repeats ids, has a disabled tunnel and uses an interface name again as an id, so
 * the expected values show which entry wins. The order in which its entries are added matters,
 * because the look-ups keep the first match.
 */
#include "router/compile/route_resolve.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace corvane::compile {
namespace {

TEST(CanonicalForms, AddressesAndPrefixes) {
  const struct {
    const char* in;
    const char* destination;
    const char* ip;
    const char* selector;
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8", "10.1.2.3/8", "10.0.0.0/8"},
      {"default", "default", "default", "all"},
      {" ANY ", " ANY ", " ANY ", "all"},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0", "all"},
      {"::/0", "::/0", "::/0", "::/0"},
      {"192.168.1.5", "192.168.1.5", "192.168.1.5", "192.168.1.5/32"},
      {"2001:DB8:0::1", "2001:DB8:0::1", "2001:db8::1", "2001:db8::1/128"},
      {"fe80::1%eth0", "fe80::1%eth0", "fe80::1%eth0", "fe80::1/128"},
      {"2001:db8::1/32", "2001:db8::/32", "2001:db8::1/32", "2001:db8::/32"},
      {"", "", "", "all"},
      {" lan ", " lan ", " lan ", "lan"},
      {"10.0.0.256", "10.0.0.256", "10.0.0.256", "10.0.0.256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalRouteDestination(c.in), c.destination);
    EXPECT_EQ(CanonicalIP(c.in), c.ip);
    EXPECT_EQ(CanonicalPolicySelector(c.in), c.selector);
  }
  for (const char* yes : {"", " all ", "ANY", "Default", "0.0.0.0/0"}) {
    EXPECT_TRUE(PolicySelectorIsDefault(yes)) << yes;
  }
  for (const char* no : {"::/0", "0.0.0.0/1", "anything", "10.0.0.0/8"}) {
    EXPECT_FALSE(PolicySelectorIsDefault(no)) << no;
  }
}

TEST(SingleWireGuardIPv4Prefix, ExactlyOnePlainIPv4Prefix) {
  const struct {
    std::vector<std::string> addresses;
    std::optional<std::string> want;
  } cases[] = {
      {{"10.8.0.1/24", "fd00::1/64"}, "10.8.0.0/24"},
      {{"bad", "10.8.0.1/24"}, "10.8.0.0/24"},
      {{"10.8.0.1/24", "10.9.0.1/24"}, std::nullopt},
      {{"::ffff:10.8.0.1/120"}, std::nullopt},
      {{"10.8.0.1"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SingleWireGuardIPv4Prefix(c.addresses), c.want);
}

config::Config ResolverConfig() {
  config::Config c;
  // Captures the configuration by reference and appends to it, so the order of the calls below is
  // the order the resolver sees.
  auto net = [&c](std::string id, std::string name, std::string cidr, std::string gateway) {
    config::NetworkConfig n;
    n.id = std::move(id);
    n.interface.name = std::move(name);
    n.cidr = std::move(cidr);
    n.interface.gateway = std::move(gateway);
    c.networks.push_back(std::move(n));
  };
  net("lan", "br0", "192.168.10.1/24", "");
  net("dup", "", "", "");                 // passed over: no name, no cidr
  net("dup", "eth5", "10.5.0.0/16", "");  // the first "dup" with a name and a cidr
  net("wan", "eth1", "", "192.168.1.1");
  net("eth1", "eth9", "", "10.9.9.9");  // its id is an earlier network's interface name
  auto wg = [&c](std::string id, bool enabled, std::vector<std::string> addresses) {
    config::WireGuardInterface w;
    w.id = std::move(id);
    w.enabled = enabled;
    w.addresses = std::move(addresses);
    c.vpn.wireguard.interfaces.push_back(std::move(w));
  };
  wg("wg", false, {"10.7.0.1/24"});
  wg("wg", true, {"10.8.0.1/24", "fd00::1/64"});
  // Two IPv4 prefixes leave this id without one, so the selector "wg2" comes back unchanged.
  wg("wg2", true, {"10.8.0.1/24", "10.9.0.1/24"});
  return c;
}

TEST(RouteResolver, FirstMatchLookups) {
  // The configuration is a temporary that is gone after this statement, so the look-ups below rely
  // on the resolver's own copies.
  const RouteResolver r(ResolverConfig());
  const struct {
    const char* selector;
    const char* address;
    const char* source;
    const char* destination;
    const char* interface;
  } cases[] = {
      {"lan", "192.168.10.0/24", "192.168.10.0/24", "192.168.10.0/24", "br0"},
      {"dup", "10.5.0.0/16", "10.5.0.0/16", "10.5.0.0/16", "eth5"},
      {"wg", "10.8.0.0/24", "10.8.0.0/24", "10.8.0.0/24", "wg"},
      {"wg2", "wg2", "wg2", "wg2", "wg2"},
      {"192.168.1.5", "192.168.1.5/32", "192.168.1.5/32", "192.168.1.5/32", "192.168.1.5"},
      {"", "all", "all", "", ""},
      {"any", "all", "all", "", "any"},
      {"ANY", "all", "all", "", "ANY"},
      {"Default", "all", "all", "", "Default"},
      {"0.0.0.0/0", "all", "all", "", "0.0.0.0/0"},
      {"br0", "br0", "br0", "br0", "br0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(r.ResolveAddressSelector(c.selector), c.address);
    // Source and destination part ways only for defaults, where one gives "all" and the other the
    // empty text.
    EXPECT_EQ(r.ResolvePolicySource(c.selector), c.source);
    EXPECT_EQ(r.ResolvePolicyDestination(c.selector), c.destination);
    // Interface names are not normalised: "ANY" keeps its case and an address gains no /32. A
    // tunnel id such as "wg" stands for itself, as only networks feed this map.
    EXPECT_EQ(r.ResolveInterfaceName(c.selector), c.interface);
  }
  // Gateways: by network id or interface name, the earlier network winning.
  EXPECT_EQ(r.ResolveRouteGateway("wan", ""), "192.168.1.1");
  // "eth1" is the interface of "wan" and also the id of a later network. "wan" came first, so the
  // answer is not 10.9.9.9.
  EXPECT_EQ(r.ResolveRouteGateway("eth1", ""), "192.168.1.1");
  EXPECT_EQ(r.ResolveRouteGateway("eth9", ""), "10.9.9.9");
  // A known network without a gateway gives the same empty text as the unknown selector below.
  EXPECT_EQ(r.ResolveRouteGateway("lan", ""), "");
  EXPECT_EQ(r.ResolveRouteGateway("nowhere", ""), "");
  // The given gateway overrides the one "wan" has and is put in canonical form; a host name, as in
  // the next check, passes through unchanged.
  EXPECT_EQ(r.ResolveRouteGateway("wan", "2001:DB8::1"), "2001:db8::1");
  EXPECT_EQ(r.ResolveRouteGateway("wan", "gw.example"), "gw.example");
}

}  // namespace
}  // namespace corvane::compile
