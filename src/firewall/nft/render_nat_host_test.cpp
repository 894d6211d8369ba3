// Port forwards with reflection, one-to-one NAT, NPTv6, DNS custody and QoS marks with the
// rendered table loaded in a router namespace of the test's own, and traffic from
// namespaces around it. Every address is in a documentation or private test range and
// lives only inside these namespaces.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>

#include "config/config.h"
#include "config/default.h"
#include "firewall/nft/counters.h"
#include "firewall/nft/host_fixtures.h"
#include "firewall/nft/test_fixtures.h"
#include "testing/netns.h"

namespace corvane::nft {
namespace {

using corvane::testing::ConnectTcp;
using corvane::testing::Netns;
using corvane::testing::NetnsLab;
using corvane::testing::TcpListener;
using corvane::testing::UdpListener;
using std::chrono::milliseconds;

using testing::kAnswer;
using testing::kSilence;

void ExpectAll(std::initializer_list<base::Status> steps) {
  for (const auto& status : steps) ASSERT_TRUE(status) << status.error().Text();
}

// Connects from `client` to `address`:`port` and expects `listener` to accept the connection
// from `peer`.
void ExpectConnection(const Netns& client, const std::string& address, uint16_t port,
                      const TcpListener& listener, const std::string& peer) {
  auto connected = ConnectTcp(client, address, port, kAnswer);
  ASSERT_TRUE(connected) << connected.error().Text();
  auto accepted = listener.AcceptPeer(kAnswer);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(*accepted, peer);
}

// LAN 198.51.100.0/24 on `lan_device`, WAN 203.0.113.0/24 on eth0 with the router's static
// address 203.0.113.1.
config::Config RouterConfig(std::string lan_device) {
  config::Config cfg = config::Default();
  cfg.networks = {
      testing::Network("lan", std::move(lan_device), "lan", "198.51.100.1/24", "198.51.100.0/24"),
      testing::Network("wan", "eth0", "wan", "203.0.113.1/24", "203.0.113.0/24")};
  return cfg;
}

// router (eth0 on the WAN side, `lan_device` towards the LAN) and a WAN host 203.0.113.2
// without a route to the LAN.
struct Lab {
  NetnsLab lab;
  Netns* router = nullptr;
  Netns* wan = nullptr;
};

void StartLab(Lab& l) {
  auto router = l.lab.Add("router");
  ASSERT_TRUE(router) << router.error().Text();
  auto wan = l.lab.Add("wan");
  ASSERT_TRUE(wan) << wan.error().Text();
  l.router = *router;
  l.wan = *wan;
  ExpectAll({l.lab.Link(*l.router, "eth0", *l.wan, "eth0"),
             l.router->AddAddress("eth0", "203.0.113.1/24"),
             l.router->SetSysctl("net.ipv4.ip_forward", "1"),
             l.wan->AddAddress("eth0", "203.0.113.2/24")});
}

// A LAN host at `address` behind the router's `device`.
Netns* AddLANHost(Lab& l, std::string_view role, std::string_view device,
                  std::string_view address) {
  auto host = l.lab.Add(role);
  EXPECT_TRUE(host) << host.error().Text();
  if (!host) return nullptr;
  for (const auto& status :
       {l.lab.Link(**host, "eth0", *l.router, device), (*host)->AddAddress("eth0", address),
        (*host)->AddRoute("default", "198.51.100.1")}) {
    EXPECT_TRUE(status) << status.error().Text();
  }
  return *host;
}

TEST(RenderNATHost, PortForwardAndReflection) {
  CORVANE_SKIP_WITHOUT_NETNS();
  Lab l;
  ASSERT_NO_FATAL_FAILURE(StartLab(l));
  // Server and client share one LAN segment: the router's bridge br0.
  ExpectAll({l.router->Ip({"link", "add", "br0", "type", "bridge"})});
  // Where the host has bridge netfilter loaded, a reflected packet would be bridged to the
  // server instead of routed, and its postrouting pass would have no input interface. The
  // router under test routes between its bridge ports; the setting is absent (and nothing
  // to do) without that module.
  (void)l.router->SetSysctl("net.bridge.bridge-nf-call-iptables", "0");
  Netns* server = AddLANHost(l, "server", "eth1", "198.51.100.20/24");
  Netns* client = AddLANHost(l, "client", "eth2", "198.51.100.2/24");
  ASSERT_TRUE(server != nullptr && client != nullptr);
  ExpectAll({l.router->Ip({"link", "set", "eth1", "master", "br0"}),
             l.router->Ip({"link", "set", "eth2", "master", "br0"}),
             l.router->AddAddress("br0", "198.51.100.1/24")});

  config::Config cfg = RouterConfig("br0");
  config::PortForwardRule web;
  web.id = "web";
  web.enabled = true;
  web.wan_interface = "wan";
  web.protocol = "tcp";
  web.external_port = "8080";
  web.internal_target = "198.51.100.20";
  web.internal_port = "80";
  cfg.nat.forwards = {web};
  ASSERT_NO_FATAL_FAILURE(testing::LoadRuleset(*l.router, cfg));
  auto http = TcpListener::Open(*server, "198.51.100.20", 80);
  ASSERT_TRUE(http) << http.error().Text();

  // From the WAN side to the router's static address.
  ASSERT_NO_FATAL_FAILURE(ExpectConnection(*l.wan, "203.0.113.1", 8080, *http, "203.0.113.2"));

  // Without reflection the LAN client reaches the router itself, where nothing listens.
  auto refused = ConnectTcp(*client, "203.0.113.1", 8080, kAnswer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().find("timed out"), std::string::npos) << refused.error().Text();

  // With reflection it reaches the server, which answers through the router.
  cfg.nat.forwards[0].reflection = true;
  ASSERT_NO_FATAL_FAILURE(testing::LoadRuleset(*l.router, cfg));
  ASSERT_NO_FATAL_FAILURE(ExpectConnection(*client, "203.0.113.1", 8080, *http, "198.51.100.1"));
}

TEST(RenderNATHost, OneToOneMapsBothWays) {
  CORVANE_SKIP_WITHOUT_NETNS();
  Lab l;
  ASSERT_NO_FATAL_FAILURE(StartLab(l));
  Netns* host = AddLANHost(l, "camera", "eth1", "198.51.100.30/24");
  ASSERT_NE(host, nullptr);
  ExpectAll({l.router->AddAddress("eth1", "198.51.100.1/24"),
             l.router->AddAddress("eth0", "203.0.113.10/24")});

  config::Config cfg = RouterConfig("eth1");
  config::OneToOneNATRule camera;
  camera.id = "camera";
  camera.enabled = true;
  camera.interface = "wan";
  camera.external_address = "203.0.113.10";
  camera.internal_address = "198.51.100.30";
  cfg.nat.one_to_one = {camera};
  ASSERT_NO_FATAL_FAILURE(testing::LoadRuleset(*l.router, cfg));

  auto inbound = TcpListener::Open(*host, "198.51.100.30", 2222);
  ASSERT_TRUE(inbound) << inbound.error().Text();
  ASSERT_NO_FATAL_FAILURE(ExpectConnection(*l.wan, "203.0.113.10", 2222, *inbound, "203.0.113.2"));

  // Outbound the host leaves with its own external address, not the masquerade address.
  auto outbound = TcpListener::Open(*l.wan, "203.0.113.2", 8080);
  ASSERT_TRUE(outbound) << outbound.error().Text();
  ASSERT_NO_FATAL_FAILURE(ExpectConnection(*host, "203.0.113.2", 8080, *outbound, "203.0.113.10"));
}

TEST(RenderNATHost, NPTv6TranslatesThePrefixBothWays) {
  CORVANE_SKIP_WITHOUT_NETNS();
  NetnsLab lab;
  auto router = lab.Add("router");
  ASSERT_TRUE(router) << router.error().Text();
  auto lan = lab.Add("lan");
  ASSERT_TRUE(lan) << lan.error().Text();
  auto wan = lab.Add("wan");
  ASSERT_TRUE(wan) << wan.error().Text();
  auto address = [](const Netns& ns, std::string prefix) {
    return ns.Ip({"-6", "address", "add", std::move(prefix), "dev", "eth0", "nodad"});
  };
  ExpectAll({lab.Link(**lan, "eth0", **router, "eth1"), lab.Link(**router, "eth0", **wan, "eth0"),
             (*router)->Ip({"-6", "address", "add", "fd00:10:0:1::1/64", "dev", "eth1", "nodad"}),
             address(**router, "2001:db8:ff::1/64"),
             (*router)->SetSysctl("net.ipv6.conf.all.forwarding", "1"),
             address(**lan, "fd00:10:0:1::20/64"), (*lan)->AddRoute("default", "fd00:10:0:1::1"),
             address(**wan, "2001:db8:ff::2/64"),
             (*wan)->AddRoute("2001:db8:0:1::/64", "2001:db8:ff::1")});

  config::Config cfg = config::Default();
  cfg.networks = {testing::Network("lan", "eth1", "lan", "fd00:10:0:1::1/64", "fd00:10:0:1::/64"),
                  testing::Network("wan", "eth0", "wan", "2001:db8:ff::1/64", "2001:db8:ff::/64")};
  cfg.nat.outbound.clear();
  cfg.ipv6.enabled = true;  // neighbour discovery on the WAN link
  cfg.nat.nptv6 = {{.id = "site",
                    .enabled = true,
                    .description = "",
                    .interface = "wan",
                    .internal_prefix = "fd00:10:0:1::/64",
                    .external_prefix = "2001:db8:0:1::/64",
                    .allow_inbound = true}};
  ASSERT_NO_FATAL_FAILURE(testing::LoadRuleset(**router, cfg));

  auto on_wan = TcpListener::Open(**wan, "2001:db8:ff::2", 8080);
  ASSERT_TRUE(on_wan) << on_wan.error().Text();
  ASSERT_NO_FATAL_FAILURE(
      ExpectConnection(**lan, "2001:db8:ff::2", 8080, *on_wan, "2001:db8:0:1::20"));

  auto on_lan = TcpListener::Open(**lan, "fd00:10:0:1::20", 2222);
  ASSERT_TRUE(on_lan) << on_lan.error().Text();
  ASSERT_NO_FATAL_FAILURE(
      ExpectConnection(**wan, "2001:db8:0:1::20", 2222, *on_lan, "2001:db8:ff::2"));
}

TEST(RenderNATHost, LeakProtectionDropsOutsideDNSOnly) {
  CORVANE_SKIP_WITHOUT_NETNS();
  Lab l;
  ASSERT_NO_FATAL_FAILURE(StartLab(l));
  Netns* client = AddLANHost(l, "client", "eth1", "198.51.100.2/24");
  ASSERT_NE(client, nullptr);
  ExpectAll({l.router->AddAddress("eth1", "198.51.100.1/24")});
  auto resolver = UdpListener::Open(*l.wan, "203.0.113.2", 53);
  ASSERT_TRUE(resolver) << resolver.error().Text();
  auto web = TcpListener::Open(*l.wan, "203.0.113.2", 8080);
  ASSERT_TRUE(web) << web.error().Text();
  auto query = [&] {
    // dig fails when no answer comes; only whether the query arrived matters here.
    (void)client->Run({"dig", "@203.0.113.2", "example.test", "+tries=1", "+time=1"});
  };

  config::Config cfg = RouterConfig("eth1");
  cfg.dns.privacy.leak_protection = false;
  ASSERT_NO_FATAL_FAILURE(testing::LoadRuleset(*l.router, cfg));
  query();
  auto sender = resolver->ReceivePeer(kAnswer);
  ASSERT_TRUE(sender) << "without leak protection the query must arrive: " << sender.error().Text();
  EXPECT_EQ(*sender, "203.0.113.1");

  cfg.dns.privacy.leak_protection = true;
  ASSERT_NO_FATAL_FAILURE(testing::LoadRuleset(*l.router, cfg));
  query();
  auto dropped = resolver->ReceivePeer(kSilence);
  EXPECT_FALSE(dropped) << "query arrived from " << *dropped;
  auto other = ConnectTcp(*client, "203.0.113.2", 8080, kAnswer);
  EXPECT_TRUE(other) << other.error().Text();
}

// Sends datagrams from `from` to `port` until tcpdump on the WAN side has seen one, and
// returns tcpdump's verbose line for it.
std::string CaptureMarked(const Netns& from, const Netns& wan, uint16_t port) {
  std::atomic<bool> done = false;
  std::string capture;
  std::thread tcpdump([&] {
    auto out = wan.Run({"tcpdump", "-i", "eth0", "-n", "-v", "-c", "1", "udp", "dst", "port",
                        std::to_string(port)},
                       std::nullopt, std::chrono::seconds(10));
    capture = out ? out->output : out.error().Text();
    done = true;
  });
  for (int i = 0; i < 100 && !done; ++i) {
    (void)corvane::testing::SendUdp(from, "203.0.113.2", port, "mark me");
    std::this_thread::sleep_for(milliseconds(100));
  }
  tcpdump.join();
  return capture;
}

TEST(RenderNATHost, QoSMarksLeaveWithTheirDSCPAndCount) {
  CORVANE_SKIP_WITHOUT_NETNS();
  Lab l;
  ASSERT_NO_FATAL_FAILURE(StartLab(l));
  Netns* client = AddLANHost(l, "client", "eth1", "198.51.100.2/24");
  ASSERT_NE(client, nullptr);
  ExpectAll({l.router->AddAddress("eth1", "198.51.100.1/24")});

  config::Config cfg = RouterConfig("eth1");
  cfg.qos.classes = {{.id = "realtime",
                      .description = "",
                      .priority = 1,
                      .bandwidth_min_kbps = 0,
                      .bandwidth_max_kbps = 0,
                      .dscp = "ef"},
                     {.id = "bulk",
                      .description = "",
                      .priority = 7,
                      .bandwidth_min_kbps = 0,
                      .bandwidth_max_kbps = 0,
                      .dscp = "le"}};
  config::QoSRule voip;
  voip.id = "voip";
  voip.enabled = true;
  voip.network_id = "lan";
  voip.protocol = "udp";
  voip.ports = {"5060"};
  voip.class_id = "realtime";
  config::QoSRule backup = voip;
  backup.id = "backup";
  backup.ports = {"5061"};
  backup.class_id = "bulk";
  cfg.qos.rules = {voip, backup};
  ASSERT_NO_FATAL_FAILURE(testing::LoadRuleset(*l.router, cfg));

  // DSCP EF (46) is the TOS byte 0xb8; lower effort (1) is 0x4.
  EXPECT_NE(CaptureMarked(*client, *l.wan, 5060).find("tos 0xb8"), std::string::npos);
  EXPECT_NE(CaptureMarked(*client, *l.wan, 5061).find("tos 0x4,"), std::string::npos);

  auto listing = l.router->Run({"nft", "-j", "list", "table", "inet", "vantel"});
  ASSERT_TRUE(listing) << listing.error().Text();
  auto counters = ParseCounters(listing->output);
  ASSERT_TRUE(counters) << counters.error().Text();
  uint64_t marked = 0;
  for (const auto& c : *counters) {
    if (c.chain == "qos_classify" && c.comment == "qos voip class realtime") marked += c.packets;
  }
  EXPECT_GT(marked, 0U);
}

}  // namespace
}  // namespace corvane::nft
