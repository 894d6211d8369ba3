/*
 * Builds small configs by hand and compares each lookup structure with a literal expected value.
 * The helpers at the top set just the fields these builders depend on, so a case reads as a list
 * of interfaces and peers, mixed with entries that must drop out.
 */
#include "router/validate/vpn/wireguard_maps.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::validate {
namespace {

using Prefixes = std::vector<netaddr::Prefix>;

// A malformed expected prefix is recorded as a failure with its text and the default prefix
// returned, so the test runs on instead of reading an empty optional.
netaddr::Prefix P(std::string_view text) {
  auto prefix = netaddr::ParsePrefix(text);
  EXPECT_TRUE(prefix.has_value()) << text;
  return prefix.value_or(netaddr::Prefix{});
}

config::WireGuardInterface Interface(std::string id, bool enabled,
                                     std::vector<std::string> addresses = {},
                                     int64_t listen_port = 0) {
  config::WireGuardInterface wg;
  wg.id = std::move(id);
  wg.enabled = enabled;
  wg.addresses = std::move(addresses);
  wg.listen_port = listen_port;
  return wg;
}

config::WireGuardPeer Peer(bool enabled, std::vector<std::string> allowed_ips) {
  config::WireGuardPeer peer;
  peer.enabled = enabled;
  peer.allowed_ips = std::move(allowed_ips);
  return peer;
}

config::Config WithInterfaces(std::vector<config::WireGuardInterface> interfaces) {
  config::Config cfg;
  cfg.vpn.wireguard.interfaces = std::move(interfaces);
  return cfg;
}

TEST(EnabledWireGuardSelectorPrefixes, EnabledInterfacesWithIds) {
  auto got = EnabledWireGuardSelectorPrefixes(WithInterfaces({
      Interface("wg0", true, {"10.8.0.1/24", "fd00::1/64"}),
      Interface("wg1", true, {"10.9.0.1", "not-an-address"}),
      Interface("wg2", false, {"10.10.0.1/24"}),
      Interface("", true, {"10.11.0.1/24"}),
      Interface("wg0", true, {"10.12.0.1/24"}),
  }));
  EXPECT_EQ(got, (WireGuardSelectorMap{
                     {"wg0", {P("10.8.0.1/24"), P("fd00::1/64"), P("10.12.0.1/24")}},
                     {"wg1", {}},
                 }));
}

TEST(EnabledWireGuardListenPorts, LaterInterfaceWinsValidPortsOnly) {
  auto got = EnabledWireGuardListenPorts(WithInterfaces({
      Interface("wg0", true, {}, 51820),
      Interface("wg1", true, {}, 51820),
      Interface("wg2", true, {}, 0),
      Interface("wg3", true, {}, 70000),
      Interface("wg4", false, {}, 51821),
      Interface("", true, {}, 65535),
  }));
  // Port 51820 ends with wg1, the later of two claimants; 0 and 70000 fall outside the range, and
  // 65535 is kept although its interface has no id.
  EXPECT_EQ(got, (WireGuardListenPortMap{{51820, "wg1"}, {65535, ""}}));
}

TEST(CollectWireGuardForwardPrefixes, EnabledPeersOfEnabledInterfaces) {
  auto wg0 = Interface("wg0", true);
  wg0.peers = {Peer(true, {"10.9.0.7", "192.168.50.0/24", "0.0.0.0/0", "10.10.0.5/16"}),
               Peer(false, {"10.20.0.0/24"}),
               Peer(true, {"fe80::1%wg0", "::/0", "peer.example", "2001:db8:1::/48"})};
  auto wg1 = Interface("wg1", false);
  wg1.peers = {Peer(true, {"10.30.0.0/24"})};
  EXPECT_EQ(CollectWireGuardForwardPrefixes(WithInterfaces({wg0, wg1})),
            (Prefixes{P("10.9.0.7/32"), P("192.168.50.0/24"), P("10.10.0.0/16"), P("fe80::1/128"),
                      P("2001:db8:1::/48")}));
  EXPECT_TRUE(CollectWireGuardForwardPrefixes(config::Config{}).empty());
}

}  // namespace
}  // namespace corvane::validate
