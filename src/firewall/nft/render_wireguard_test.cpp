// WireGuard handshake allows and per-peer forward and return lines, as exact lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/default.h"
#include "firewall/nft/render.h"
#include "firewall/nft/test_fixtures.h"

namespace corvane::nft {
namespace {

using Lines = std::vector<std::string>;
using testing::ChainLines;
using testing::LinesWith;

// Enabled from the start, so that a peer yields lines unless a test switches something off or
// empties a list.
config::WireGuardPeer Peer(std::string id, std::vector<std::string> ips,
                           std::vector<std::string> networks) {
  config::WireGuardPeer p;
  p.id = std::move(id);
  p.enabled = true;
  p.allowed_ips = std::move(ips);
  p.allowed_networks = std::move(networks);
  return p;
}

// The tunnel address is the same for each interface made here; a test that needs a second tunnel
// network has to replace it, as the "site" interface does.
config::WireGuardInterface Interface(std::string id, std::string name, int64_t port) {
  config::WireGuardInterface wg;
  wg.id = std::move(id);
  wg.enabled = true;
  wg.name = std::move(name);
  wg.listen_port = port;
  wg.addresses = {"10.8.0.1/24"};
  return wg;
}

// wan (eth0), lan (eth1, 192.168.10.0/24), road (wg0, port 51820) with the peer laptop.
config::Config WireGuardExample() {
  config::Config c = config::Default();
  auto road = Interface("road", "wg0", 51820);
  // The two entries take different paths: "lan" resolves to a network with an out interface and
  // brings a return line, while "any" names no interface and gives one line without a destination.
  road.peers = {Peer("laptop", {"10.8.0.2/32"}, {"lan", "any"})};
  c.vpn.wireguard.interfaces = {road};
  return c;
}

using testing::Chains;

// A failed render returns empty chains so that the calling test can go on. A case that expects no
// lines cannot hide such a failure, because the EXPECT_TRUE has already marked the test as failed.
Chains WireGuardLines(const config::Config& c) {
  auto r = Render(c);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  if (!r) return {};
  // The opening quote ties the forward search to the start of a comment, whereas the input search
  // takes the word anywhere in the line.
  return {LinesWith(ChainLines(r->text, "input"), "WireGuard"),
          LinesWith(ChainLines(r->text, "forward"), "\"wireguard peer ")};
}

// The comment is built from the ids "road" and "laptop", not from the interface name wg0 that the
// matches use.
const std::string kLaptop = R"( counter accept comment "wireguard peer road/laptop")";

TEST(RenderWireGuard, WorkedExample) {
  Chains got = WireGuardLines(WireGuardExample());
  EXPECT_EQ(got.input,
            Lines{R"(iifname "eth0" udp dport 51820 counter accept comment "allow WireGuard handshakes")"});
  // Lines come per allowed IP and then per network. For "lan" the return line swaps the interfaces
  // and turns source and destination around; "any" adds the third line, which has no return.
  EXPECT_EQ(got.forward,
            (Lines{R"(iifname "wg0" ip saddr 10.8.0.2/32 oifname "eth1" ip daddr 192.168.10.0/24)" + kLaptop,
                   R"(iifname "eth1" oifname "wg0" ip saddr 192.168.10.0/24 ip daddr 10.8.0.2/32)" + kLaptop,
                   R"(iifname "wg0" ip saddr 10.8.0.2/32)" + kLaptop}));
}

// Each case replaces the peer's allowed IPs and networks. The renderer pairs each IP with each
// network and drops pairs of different families: two IPs and two networks make four pairs, of
// which the mixed case keeps two.
TEST(RenderWireGuard, DestinationsAndPairs) {
  struct Case {
    std::string name;
    std::vector<std::string> ips;
    std::vector<std::string> networks;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"a WAN network: out interface, no return", {"10.8.0.2/32"}, {"wan"},
       {R"(iifname "wg0" ip saddr 10.8.0.2/32 oifname "eth0")" + kLaptop}},
      {"pairs ordered by allowed IP first", {"10.8.0.2/32", "10.8.0.3"}, {"203.0.113.0/24", "::/0"},
       {R"(iifname "wg0" ip saddr 10.8.0.2/32 ip daddr 203.0.113.0/24)" + kLaptop,
        R"(iifname "wg0" ip saddr 10.8.0.2/32)" + kLaptop,
        R"(iifname "wg0" ip saddr 10.8.0.3 ip daddr 203.0.113.0/24)" + kLaptop,
        R"(iifname "wg0" ip saddr 10.8.0.3)" + kLaptop}},
      {"an IPv4-only alias", {"10.8.0.2/32"}, {"v4"},
       {R"(iifname "wg0" ip saddr 10.8.0.2/32 ip daddr @addr_alias_v4_v4)" + kLaptop}},
      {"an alias of both families, or nothing known: no line", {"10.8.0.2/32"}, {"both", "nowhere"}, {}},
      {"another WireGuard interface: forward and return", {"10.8.0.2/32"}, {"site"},
       {R"(iifname "wg0" ip saddr 10.8.0.2/32 oifname "wg1" ip daddr 10.9.0.0/24)" + kLaptop,
        R"(iifname "wg1" oifname "wg0" ip saddr 10.9.0.0/24 ip daddr 10.8.0.2/32)" + kLaptop}},
      {"the all-addresses source matches every source", {"0.0.0.0/0"}, {"203.0.113.0/24"},
       {R"(iifname "wg0" ip daddr 203.0.113.0/24)" + kLaptop}},
      // nft would refuse the whole table for a line matching both families.
      {"pairs of two families yield no line", {"10.8.0.2/32", "fd00:8::2/128"},
       {"2001:db8:20::/48", "198.51.100.0/24"},
       {R"(iifname "wg0" ip saddr 10.8.0.2/32 ip daddr 198.51.100.0/24)" + kLaptop,
        R"(iifname "wg0" ip6 saddr fd00:8::2/128 ip6 daddr 2001:db8:20::/48)" + kLaptop}},
      // Such an entry must not turn into a line for every source of the tunnel.
      {"an allowed IP that matches nothing yields no line", {"not-an-address", "both"}, {"lan"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = WireGuardExample();
    // "v4" has addresses of one family and so one match. "both" would need one match per family,
    // and a selector without exactly one match counts as none, so it gives no line as source or as
    // destination.
    cfg.firewall.aliases.addresses = {testing::Alias("v4", {"198.51.100.0/24"}),
                                      testing::Alias("both", {"198.51.100.1", "2001:db8::1"})};
    auto site = Interface("site", "wg1", 51821);
    site.addresses = {"10.9.0.1/24"};
    // Appended after "road", so index 0 below still means the interface whose peer is under test.
    cfg.vpn.wireguard.interfaces.push_back(site);
    cfg.vpn.wireguard.interfaces[0].peers = {Peer("laptop", c.ips, c.networks)};
    EXPECT_EQ(WireGuardLines(cfg).forward, c.want);
  }
}

// Each edit breaks one condition that the forward lines depend on, in a configuration that
// otherwise yields three lines, so an empty result can be put down to that edit.
TEST(RenderWireGuard, PeersAndInterfacesThatYieldNothing) {
  struct Case {
    std::string name;
    void (*edit)(config::Config&);
  };
  const std::vector<Case> cases = {
      {"disabled peer", [](config::Config& c) { c.vpn.wireguard.interfaces[0].peers[0].enabled = false; }},
      {"no allowed IPs", [](config::Config& c) { c.vpn.wireguard.interfaces[0].peers[0].allowed_ips.clear(); }},
      {"no allowed networks",
       [](config::Config& c) { c.vpn.wireguard.interfaces[0].peers[0].allowed_networks.clear(); }},
      {"disabled interface", [](config::Config& c) { c.vpn.wireguard.interfaces[0].enabled = false; }},
      {"unnamed interface", [](config::Config& c) { c.vpn.wireguard.interfaces[0].name = ""; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = WireGuardExample();
    c.edit(cfg);
    EXPECT_TRUE(WireGuardLines(cfg).forward.empty());
  }
}

// The set keeps the order of the interfaces and is not sorted. A port that occurs twice is written
// once, and with a single port the braces are left out.
TEST(RenderWireGuard, HandshakePorts) {
  struct Case {
    std::string name;
    std::vector<int64_t> ports;  // one interface each; a negative port is a disabled one
    bool wan;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"two ports in interface order", {51821, 51820}, true,
       {R"(iifname "eth0" udp dport { 51821, 51820 } counter accept comment "allow WireGuard handshakes")"}},
      {"a repeated port once", {51820, 51820}, true,
       {R"(iifname "eth0" udp dport 51820 counter accept comment "allow WireGuard handshakes")"}},
      {"a disabled interface's port is not listed", {51820, -51821}, true,
       {R"(iifname "eth0" udp dport 51820 counter accept comment "allow WireGuard handshakes")"}},
      {"no port", {0}, true, {}},
      {"no WAN network", {51820}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = config::Default();
    // Takes the WAN network off the end of the list; without a WAN interface there is nothing to
    // match handshakes on.
    if (!c.wan) cfg.networks.pop_back();
    for (size_t i = 0; i < c.ports.size(); ++i) {
      auto wg = Interface("wg" + std::to_string(i), "wg" + std::to_string(i), c.ports[i] < 0 ? -c.ports[i] : c.ports[i]);
      // The sign only marks the interface as disabled: -51821 becomes port 51821 on a disabled
      // one. Zero counts as enabled, so that case is skipped for its port and not for the flag.
      wg.enabled = c.ports[i] >= 0;
      cfg.vpn.wireguard.interfaces.push_back(wg);
    }
    EXPECT_EQ(WireGuardLines(cfg).input, c.want);
  }
}

TEST(RenderWireGuard, LongPeerCommentsAreCutToNftsLimit) {
  config::Config cfg = WireGuardExample();
  // The lengths are chosen to pass the limit: 15 characters of "wireguard peer ", 60 of interface
  // id, a slash and 64 of peer id make 140.
  const std::string interface_id(60, 'i');
  const std::string peer_id(64, 'p');
  cfg.vpn.wireguard.interfaces[0].id = interface_id;
  cfg.vpn.wireguard.interfaces[0].peers[0].id = peer_id;
  Lines forward = WireGuardLines(cfg).forward;
  // Guards the index below, and shows that long ids shorten the comment without costing a line.
  ASSERT_EQ(forward.size(), 3U);
  const std::string full = "wireguard peer " + interface_id + "/" + peer_id;
  // The third line is the one for "any", the shortest to write out. Of the 140 characters 128
  // remain, so 52 of the 64 'p' are left; the quotes do not count towards the limit.
  EXPECT_EQ(forward[2], R"(iifname "wg0" ip saddr 10.8.0.2/32 counter accept comment ")" +
                            full.substr(0, 128) + "\"");
}

}  // namespace
}  // namespace corvane::nft
