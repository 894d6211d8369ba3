#include "router/validate/coverage.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::validate {
namespace {

// The result is unwrapped without a check, so these helpers are for literals known to parse.
netaddr::Prefix P(std::string_view text) { return netaddr::ParsePrefix(text).value(); }
netaddr::Addr A(std::string_view text) { return netaddr::ParseAddr(text).value(); }

TEST(SelectorSupportsNATFamily, FamiliesOfEachSelectorKind) {
  const IdMap<netaddr::Prefix> internal = {{"lan", P("192.168.10.0/24")}};
  // wg0 carries both families, wgx none, and "lan" repeats an internal network id with an IPv6
  // prefix, so using the wrong map would flip that row.
  const WireGuardSelectorMap wireguard = {
      {"wg0", {P("10.8.0.1/24"), P("fd00::1/64")}}, {"wgx", {}}, {"lan", {P("fd00:1::1/64")}}};
  const IdMap<std::vector<netaddr::Prefix>> aliases = {{"v6hosts", {P("2001:db8::5/128")}},
                                                       {"empty", {}}};
  struct Case {
    std::string_view selector;
    bool ipv6, ipv4;
  };
  // "wgx" and "empty" are known ids with no prefixes and match neither family, while "wan" is
  // unknown and matches both. "ANY" also gives true, but as an unknown word, since "any" is
  // compared exactly.
  const Case cases[] = {
      {"any", true, true},           {"  ", true, true},
      {"lan", false, true},  // the network id shadows the WireGuard interface of that id
      {"wg0", true, true},           {"wgx", false, false},
      {"v6hosts", true, false},      {"empty", false, false},
      {"2001:db8::10", true, false}, {"2001:db8::/48", true, false},
      {"10.0.0.5", false, true},     {"10.0.0.5/8", false, true},
      {"wan", true, true},           {"ANY", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.selector));
    EXPECT_EQ(SelectorSupportsNATFamily(c.selector, "ipv6", internal, wireguard, aliases), c.ipv6);
    EXPECT_EQ(SelectorSupportsNATFamily(c.selector, "ipv4", internal, wireguard, aliases), c.ipv4);
    // The family word is case-sensitive: "IPv6" is not "ipv6" and so must give the IPv4 answer.
    EXPECT_EQ(SelectorSupportsNATFamily(c.selector, "IPv6", internal, wireguard, aliases), c.ipv4);
  }
}

TEST(PrefixCoverage, PeerAddressRules) {
  const std::vector<netaddr::Prefix> tunnel = {P("10.8.0.1/24")};
  EXPECT_TRUE(PrefixCoveredByAny(P("10.8.0.7/32"), tunnel));
  EXPECT_TRUE(PrefixCoveredByAny(P("10.8.0.128/25"), tunnel));
  // The /23 begins at the tunnel's network address but is wider than the tunnel, so it is not
  // covered.
  EXPECT_FALSE(PrefixCoveredByAny(P("10.8.0.0/23"), tunnel));
  EXPECT_FALSE(PrefixCoveredByAny(P("fd00::7/128"), tunnel));
  EXPECT_FALSE(PrefixCoveredByAny(P("10.8.0.7/32"), {}));
  EXPECT_FALSE(PrefixCoveredByAny(netaddr::Prefix{}, tunnel));

  EXPECT_TRUE(PrefixContainsAnyInterfaceAddress(P("10.8.0.0/24"), tunnel));
  EXPECT_TRUE(PrefixContainsAnyInterfaceAddress(P("10.8.0.1/32"), tunnel));
  EXPECT_FALSE(PrefixContainsAnyInterfaceAddress(P("10.8.0.2/32"), tunnel));
  // This half of the tunnel network runs from .128 to .255 and misses the interface address .1.
  EXPECT_FALSE(PrefixContainsAnyInterfaceAddress(P("10.8.0.128/25"), tunnel));

  EXPECT_TRUE(IPv4HostPrefixBoundaryInAny(P("10.8.0.0/32"), tunnel));
  EXPECT_TRUE(IPv4HostPrefixBoundaryInAny(P("10.8.0.255/32"), tunnel));
  EXPECT_FALSE(IPv4HostPrefixBoundaryInAny(P("10.8.0.5/32"), tunnel));
  // A /31 is not a single host; in the next line the host is one, but a /31 entry has no boundary
  // addresses.
  EXPECT_FALSE(IPv4HostPrefixBoundaryInAny(P("10.8.0.0/31"), tunnel));
  EXPECT_FALSE(IPv4HostPrefixBoundaryInAny(P("10.8.0.0/32"), {P("10.8.0.1/31")}));
  EXPECT_FALSE(IPv4HostPrefixBoundaryInAny(P("fd00::/128"), {P("fd00::1/64")}));

  EXPECT_TRUE(AddrCoveredByAny(A("10.8.0.200"), tunnel));
  EXPECT_FALSE(AddrCoveredByAny(A("10.8.1.1"), tunnel));
  // A mapped address is not matched against IPv4 entries, even though its IPv4 part lies in the
  // tunnel.
  EXPECT_FALSE(AddrCoveredByAny(A("::ffff:10.8.0.200"), tunnel));
}

TEST(PortForwardTargetRouted, InternalNetworksThenPeers) {
  const IdMap<netaddr::Prefix> internal = {{"lan", P("192.168.10.0/24")}};
  const std::vector<netaddr::Prefix> peers = {P("10.9.0.7/32"), P("10.10.0.0/16")};
  EXPECT_TRUE(PortForwardTargetRouted(A("192.168.10.20"), internal, peers));
  EXPECT_TRUE(PortForwardTargetRouted(A("10.9.0.7"), internal, peers));
  EXPECT_TRUE(PortForwardTargetRouted(A("10.10.200.1"), internal, peers));
  EXPECT_FALSE(PortForwardTargetRouted(A("10.9.0.8"), internal, peers));
  EXPECT_FALSE(PortForwardTargetRouted(A("2001:db8::5"), internal, peers));
  EXPECT_FALSE(PortForwardTargetRouted(A("192.168.10.20"), {}, {}));
}

}  // namespace
}  // namespace corvane::validate
