// Mesh site-gateway resource accepts and the fail-closed drop, as exact lines.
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

// Ends in a blank while kNas begins with one, so the family, address and port matches placed
// between them carry no outer blanks. A missing or doubled blank would fail each comparison that
// expects an accept line.
const std::string kHead = R"(iifname "mesh0" oifname "eth1" )";
const std::string kNas = R"( counter accept comment "mesh-gateway resource nas")";
// Has no oifname, so it catches whatever comes in from mesh0 no matter where it would leave. That
// is why the expected lists below place it after the resource accepts: in front of them it would
// take their packets.
const std::string kFailClosed = R"(iifname "mesh0" counter drop comment "mesh-gateway fail-closed gw-1")";

// The gateway on mesh0 (gw-1) with the resource nas on lan (eth1, 192.168.10.0/24).
config::Config MeshExample() {
  config::Config c = config::Default();
  c.networks[0].cidr = "192.168.10.0/24";
  // The lease l-cam resolves to 192.168.10.31. The lease l-bad holds no address, and a binding to
  // it must add no line.
  c.networks[0].dhcp.static_leases = {{"l-cam", "aa:bb:cc:dd:ee:01", "192.168.10.31", ""},
                                      {"l-bad", "aa:bb:cc:dd:ee:02", "not-an-ip", ""}};
  testing::MeshGatewayToNas(c, "192.168.10.20", {"100.64.0.0/10"});
  config::DeviceIdentity cam;
  cam.id = "cam";
  cam.confirmed = true;
  cam.policy_eligible = true;
  cam.bindings = {{"ipv4", "192.168.10.30", "", "trusted"},
                  {"ipv6", "192.168.10.30", "lan", "trusted"},
                  {"ipv4", "192.168.10.32", "iot", "trusted"},
                  {"ipv4", "192.168.10.33", "lan", "observed"},
                  {"mac", "aa:bb:cc:dd:ee:01", "lan", "trusted"},
                  {"static_lease", "l-cam", "lan", "trusted"},
                  {"static_lease", "l-bad", "lan", "trusted"}};
  // Copied with its bindings, so the confirmed flag is what separates ghost from cam, and a
  // missing target for ghost can be put down to that flag.
  config::DeviceIdentity unconfirmed = cam;
  unconfirmed.id = "ghost";
  unconfirmed.confirmed = false;
  c.devices = {cam, unconfirmed};
  return c;
}

Lines MeshLines(const config::Config& c) {
  // A failed render is recorded with EXPECT, because gtest's ASSERT macros need a void function.
  // The empty list returned then equals the expectation of the "not even the drop" cases, but the
  // recorded failure still fails the test.
  auto r = Render(c);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? LinesWith(ChainLines(r->text, "forward"), "mesh-gateway ") : Lines{};
}

TEST(RenderMeshGateway, WorkedExampleAndPlacement) {
  EXPECT_EQ(MeshLines(MeshExample()),
            (Lines{kHead + "ip saddr 100.64.0.0/10 ip daddr 192.168.10.20 tcp dport 445" + kNas,
                   kFailClosed}));
  // Without the DNS custody drops, which stand before the established accept too.
  config::Config c = MeshExample();
  c.dns.privacy.leak_protection = false;
  auto r = Render(c);
  ASSERT_TRUE(r);
  Lines forward = ChainLines(r->text, "forward");
  // Guards the indexing below; a shorter chain would otherwise be read past its end.
  ASSERT_GE(forward.size(), 4U);
  // Replies of known connections are accepted at index 1 and so leave the chain before the drop at
  // index 3 can see them.
  EXPECT_EQ(forward[1], R"(ct state { established, related } counter accept comment "allow established forwarded traffic")");
  EXPECT_EQ(forward[3], kFailClosed);
}

