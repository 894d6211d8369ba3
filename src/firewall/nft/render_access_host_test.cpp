// Router access, profile policies and the mesh gateway with the rendered table loaded in a
// router namespace of the test's own, and traffic from namespaces around it. Every
// address is in a documentation range and lives only inside these namespaces.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/config.h"
#include "config/default.h"
#include "firewall/nft/host_fixtures.h"
#include "firewall/nft/test_fixtures.h"
#include "testing/netns.h"

namespace corvane::nft {
namespace {

using std::chrono::milliseconds;
using corvane::testing::ConnectTcp;
using corvane::testing::Netns;
using corvane::testing::TcpListener;
using corvane::testing::UdpListener;

using testing::kAnswer;
using testing::kSilence;

void ExpectTimeout(const base::Status& status, const std::string& want) {
  ASSERT_FALSE(status) << want;
  EXPECT_EQ(status.error().Text(), want);
}

// LAN 198.51.100.0/24 on eth1, the guest network 192.0.2.0/24 on eth2 with profile
// "guest", the WAN 203.0.113.0/24 on eth0; the management API on every address, port 8443.
TEST(RenderAccessHost, ProfilesAndTheManagementAPI) {
  CORVANE_SKIP_WITHOUT_NETNS();
  corvane::testing::NetnsLab lab;
  auto router = lab.Add("router");
  ASSERT_TRUE(router) << router.error().Text();
  auto lan = lab.Add("lan");
  ASSERT_TRUE(lan) << lan.error().Text();
  auto guest = lab.Add("guest");
  ASSERT_TRUE(guest) << guest.error().Text();
  auto wan = lab.Add("wan");
  ASSERT_TRUE(wan) << wan.error().Text();
  for (auto status : {lab.Link(**lan, "eth0", **router, "eth1"),
                      lab.Link(**guest, "eth0", **router, "eth2"),
                      lab.Link(**router, "eth0", **wan, "eth0"),
                      (*router)->AddAddress("eth1", "198.51.100.1/24"),
                      (*router)->AddAddress("eth2", "192.0.2.1/24"),
                      (*router)->AddAddress("eth0", "203.0.113.1/24"),
                      (*router)->SetSysctl("net.ipv4.ip_forward", "1"),
                      (*lan)->AddAddress("eth0", "198.51.100.2/24"),
                      (*lan)->AddRoute("default", "198.51.100.1"),
                      (*guest)->AddAddress("eth0", "192.0.2.2/24"),
                      (*guest)->AddRoute("default", "192.0.2.1"),
                      (*wan)->AddAddress("eth0", "203.0.113.2/24"),
                      (*wan)->AddRoute("192.0.2.0/24", "203.0.113.1")}) {
    ASSERT_TRUE(status) << status.error().Text();
  }

  config::Config cfg = config::Default();
  cfg.networks = {testing::Network("lan", "eth1", "lan", "198.51.100.1/24", "198.51.100.0/24"),
                  testing::Network("guest", "eth2", "opt", "192.0.2.1/24", "192.0.2.0/24"),
                  testing::Network("wan", "eth0", "wan", "203.0.113.1/24", "203.0.113.0/24")};
  cfg.networks[1].profile = "guest";
  cfg.system.management_listen = "0.0.0.0:8443";
  ASSERT_NO_FATAL_FAILURE(testing::LoadRuleset(**router, cfg));

  auto api = TcpListener::Open(**router, "0.0.0.0", 8443);
  ASSERT_TRUE(api) << api.error().Text();
  auto dns = UdpListener::Open(**router, "0.0.0.0", 53);
  ASSERT_TRUE(dns) << dns.error().Text();
  auto on_wan = TcpListener::Open(**wan, "203.0.113.2", 8080);
  ASSERT_TRUE(on_wan) << on_wan.error().Text();
  auto on_lan = TcpListener::Open(**lan, "198.51.100.2", 8080);
  ASSERT_TRUE(on_lan) << on_lan.error().Text();

  // The management API: from the LAN, not from the WAN side, not from the guest network.
  auto from_lan = ConnectTcp(**lan, "198.51.100.1", 8443, kAnswer);
  EXPECT_TRUE(from_lan) << from_lan.error().Text();
  ExpectTimeout(ConnectTcp(**wan, "203.0.113.1", 8443, kSilence),
                "connect 203.0.113.1 port 8443: timed out");
  ExpectTimeout(ConnectTcp(**guest, "192.0.2.1", 8443, kSilence),
                "connect 192.0.2.1 port 8443: timed out");

  // Limited router access admits DNS over UDP from the guest network.
  ASSERT_TRUE(corvane::testing::SendUdp(**guest, "192.0.2.1", 53, "query"));
  auto sender = dns->ReceivePeer(kAnswer);
  ASSERT_TRUE(sender) << sender.error().Text();
  EXPECT_EQ(*sender, "192.0.2.2");

  // The guest network reaches the WAN side but not the LAN.
  auto to_wan = ConnectTcp(**guest, "203.0.113.2", 8080, kAnswer);
  EXPECT_TRUE(to_wan) << to_wan.error().Text();
  auto wan_peer = on_wan->AcceptPeer(kAnswer);
  ASSERT_TRUE(wan_peer) << wan_peer.error().Text();
  EXPECT_EQ(*wan_peer, "192.0.2.2");
  ExpectTimeout(ConnectTcp(**guest, "198.51.100.2", 8080, kSilence),
                "connect 198.51.100.2 port 8080: timed out");

  // An explicit management list opens the API to the guest network ...
  cfg.system.management.networks = {"guest"};
  ASSERT_NO_FATAL_FAILURE(testing::LoadRuleset(**router, cfg));
  auto explicit_guest = ConnectTcp(**guest, "192.0.2.1", 8443, kAnswer);
  EXPECT_TRUE(explicit_guest) << explicit_guest.error().Text();

  // ... and a loopback listen address opens nothing, whatever the list says.
  cfg.system.management_listen = "127.0.0.1:8443";
  ASSERT_NO_FATAL_FAILURE(testing::LoadRuleset(**router, cfg));
  ExpectTimeout(ConnectTcp(**guest, "192.0.2.1", 8443, kSilence),
                "connect 192.0.2.1 port 8443: timed out");
}

// A mesh host (192.0.2.2) behind mesh0 reaches the resource 198.51.100.20:445 on the LAN and
// nothing else there.
TEST(RenderAccessHost, MeshGatewayAllowsItsResourcesOnly) {
  CORVANE_SKIP_WITHOUT_NETNS();
  corvane::testing::NetnsLab lab;
  auto router = lab.Add("router");
  ASSERT_TRUE(router) << router.error().Text();
  auto lan = lab.Add("lan");
  ASSERT_TRUE(lan) << lan.error().Text();
  auto mesh = lab.Add("mesh");
  ASSERT_TRUE(mesh) << mesh.error().Text();
  for (auto status : {lab.Link(**lan, "eth0", **router, "eth1"),
                      lab.Link(**mesh, "eth0", **router, "mesh0"),
                      (*router)->AddAddress("eth1", "198.51.100.1/24"),
                      (*router)->AddAddress("mesh0", "192.0.2.1/24"),
                      (*router)->SetSysctl("net.ipv4.ip_forward", "1"),
                      (*lan)->AddAddress("eth0", "198.51.100.20/24"),
                      (*lan)->AddRoute("default", "198.51.100.1"),
                      (*mesh)->AddAddress("eth0", "192.0.2.2/24"),
                      (*mesh)->AddAddress("eth0", "192.0.2.3/24"),
                      (*mesh)->AddRoute("198.51.100.0/24", "192.0.2.1")}) {
    ASSERT_TRUE(status) << status.error().Text();
  }

  config::Config cfg = config::Default();
  cfg.networks[0].interface.address = "198.51.100.1/24";
  cfg.networks[0].cidr = "198.51.100.0/24";
  testing::MeshGatewayToNas(cfg, "198.51.100.20", {"192.0.2.2/32"});
  ASSERT_NO_FATAL_FAILURE(testing::LoadRuleset(**router, cfg));

  auto share = TcpListener::Open(**lan, "198.51.100.20", 445);
  ASSERT_TRUE(share) << share.error().Text();
  auto other = TcpListener::Open(**lan, "198.51.100.20", 8080);
  ASSERT_TRUE(other) << other.error().Text();

  auto allowed = ConnectTcp(**mesh, "198.51.100.20", 445, kAnswer);
  EXPECT_TRUE(allowed) << allowed.error().Text();
  auto peer = share->AcceptPeer(kAnswer);
  ASSERT_TRUE(peer) << peer.error().Text();
  EXPECT_EQ(*peer, "192.0.2.2");
  ExpectTimeout(ConnectTcp(**mesh, "198.51.100.20", 8080, kSilence),
                "connect 198.51.100.20 port 8080: timed out");

  // The same port from a mesh address that is not an allowed source.
  ASSERT_TRUE((*mesh)->Ip({"route", "replace", "198.51.100.0/24", "via", "192.0.2.1", "src",
                           "192.0.2.3"}));
  ExpectTimeout(ConnectTcp(**mesh, "198.51.100.20", 445, kSilence),
                "connect 198.51.100.20 port 445: timed out");
}

}  // namespace
}  // namespace corvane::nft
