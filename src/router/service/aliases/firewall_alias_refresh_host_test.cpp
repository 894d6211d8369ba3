// A firewall alias refresh in the router lab on the Linux executor with the real adapter,
// dnsmasq, nftables, WireGuard (wireguard-go), keepalived and softflowd: a refresh that
// changes only an alias's addresses puts them into the firewall and leaves the tunnel, the
// VRRP instance and the flow exporter running as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "config/default.h"
#include "dhcpdns/dnsmasq/manager.h"
#include "firewall/nft/apply.h"
#include "host/executil/process_runner.h"
#include "host/supervise/files.h"
#include "host/supervise/supervise.h"
#include "network/linuxcmd/adapter.h"
#include "network/vrrp/manager.h"
#include "observability/flowexport/manager.h"
#include "router/apply/executor.h"
#include "router/service/aliases/aliases.h"
#include "router/service/aliases/firewall_alias_refresh.h"
#include "router/service/config/config_apply.h"
#include "router/service/config/configuration.h"
#include "router/service/feeds/refresh.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/fake_appliers.h"
#include "testing/host_program.h"
#include "testing/netns_lab.h"
#include "vpn/wireguard/manager.h"
#include "vpn/wireguard/render.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

// RFC 7748 key pairs: the router has Alice's, the WAN peer Bob's.
constexpr std::string_view kRouterPrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
// Each end gets its own private key and the other end's public key; if the pairs did not match,
// the handshake would not complete.
constexpr std::string_view kRouterPublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
constexpr std::string_view kWanPrivate = "XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=";
constexpr std::string_view kWanPublic = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";