TEST(RenderMeshGateway, EdgeCases) {
  using Resource = config::MeshGatewayLANResource;
  struct Case {
    std::string name;
    void (*edit)(config::Config&, Resource&);
    Lines want;
  };
  const std::vector<Case> cases = {
      {"gateway disabled: not even the drop",
       [](config::Config& c, Resource&) { c.mesh.site_gateway.enabled = false; }, {}},
      {"no mesh interface: not even the drop",
       [](config::Config& c, Resource&) { c.mesh.site_gateway.mesh_interface = ""; }, {}},
      {"emergency switch: only the drop",
       [](config::Config& c, Resource&) { c.mesh.site_gateway.emergency_disabled = true; }, {kFailClosed}},
      {"disabled resource", [](config::Config&, Resource& r) { r.enabled = false; }, {kFailClosed}},
      {"resource on the mesh interface itself",
       [](config::Config& c, Resource&) { c.networks[0].interface.name = "mesh0"; }, {kFailClosed}},
      {"unknown network", [](config::Config&, Resource& r) { r.network_id = "nowhere"; }, {kFailClosed}},
      {"host as a /32 prefix",
       [](config::Config&, Resource& r) { r.host = "192.168.10.20/32"; },
       {kHead + "ip saddr 100.64.0.0/10 ip daddr 192.168.10.20 tcp dport 445" + kNas, kFailClosed}},
      {"host as a /24 prefix falls back to the device identity",
       [](config::Config&, Resource& r) {
         // A /24 names no single host, so the targets come from the device: .30 and .31, one
         // accept each, in that order. The /32 case above does count as a host.
         r.host = "192.168.10.0/24";
         r.device_id = "cam";
       },
       {kHead + "ip saddr 100.64.0.0/10 ip daddr 192.168.10.30 tcp dport 445" + kNas,
        kHead + "ip saddr 100.64.0.0/10 ip daddr 192.168.10.31 tcp dport 445" + kNas, kFailClosed}},
      {"a device that is not confirmed gives no target",
       [](config::Config&, Resource& r) {
         // Emptied so that the device is the sole possible source of a target.
         r.host = "";
         r.device_id = "ghost";
       },
       {kFailClosed}},
      {"a target outside the network",
       [](config::Config&, Resource& r) { r.host = "10.20.0.5"; }, {kFailClosed}},
      {"tcp_udp: tcp then udp per source",
       [](config::Config&, Resource& r) {
         // One source, one target and two protocols make two lines, tcp before udp.
         r.protocol = "tcp_udp";
         r.ports = {"53"};
       },
       {kHead + "ip saddr 100.64.0.0/10 ip daddr 192.168.10.20 tcp dport 53" + kNas,
        kHead + "ip saddr 100.64.0.0/10 ip daddr 192.168.10.20 udp dport 53" + kNas, kFailClosed}},
      {"ports as a set, a range without blanks",
       [](config::Config&, Resource& r) { r.ports = {"445", " 8000 - 8010 "}; },
       {kHead + "ip saddr 100.64.0.0/10 ip daddr 192.168.10.20 tcp dport { 445, 8000-8010 }" + kNas,
        kFailClosed}},
      {"tcp without ports", [](config::Config&, Resource& r) { r.ports.clear(); }, {kFailClosed}},
      {"an IPv6 target with only IPv4 sources",
       [](config::Config& c, Resource& r) {
         c.networks[0].cidr = "2001:db8:10::/64";
         r.host = "2001:db8:10::20";
       },
       {kFailClosed}},
      {"icmp towards an IPv6 target",
       [](config::Config& c, Resource& r) {
         c.networks[0].cidr = "2001:db8:10::/64";
         r.host = "2001:db8:10::20";
         r.protocol = "icmp";
         r.ports.clear();
         // Source and target are both IPv6 here, which leaves the IPv4 protocol icmp as the only
         // mismatch.
         r.mesh_source_cidrs = {"fd00:64::/48"};
       },
       {kFailClosed}},
      {"icmpv6 towards an IPv6 target",
       [](config::Config& c, Resource& r) {
         c.networks[0].cidr = "2001:db8:10::/64";
         // Written in capitals on purpose; the expected line has the address in lower case.
         r.host = "2001:DB8:10::20";
         r.protocol = "icmpv6";
         r.ports.clear();
         // The IPv4 source cannot share a line with an IPv6 target and is left out, while its
         // neighbour still gets its accept.
         r.mesh_source_cidrs = {"fd00:64::/48", "100.64.0.0/10"};
       },
       {kHead + "ip6 saddr fd00:64::/48 ip6 daddr 2001:db8:10::20 ip6 nexthdr icmpv6" + kNas,
        kFailClosed}},
      {"sources cleared and deduplicated",
       [](config::Config&, Resource& r) {
         r.mesh_source_cidrs = {"10.1.2.3/8", " 10.0.0.0/8", "100.64.0.9", "garbage", ""};
       },
       {kHead + "ip saddr 10.0.0.0/8 ip daddr 192.168.10.20 tcp dport 445" + kNas,
        kHead + "ip saddr 100.64.0.9 ip daddr 192.168.10.20 tcp dport 445" + kNas, kFailClosed}},
      {"no usable source", [](config::Config&, Resource& r) { r.mesh_source_cidrs = {"x"}; }, {kFailClosed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no edit leaks into the next one. The resource handed to the
    // edit is a reference into this same object.
    config::Config cfg = MeshExample();
    c.edit(cfg, cfg.mesh.site_gateway.policy.resources[0]);
    EXPECT_EQ(MeshLines(cfg), c.want);
  }
}

}  // namespace
}  // namespace corvane::nft