// Gives the first thing the host lacks, or nullopt when the test can run. wireguard-go is a
// userspace tunnel, so it has to open /dev/net/tun for reading and writing.
std::optional<std::string> SkipReason() {
  for (const char* program : {"wg", "wg-quick", "wireguard-go", "keepalived", "softflowd"}) {
    if (testing::FindHostProgram(program).empty()) {
      return std::string(program) + " is not installed (scripts/install-deps installs it)";
    }
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun for wireguard-go";
  return std::nullopt;
}

// Builds one end of the tunnel. Both ends are called wg0 and differ in key, port, address and
// peer; the lab runs them apart, so the shared name does not clash.
config::WireGuardInterface Tunnel(std::string_view key, int64_t port, std::string address,
                                  config::WireGuardPeer peer) {
  config::WireGuardInterface iface;
  iface.id = "tunnel";
  iface.enabled = true;
  iface.name = "wg0";
  iface.mode = "site_to_site";
  iface.private_key = key;
  iface.listen_port = port;
  iface.addresses = {std::move(address)};
  iface.peers = {std::move(peer)};
  return iface;
}

// WireGuard uses the allowed addresses both to pick the peer for an outgoing packet and to filter
// what that peer may send, so each end lists the other's tunnel address as a /32.
config::WireGuardPeer Peer(std::string id, std::string_view key, std::string allowed,
                           std::string endpoint) {
  config::WireGuardPeer peer;
  peer.id = std::move(id);
  peer.enabled = true;
  peer.public_key = key;
  peer.allowed_ips = {std::move(allowed)};
  peer.endpoint = std::move(endpoint);
  return peer;
}

// The router: a static WAN, a LAN with DHCP, a tunnel to the WAN peer, a VRRP group and a
// flow exporter on the LAN, and one alias on a local table.
config::Config RouterConfig(const std::string& table) {
  // The defaults are edited in place, so they must hold the LAN at index 0 and the uplink at index
  // 1. No network id is set here: the "lan" named by the VRRP group and the exporter has to match
  // an id from the defaults.
  config::Config c = config::Default();
  const testing::LabLink wan = testing::RouterLab::WanLink(0);
  config::NetworkConfig& lan = c.networks[0];
  lan.interface.name = "lan0";
  lan.interface.address = "10.77.0.1/24";
  lan.cidr = "10.77.0.0/24";
  lan.dhcp.range_start = "10.77.0.100";
  lan.dhcp.range_end = "10.77.0.150";
  lan.dhcp.dns_server = "10.77.0.1";
  config::NetworkConfig& uplink = c.networks[1];
  uplink.interface.name = "wan0";
  uplink.interface.mode = "static";
  uplink.interface.address = wan.router_v4 + "/24";
  uplink.interface.gateway = wan.peer_v4;
  uplink.cidr = "192.0.2.0/24";
  c.dns.domain = "lab.test";
  c.dns.privacy = {.provider = "custom", .transport = "plain"};
  c.dns.upstream_servers = {wan.peer_v4};
  c.vpn.wireguard.interfaces = {Tunnel(kRouterPrivate, 51820, "10.99.0.1/24",
                                       Peer("wan", kWanPublic, "10.99.0.2/32",
                                            wan.peer_v4 + ":51821"))};
  config::VRRPGroup group;
  group.id = "lan";
  group.enabled = true;
  group.network_id = "lan";
  group.vrid = 51;
  group.priority = 150;
  group.virtual_ips = {"10.77.0.254"};
  c.ha.vrrp = {group};
  config::FlowExporterConfig exporter;
  exporter.id = "lab";
  exporter.enabled = true;
  exporter.protocol = "netflow_v9";
  exporter.collector = wan.peer_v4 + ":2055";
  exporter.interfaces = {"lan"};
  c.telemetry.flow.exporters = {exporter};
  config::AddressAlias alias;
  alias.id = "blocklist";
  alias.values = {"192.0.2.200"};
  // With a path and no URL, the test can change what the alias resolves to by rewriting a local
  // file, leaving the configuration as it is.
  alias.url_tables = {{.url = "", .path = table}};
  c.firewall.aliases.addresses = {alias};
  return c;
}

config::Config WanPeerConfig() {
  config::WireGuardPeer router = Peer("router", kRouterPublic, "10.99.0.1/32",
                                      testing::RouterLab::WanLink(0).router_v4 + ":51820");
  // The WAN end sends a packet every second even without traffic of its own.
  router.persistent_keepalive = 1;
  config::Config cfg;
  cfg.vpn.wireguard.interfaces = {Tunnel(kWanPrivate, 51821, "10.99.0.2/24", router)};
  return cfg;
}

// Runs argv[0] with the remaining elements as arguments, so argv must not be empty. A run that
// returns an error gives empty text, which callers read as "no handshake" or "prefix not found".
std::string Output(executil::Runner& runner, std::vector<std::string> argv) {
  auto out = runner.Run(base::Context::Background(),
                        {.name = argv.front(),
                         .args = {argv.begin() + 1, argv.end()},
                         .timeout = std::chrono::seconds(10)});
  return out ? out->output : "";
}

// The router's peer's latest handshake, in Unix seconds; 0 before the first.
int64_t LatestHandshake(executil::Runner& runner) {
  const std::string text = Output(runner, {"wg", "show", "wg0", "latest-handshakes"});
  // wg prints one line per peer, the public key, a tab and the seconds. Parsing whatever follows
  // the first tab fits an interface with a single peer, as here.
  const size_t tab = text.find('\t');
  if (tab == std::string::npos) return 0;
  return base::ParseInt(base::TrimSpace(text.substr(tab + 1))).value_or(0);
}

// What the refresh must leave alone, one "name value" a line.
std::string RunningServices(executil::Runner& runner) {
  // The text is compared whole before and after the refresh. A pid file that cannot be read shows
  // as 0, which the test rejects on its own.
  std::string out = "handshake " + std::to_string(LatestHandshake(runner)) + "\n";
  out += "keepalived " +
         std::to_string(supervise::ReadPIDFile(std::string(vrrp::kPIDPath)).value_or(0)) + "\n";
  // This iterator throws if the directory does not exist, so call this after the flow exporter has
  // been applied.
  for (const auto& entry : fs::directory_iterator(std::string(flowexport::kRunDir))) {
    if (entry.path().extension() != ".pid") continue;
    out += "softflowd " + std::to_string(supervise::ReadPIDFile(entry.path()).value_or(0)) + "\n";
  }
  return out;
}

// The body handed to RunInRouter returns its findings as one text: the services before, the
// services after, the plan's steps and the ruleset check. The expectations then run on that text,
// and each prints all of it on failure.
TEST(AliasRefreshLab, ARefreshLeavesTheTunnelVRRPAndFlowExportRunning) {
  CORVANE_SKIP_WITHOUT_LAB();
  if (auto reason = SkipReason()) CORVANE_SKIP_HOST_TEST(*reason);
  auto started = testing::RouterLab::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::RouterLab& lab = **started;
  base::StdoutLogSink sink;
  base::SystemClock clock;
  const base::Logger logger(sink, clock, base::LogLevel::kDebug);

  // The WAN peer first, keeping its own socket and configuration directories. Its /run is
  // replaced whole: a fresh host may have no /run/wireguard to mount over.
  fs::create_directories(lab.dir() + "/wan/run/wireguard");
  // Both ends have an interface named wg0, and wireguard-go names its control socket after the
  // interface. A /run of its own keeps this end's socket apart from the router's.
  auto wan_up = lab.RunInWan(
      0,
      [&]() -> std::expected<std::string, base::Error> {
        executil::ProcessRunner runner;
        wireguard::Manager manager({.config_dir = lab.dir() + "/wan/conf"}, runner, logger);
        auto set = wireguard::Render(WanPeerConfig());
        if (!set) return std::unexpected(set.error());
        auto applied = manager.ApplyWireGuard(base::Context::Background(), *set, {});
        if (!applied) return std::unexpected(applied.error());
        return std::string();
      },
      {{"/run", lab.dir() + "/wan/run"}});
  ASSERT_TRUE(wan_up) << wan_up.error().Text();

  const std::string table = lab.dir() + "/blocklist.txt";
  // The temporary stream is closed at the end of the statement, so the table is complete on disk
  // before the service reads it.
  std::ofstream(table) << "203.0.113.0/24\n";
  // softflowd drops into its privilege-separation directory under /run.
  fs::create_directories(lab.dir() + "/run/softflowd/chroot");
  fs::create_directories(lab.dir() + "/log");
  // Inside the router these two paths lead into the lab directory, so what the daemons write there
  // stays with the lab.
  const std::map<std::string, std::string> replace = {{"/run", lab.dir() + "/run"},
                                                      {"/var/log", lab.dir() + "/log"}};
  auto seen = lab.RunInRouter(
      [&]() -> std::expected<std::string, base::Error> {
        const base::Context ctx = base::Context::Background();
        executil::ProcessRunner runner;
        supervise::HostProcessProbe probe(runner);
        linuxcmd::Adapter adapter = linuxcmd::New(logger, runner, probe);
        dnsmasq::Manager dns(dnsmasq::ManagerSettings{}, runner, probe, logger);
        nft::Applier firewall(logger, runner);
        wireguard::Manager tunnels({}, runner, logger);
        vrrp::Manager keepalived({}, runner, std::make_unique<supervise::HostProcessProbe>(runner),
                                 logger);
        flowexport::Manager flows({}, runner, std::make_unique<supervise::SignalProcessProbe>(),
                                  logger);
        testing::FakeApplierSet fakes;
        // The fakes fill each slot first, and the real appliers then take over the ones this test
        // is about. The adapter serves three of them: interfaces, routes and sysctls. The executor
        // works through pointers, so all of these objects are declared before it and outlive it.
        apply::Appliers appliers = fakes.All();
        appliers.interfaces = &adapter;
        appliers.routes = &adapter;
        appliers.sysctls = &adapter;
        appliers.dnsmasq = &dns;
        appliers.firewall = &firewall;
        appliers.wireguard = &tunnels;
        appliers.vrrp = &keepalived;
        appliers.flow_export = &flows;
        apply::Executor executor = apply::Executor::Linux(appliers, logger, clock);
        auto store = store::OpenSQLite(ctx, lab.dir() + "/router.db");
        if (!store) return std::unexpected(store.error());
        ServiceRuntime runtime;
        runtime.executor = &executor;
        runtime.allow_unsafe_firewall_apply = true;
        std::unique_ptr<Service> service = NewWithRuntime(**store, std::move(runtime));

        ApplyOutcome applied = service->configuration().ApplyReviewedConfigWithAudit(
            ctx, ConfigReviewBase{}, RouterConfig(table), "alice", "lab", "");
        // The validation errors are added to the message because it is the one thing that reaches
        // the assertion outside the lab.
        if (applied.error) {
          std::string why = applied.error->Text();
          for (const std::string& e : applied.result.validation.errors) why += "\n" + e;
          return std::unexpected(base::Error(why));
        }
        // The router's first packet to the peer brings the handshake.
        for (int i = 0; i < 50 && LatestHandshake(runner) == 0; ++i) {
          Output(runner, {"ping", "-n", "-c", "1", "-W", "1", "10.99.0.2"});
        }
        std::string out = "before\n" + RunningServices(runner);
        // A restart from here on would show another handshake time and other pids.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));

        // Rewrites the table with the old prefix kept and one added. The new prefix occurs nowhere
        // in the configuration, so finding it in the ruleset proves that the table was read again.
        std::ofstream(table) << "203.0.113.0/24\n198.51.100.0/24\n";
        RefreshOutcome<FirewallAliasRefreshResult> refreshed =
            service->aliases().RefreshFirewallAliases(ctx, "system");
        if (refreshed.error) return std::unexpected(*refreshed.error);
        out += "after\n" + RunningServices(runner);
        for (const auto& step : refreshed.result.plan->steps) out += "step " + step.action + "\n";
        // If nft returns an error the output is empty, so the answer is "no" and the test fails.
        out += "ruleset has the new prefix: " +
               std::string(Output(runner, {"nft", "list", "table", "inet", "vantel"})
                                   .find("198.51.100.0/24") != std::string::npos
                               ? "yes"
                               : "no") +
               "\n";
        return out;
      },
      replace, std::chrono::seconds(120));
  ASSERT_TRUE(seen) << seen.error().Text();
  const std::string& text = *seen;
  const size_t after = text.find("after\n");
  ASSERT_NE(after, std::string::npos) << text;
  const size_t steps = text.find("step ");
  // The offsets are the lengths of "before\n" (7) and "after\n" (6). If the text starts
  // "before\nhandshake 5\nafter\n", then after is 19 and the part is the 12 characters "handshake
  // 5\n".
  const std::string before_part = text.substr(7, after - 7);
  const std::string after_part = text.substr(after + 6, steps - after - 6);
  // Equal parts mean the same handshake second and the same pids, so none of the three services
  // was restarted.
  EXPECT_EQ(before_part, after_part) << text;
  // Equality alone would also hold if nothing had run at either time, so zeros are ruled out
  // separately. The " 0\n" check covers softflowd as well.
  EXPECT_EQ(before_part.find("handshake 0\n"), std::string::npos) << text;
  EXPECT_EQ(before_part.find("keepalived 0\n"), std::string::npos) << text;
  EXPECT_EQ(before_part.find(" 0\n"), std::string::npos) << text;
  // Without a pid file there is no softflowd line at all, not a line with 0, so its presence needs
  // a check of its own.
  EXPECT_NE(before_part.find("softflowd "), std::string::npos) << text;
  // The plan must leave these steps out altogether, while the firewall step has to be there.
  EXPECT_EQ(text.find("step vpn.wireguard.apply"), std::string::npos) << text;
  EXPECT_EQ(text.find("step network.ha.vrrp.apply"), std::string::npos) << text;
  EXPECT_EQ(text.find("step telemetry.flow_export.apply"), std::string::npos) << text;
  EXPECT_NE(text.find("step firewall.nftables.apply"), std::string::npos) << text;
  EXPECT_NE(text.find("ruleset has the new prefix: yes"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane::service
