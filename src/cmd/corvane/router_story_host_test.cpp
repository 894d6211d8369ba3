// The whole router in the lab: the built daemon in live mode, as root in the router
// namespace, driven only from outside (its HTTP API on the router namespace's loopback,
// corvanectl, the hosts' ip, nft, ss and conntrack, and what the clients themselves got),
// through one story from an empty store to the lab's removal. Each step prints a line once
// it passed, and a failure names its step.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/config.h"
#include "config/default.h"
#include "host/executil/look_path.h"
#include "host/executil/process_runner.h"
#include "testing/lab_api.h"
#include "testing/lab_config.h"
#include "testing/lab_daemon.h"
#include "testing/netns_lab.h"
#include "testing/run_program.h"
#include "testing/sqlite_cli.h"

extern char** environ;

namespace corvane::corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LabAPI;

using ::corvane::testing::kListen;
constexpr std::string_view kNAS = "10.77.0.10";  // the router's own host record
constexpr uint16_t kForwardPort = 8080;
constexpr std::string_view kBeyondWan2 = "203.0.113.0/24";  // routed through the second uplink
// The WAN host the firewall keeps the LAN from over IPv6, beside the WAN peer.
constexpr std::string_view kBlockedV6 = "2001:db8::3";
// The router's own AAAA record.
constexpr std::string_view kNASv6 = "2001:db8:ffff::10";
// What is left of a pending change's confirmation time when the daemon starts again: more
// than a start takes, so that the watchdog, not the start-up, rolls it back.
constexpr std::chrono::seconds kCutDeadline{12};

// A file's whole text; "" when it cannot be read.
std::string FileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The router's view of itself that a configuration decides: its firewall table without
// counters, its IPv4 addresses and its IPv4 routes.
struct HostState {
  std::string table;
  std::string addresses;
  std::string routes;
  bool operator==(const HostState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const HostState& s) {
  return out << "table:\n" << s.table << "addresses:\n" << s.addresses << "routes:\n" << s.routes;
}

// The story's configurations, each built from the one before.
config::Config BaseConfig() {
  config::Config c = testing::LabRouterConfig(0);
  c.system.hostname = "story";
  c.dns.hosts = {{.id = "nas", .hostname = "nas.lab.test", .address = std::string(kNAS)}};
  // The way back in from the WAN side that the safety gate asks for: the API listens on
  // loopback only, which the gate does not count as a management path.
  config::FirewallRule ssh;
  ssh.id = "wan-ssh";
  ssh.enabled = true;
  ssh.direction = "in";
  ssh.interface = "wan";
  ssh.protocol = "tcp";
  ssh.ports = {"22"};
  ssh.action = "allow";
  c.firewall.rules = {ssh};
  return c;
}

config::FirewallRule BlockHTTPS() {
  config::FirewallRule r;
  r.id = "no-wan-https";
  r.enabled = true;
  r.direction = "forward";
  r.source = "lan";
  r.destination = testing::RouterLab::WanLink(0).peer_v4;
  r.protocol = "tcp";
  r.ports = {"443"};
  r.action = "reject";
  return r;
}

config::PortForwardRule ForwardTo(const std::string& target) {
  config::PortForwardRule f;
  f.id = "lan-server";
  f.enabled = true;
  f.wan_interface = "wan";
  f.protocol = "tcp";
  f.external_port = std::to_string(kForwardPort);
  f.internal_target = target;
  f.internal_port = std::to_string(kForwardPort);
  return f;
}

// IPv6 from the WAN's delegation (testing::AddLabIPv6), an AAAA record of the router's own,
// and ICMPv6 to kBlockedV6 refused.
config::Config WithIPv6(config::Config c) {
  testing::AddLabIPv6(c);
  c.dns.hosts.push_back(
      {.id = "nas6", .hostname = "nas6.lab.test", .address = std::string(kNASv6)});
  config::FirewallRule r;
  r.id = "no-ping-v6";
  r.enabled = true;
  r.direction = "forward";
  // The LAN's own prefix is the delegation's: the network's interface names it.
  r.interface = "lan";
  r.destination = std::string(kBlockedV6);
  r.protocol = "icmpv6";
  r.action = "reject";
  c.firewall.rules.push_back(r);
  return c;
}

// A second static WAN "wan2" on wan1, with the peer as gateway when `gateway`.
config::NetworkConfig SecondUplink(bool gateway) {
  const testing::LabLink link = testing::RouterLab::WanLink(1);
  config::NetworkConfig wan2;
  wan2.id = "wan2";
  wan2.interface.name = link.router_device;
  wan2.interface.role = "wan";
  wan2.interface.mode = "static";
  wan2.interface.address = link.router_v4 + "/24";
  if (gateway) wan2.interface.gateway = link.peer_v4;
  wan2.cidr = "198.51.100.0/24";
  return wan2;
}

// The second uplink and the failover group "uplinks" over both, probed by ICMP with
// thresholds of one.
config::Config WithFailover(config::Config c) {
  c.networks.push_back(SecondUplink(true));
  c.routing.probe_profiles = {{.id = "fast",
                               .description = "",
                               .mode = "icmp",
                               .targets = {},
                               .failure_threshold = 1,
                               .recovery_threshold = 1,
                               .timeout_ms = 1000}};
  c.routing.failover = {{.id = "uplinks",
                         .enabled = true,
                         .probe_profile = "fast",
                         .members = {{.network_id = "wan", .gateway = "", .metric = 100},
                                     {.network_id = "wan2", .gateway = "", .metric = 200}},
                         .probe_targets = {}}};
  return c;
}

// Whether process `pid` ended: gone, or a zombie that its new parent has yet to reap.
bool Ended(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("State:")) return Has(line, "Z (zombie)");
  }
  return true;
}

std::string Encode(const config::Config& c) { return config::EncodeCompact(c); }

class Story {
 public:
  std::unique_ptr<testing::RouterLab> lab;
  std::unique_ptr<testing::LabDaemon> daemon;
  std::optional<LabAPI> api;
  testing::LabWebServer* web = nullptr;
  std::string db;
  std::string default_config;  // the configuration of the first start, jq -S
  std::string step5_config;
  HostState step5_host;
  testing::LabLease lease;

  void SetUp() {
    auto started = testing::RouterLab::Start({.wans = 2, .lans = 1});
    ASSERT_TRUE(started) << started.error().Text();
    lab = std::move(*started);
    db = lab->dir() + "/data/router.db";
    // The second uplink's address is the daemon's to add once a configuration names it.
    ASSERT_TRUE(lab->router().Ip({"-4", "address", "flush", "dev", "wan1"}));
    api.emplace(lab->router(), "http://" + std::string(kListen));
    ASSERT_TRUE(lab->StartWanDNS({{"www.example.test", testing::RouterLab::WanLink(0).peer_v4}}));
    auto served = lab->StartWanWeb(0);
    ASSERT_TRUE(served) << served.error().Text();
    web = *served;
    web->Handle("/", [](const testing::HttpRequestRecord&) {
      return testing::HttpReply::Text(200, "hello from the wan\n");
    });
  }

  // Starts the built daemon in live mode on the store and waits for its start-up
  // reconcile to end.
  void Start() {
    auto started = testing::LabDaemon::Start(
        *lab, {.program = CORVANE_DAEMON_PATH,
               .args = {"-network-apply", "-listen", std::string(kListen), "-data", db},
               .env = {},
               .memory_cgroup = nullptr,
               // dhcpcd's events reach no hook of the host's.
               .binds = lab->DHCPv6ClientMounts()});
    ASSERT_TRUE(started) << started.error().Text();
    daemon = std::move(*started);
    ASSERT_TRUE(daemon->WaitForOutput("msg=\"finished live startup config reconciliation\"", 90s))
        << daemon->Out() << daemon->Err();
  }

  void Stop() {
    ASSERT_TRUE(daemon);
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(60s), std::optional<int>(0)) << daemon->Out() << daemon->Err();
    daemon.reset();
  }

  std::string Host(const testing::Netns& ns, const std::vector<std::string>& argv) const {
    auto out = ns.Run(argv);
    return out ? out->output : "error: " + out.error().Text();
  }
  std::string Router(const std::vector<std::string>& argv) const {
    return Host(lab->router(), argv);
  }

  HostState State() const {
    return {.table = Router({"nft", "-s", "list", "table", "inet", "vantel"}),
            .addresses = Router({"ip", "-4", "-o", "address", "show"}),
            .routes = Router({"ip", "-4", "route", "show"})};
  }

  std::string Json(const std::string& body, const std::string& filter) const {
    auto got = LabAPI::Jq(body, filter);
    return got ? *got : "error: " + got.error().Text();
  }

  // GET `path`, which must answer 200: its body.
  std::string Get(const std::string& path) const {
    auto got = api->Get(path);
    if (!got) return "error: " + got.error().Text();
    if (got->status != 200) return base::Sprintf("status %d: %s", got->status, got->body);
    return got->body;
  }

  std::string StoredConfig() const { return Json(Get("/v1/router/config"), ".config"); }
  std::string StoredState() const {
    return std::string(base::TrimSpace(
        testing::RunSqlite(db, "SELECT state FROM router_config WHERE id = 1;").out));
  }

  // Applies `c`, which replaces a live configuration and so goes pending, and confirms it.
  void ApplyConfirmed(const config::Config& c, const std::string& reason) {
    auto applied = api->Apply(Encode(c), reason);
    ASSERT_TRUE(applied) << applied.error().Text();
    ASSERT_EQ(applied->status, 200) << applied->body.substr(0, 3000);
    ASSERT_EQ(Json(applied->body, ".pending_confirmation.active"), "true");
    auto confirmed = api->Post("/v1/router/config/confirm", "{}");
    ASSERT_TRUE(confirmed) << confirmed.error().Text();
    ASSERT_EQ(confirmed->status, 200) << confirmed->body;
    ASSERT_EQ(StoredState(), "confirmed");
  }

  // The processes in the router namespace, "pid args" a line: the daemon and whatever it
  // started, nothing of the lab's own.
  std::string RouterProcesses() const {
    // Asked from outside, so that the listing's own process is not in it.
    executil::ProcessRunner runner;
    auto pids =
        runner.Run(base::Context::Background(),
                   {.name = "ip", .args = {"netns", "pids", lab->router().Name()}, .timeout = 10s});
    if (!pids) return "error: " + pids.error().Text();
    std::string out;
    for (std::string_view field : base::Fields(pids->output)) {
      auto pid = base::ParseInt(field);
      if (!pid || *pid == ::getpid()) continue;
      std::string args = FileText(base::Sprintf("/proc/%d/cmdline", *pid));
      for (char& c : args) c = c == '\0' ? ' ' : c;
      out += base::Sprintf("%d %s\n", *pid, base::TrimSpace(args));
    }
    return out;
  }

  // The pid files below the daemon's /run whose process still runs, "path pid" a line.
  std::string LivePidFiles() const {
    std::string out;
    std::error_code ec;
    const std::string run = testing::LabDaemon::HostDir(*lab, "/run");
    for (const auto& entry : fs::recursive_directory_iterator(run, ec)) {
      if (entry.path().extension() != ".pid") continue;
      const std::string text = FileText(entry.path());
      auto pid = base::ParseInt(base::TrimSpace(text));
      if (pid && *pid > 0 && ::kill(static_cast<pid_t>(*pid), 0) == 0) {
        out += base::Sprintf("%s %d\n", entry.path().string(), *pid);
      }
    }
    return out;
  }

  // The first file below the daemon's /run that holds `text`, or "". A temporary file
  // ("*.tmp", written before it is renamed into place) counts only `with_temporaries`.
  std::string RunFileHolding(std::string_view text, bool with_temporaries) const {
    std::error_code ec;
    const std::string run = testing::LabDaemon::HostDir(*lab, "/run");
    for (const auto& entry : fs::recursive_directory_iterator(run, ec)) {
      if (!entry.is_regular_file(ec) || entry.file_size(ec) > (1u << 20)) continue;
      if (!with_temporaries && entry.path().extension() == ".tmp") continue;
      const std::string content = FileText(entry.path());
      if (Has(content, text)) return entry.path().string();
    }
    return "";
  }

  // The LAN client's TCP connection to `address` and `port`, with a short wait.
  base::Status LanConnect(const std::string& address, uint16_t port) const {
    return testing::ConnectTcp(lab->lan(), address, port, 2s);
  }

  // Waits up to `limit` for `done`, checking every `every`; whether it came.
  static bool Await(Clock::duration limit, Clock::duration every,
                    const std::function<bool()>& done) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(every);
    }
    return true;
  }

  void Step1StartsOnAnEmptyStore();
  void Step2AppliesTheLabConfiguration();
  void Step3LeasesTheLANClient();
  void Step4ResolvesAndBrowses();
  void Step5FiltersAndForwards();
  void Step6ServesIPv6();
  void Step7FailsOverAndBack();
  void Step8RefusesAndRollsBack();
  void Step9SurvivesAKillDuringAnApply();
  enum class Kill { kMidway, kAnswered };
  enum class RollbackBy { kOperator, kWatchdog };
  void KillDuringAnApply(Kill when, RollbackBy by);
  void RollBackAfterTheKill(RollbackBy by);
  void ExpectNoSecondLink();
  void Step10BacksUpResetsAndRestores();
  void Step11EndsCleanly();
};

void Story::Step1StartsOnAnEmptyStore() {
  ASSERT_FALSE(fs::exists(db));
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string out = daemon->Out();
  EXPECT_TRUE(Has(out,
                  "level=WARN msg=\"linux apply mode enabled; network, firewall and NAT "
                  "changes will mutate this host\""))
      << out;
  EXPECT_TRUE(Has(out, "msg=\"initialized unconfirmed default router config\"")) << out;
  EXPECT_TRUE(Has(out,
                  "level=WARN msg=\"skipped startup config reconciliation\" state=initialized "
                  "reason=\"persisted config is initialized but not confirmed\""))
      << out;
  EXPECT_EQ(StoredState(), "initialized");
  auto health = api->Get("/v1/router/health");
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->status, 200) << health->body;
  default_config = Json(Get("/v1/router/config"), ".config | tojson");
  EXPECT_EQ(Json(default_config, ".system.hostname"), "vantel-router") << default_config;
  EXPECT_TRUE(Has(Get("/v1/router/audit?limit=20"), "\"action\":\"config.init\""));
}

void Story::Step2AppliesTheLabConfiguration() {
  auto applied = api->Apply(Encode(BaseConfig()), "lab router");
  ASSERT_TRUE(applied) << applied.error().Text();
  ASSERT_EQ(applied->status, 200) << applied->body.substr(0, 3000);
  EXPECT_EQ(Json(applied->body, ".execution.mode"), "linux");
  EXPECT_EQ(Json(applied->body, "[.execution.steps[].status] | unique | join(\",\")"), "applied")
      << applied->body.substr(0, 3000);
  // Nothing was in force before it, so there is nothing to confirm against: it is final.
  EXPECT_EQ(Json(applied->body, ".pending_confirmation.active // false"), "false");
  EXPECT_EQ(StoredState(), "confirmed");
  EXPECT_EQ(Json(Get("/v1/router/config/pending"), ".pending"), "false");

  const HostState host = State();
  EXPECT_TRUE(Has(host.addresses, "lan0    inet 10.77.0.1/24")) << host;
  EXPECT_TRUE(Has(host.addresses, "wan0    inet 192.0.2.1/24")) << host;
  EXPECT_TRUE(Has(host.routes, "default via 192.0.2.2 dev wan0")) << host;
  EXPECT_TRUE(Has(host.table, "masquerade")) << host;
  EXPECT_TRUE(Has(host.table, "tcp dport 22")) << host;
  EXPECT_EQ(Router({"sysctl", "-n", "net.ipv4.ip_forward"}), "1\n");
  // dnsmasq serves DHCP and DNS on the LAN.
  const std::string sockets = Router({"ss", "-lnup"});
  EXPECT_TRUE(Has(sockets, "0.0.0.0%lan0:67")) << sockets;
  EXPECT_TRUE(Has(sockets, "10.77.0.1:53")) << sockets;
  EXPECT_TRUE(Has(RouterProcesses(), "dnsmasq")) << RouterProcesses();
}

void Story::Step3LeasesTheLANClient() {
  auto got = lab->RequestDhclientLease();
  ASSERT_TRUE(got) << got.error().Text() << "\n" << daemon->Out();
  lease = *got;
  EXPECT_TRUE(lease.address.starts_with("10.77.0.")) << lease.address;
  const int host = std::stoi(lease.address.substr(lease.address.rfind('.') + 1));
  EXPECT_GE(host, 100);
  EXPECT_LE(host, 150);
  EXPECT_EQ(lease.router, "10.77.0.1");
  EXPECT_EQ(lease.dns, "10.77.0.1");
  EXPECT_EQ(lease.domain, "lab.test");
  // The client's own host: the address on its device and the router as its gateway.
  EXPECT_TRUE(Has(Host(lab->lan(), {"ip", "-4", "address", "show", "dev", "eth0"}),
                  "inet " + lease.address + "/24"));
  EXPECT_TRUE(Has(Host(lab->lan(), {"ip", "-4", "route", "show", "default"}),
                  "default via 10.77.0.1 dev eth0"));
  const std::string mac =
      Json(Host(lab->lan(), {"ip", "-j", "link", "show", "dev", "eth0"}), ".[0].address");
  const std::string leases = Get("/v1/dhcp/leases");
  EXPECT_EQ(Json(leases, base::Sprintf("[.. | objects | select(.ip? == \"%s\")] | length > 0",
                                       lease.address)),
            "true")
      << leases;
  EXPECT_TRUE(Has(base::AsciiLower(leases), mac)) << mac << " " << leases;
  const std::string devices = Get("/v1/devices");
  EXPECT_TRUE(Has(base::AsciiLower(devices), mac)) << mac << " " << devices;
  EXPECT_TRUE(Has(devices, lease.address)) << devices;
}

void Story::Step4ResolvesAndBrowses() {
  const std::string router = "10.77.0.1";
  auto own = testing::RouterLab::QueryA(lab->lan(), router, "nas.lab.test");
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(*own, std::vector<std::string>{std::string(kNAS)});
  auto upstream = testing::RouterLab::QueryA(lab->lan(), router, "www.example.test");
  ASSERT_TRUE(upstream) << upstream.error().Text();
  EXPECT_EQ(*upstream, std::vector<std::string>{testing::RouterLab::WanLink(0).peer_v4});

  // The client browses by name, its resolver the router its lease named.
  const std::string resolv = lab->dir() + "/lan-resolv.conf";
  std::ofstream(resolv, std::ios::trunc) << "nameserver " << lease.dns << "\n";
  const size_t before = web->Requests().size();
  auto page = lab->RunInLan(0,
                            []() -> std::expected<std::string, base::Error> {
                              executil::ProcessRunner runner;
                              auto out = runner.Run(
                                  base::Context::Background(),
                                  {.name = "curl",
                                   .args = {"-sS", "-m", "15", "http://www.example.test/"},
                                   .timeout = 20s});
                              if (!out) return std::unexpected(out.error());
                              return out->output;
                            },
                            {{"/etc/resolv.conf", resolv}});
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(*page, "hello from the wan\n");
  const std::vector<testing::HttpRequestRecord> requests = web->Requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().host, "www.example.test");
  EXPECT_EQ(requests.back().peer, testing::RouterLab::WanLink(0).router_v4);
  // The router's connection tracking holds the translation.
  const std::string tracked =
      Router({"conntrack", "-L", "-p", "tcp", "--dport", "80", "-s", lease.address});
  EXPECT_TRUE(Has(tracked, "dst=" + testing::RouterLab::WanLink(0).router_v4)) << tracked;
}

void Story::Step5FiltersAndForwards() {
  const std::string peer = testing::RouterLab::WanLink(0).peer_v4;
  ASSERT_TRUE(LanConnect(peer, 443));
  config::Config blocked = BaseConfig();
  blocked.firewall.rules.push_back(BlockHTTPS());
  ASSERT_NO_FATAL_FAILURE(ApplyConfirmed(blocked, "no https to the wan peer"));
  EXPECT_TRUE(Has(State().table, "tcp dport 443")) << State();
  auto refused = LanConnect(peer, 443);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(LanConnect(peer, 80)) << "port 80 stays open";
  ASSERT_NO_FATAL_FAILURE(ApplyConfirmed(BaseConfig(), "https again"));
  EXPECT_TRUE(LanConnect(peer, 443));

  // A server in the LAN namespace, reached from the WAN side through the router's address.
  auto server = testing::TcpListener::Open(lab->lan(), lease.address, kForwardPort);
  ASSERT_TRUE(server) << server.error().Text();
  const std::string router_wan = testing::RouterLab::WanLink(0).router_v4;
  config::Config forwarded = BaseConfig();
  forwarded.nat.forwards = {ForwardTo(lease.address)};
  ASSERT_NO_FATAL_FAILURE(ApplyConfirmed(forwarded, "lan server"));
  ASSERT_TRUE(testing::ConnectTcp(lab->wan(0), router_wan, kForwardPort, 2s));
  auto seen = server->AcceptPeer(2s);
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(*seen, peer);
  ASSERT_NO_FATAL_FAILURE(ApplyConfirmed(BaseConfig(), "no lan server"));
  EXPECT_FALSE(testing::ConnectTcp(lab->wan(0), router_wan, kForwardPort, 2s));
  EXPECT_FALSE(server->AcceptPeer(200ms));
  step5_config = StoredConfig();
  step5_host = State();
}

void Story::Step6ServesIPv6() {
  const testing::LabLink wan = testing::RouterLab::WanLink(0);
  ASSERT_TRUE(lab->StartWanDHCPv6PD());
  ASSERT_TRUE(lab->RouteWanToDelegations());
  ASSERT_TRUE(lab->wan(0).Ip(
      {"-6", "address", "add", std::string(kBlockedV6) + "/64", "dev", "eth0", "nodad"}));
  auto applied = api->Apply(Encode(WithIPv6(BaseConfig())), "ipv6 from the wan");
  ASSERT_TRUE(applied) << applied.error().Text();
  ASSERT_EQ(applied->status, 200) << applied->body.substr(0, 3000);
  const std::string ipv4_base = Json(applied->body, ".snapshot.id");
  EXPECT_EQ(Json(applied->body, "[.execution.steps[].status] | unique | join(\",\")"), "applied");
  auto confirmed = api->Post("/v1/router/config/confirm", "{}");
  ASSERT_TRUE(confirmed && confirmed->status == 200) << (confirmed ? confirmed->body : "");
  EXPECT_EQ(StoredState(), "confirmed");

  // The delegated /56's sub-prefix 1 on the LAN, the router at ::1 of it.
  const auto applied_at = Clock::now();
  auto router_v6 = lab->AwaitDelegatedAddress();
  ASSERT_TRUE(router_v6) << router_v6.error().Text() << daemon->Out();
  std::printf("  delegated prefix on lan0 after %.1f s: %s/64\n",
              Seconds(Clock::now() - applied_at), router_v6->c_str());
  EXPECT_TRUE(Has(RouterProcesses(), "dhcpcd")) << RouterProcesses();
  EXPECT_EQ(Router({"sysctl", "-n", "net.ipv6.conf.all.forwarding"}), "1\n");

  // The client's SLAAC address of it and its default route, from the router's advertisement
  // that answers its solicitation (the unsolicited ones come every few seconds at first).
  auto client_v6 = lab->ResolicitRouter(*router_v6);
  ASSERT_TRUE(client_v6) << client_v6.error().Text();
  std::printf("  client's SLAAC address after %.1f s: %s\n", Seconds(Clock::now() - applied_at),
              client_v6->c_str());
  EXPECT_TRUE(Has(Host(lab->lan(), {"ip", "-6", "route", "show", "default"}), "via fe80::"));

  // DNS over IPv6 to the router: its own AAAA and A records, and the upstream's.
  auto aaaa = testing::RouterLab::QueryAAAA(lab->lan(), *router_v6, "nas6.lab.test");
  ASSERT_TRUE(aaaa) << aaaa.error().Text();
  EXPECT_EQ(*aaaa, std::vector<std::string>{std::string(kNASv6)});
  auto a = testing::RouterLab::QueryA(lab->lan(), *router_v6, "nas.lab.test");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, std::vector<std::string>{std::string(kNAS)});
  auto upstream = testing::RouterLab::QueryA(lab->lan(), *router_v6, "www.example.test");
  ASSERT_TRUE(upstream) << upstream.error().Text();
  EXPECT_EQ(*upstream, std::vector<std::string>{wan.peer_v4});

  // Forwarded both ways without NAT; the firewall refuses what its rule names.
  auto ping_to = [&](const testing::Netns& ns, std::string_view to) {
    return ns.Run({"ping", "-6", "-n", "-c", "2", "-i", "0.2", "-W", "2", std::string(to)})
        .has_value();
  };
  EXPECT_TRUE(ping_to(lab->lan(), wan.peer_v6)) << State().table;
  EXPECT_TRUE(ping_to(lab->router(), kBlockedV6)) << "the WAN host answers the router";
  EXPECT_FALSE(ping_to(lab->lan(), kBlockedV6)) << State().table;
  EXPECT_TRUE(Has(State().table, "ip6 daddr 2001:db8::3")) << State().table;

  // Back to the IPv4 base: the prefix, the advertisements and dhcpcd go.
  auto rolled = api->Post("/v1/router/snapshots/" + ipv4_base + "/rollback",
                          R"({"reason":"ipv4 only again"})");
  ASSERT_TRUE(rolled) << rolled.error().Text();
  ASSERT_EQ(rolled->status, 200) << rolled->body.substr(0, 3000);
  if (Json(rolled->body, ".pending_confirmation.active // false") == "true") {
    auto again = api->Post("/v1/router/config/confirm", "{}");
    ASSERT_TRUE(again && again->status == 200) << (again ? again->body : "");
  }
  EXPECT_EQ(StoredConfig(), step5_config);
  EXPECT_EQ(State(), step5_host);
  EXPECT_FALSE(lab->AwaitDelegatedAddress(0, 0, 0s)) << "the prefix stays on lan0";
  EXPECT_FALSE(Has(RouterProcesses(), "dhcpcd")) << RouterProcesses();
  EXPECT_EQ(RunFileHolding("enable-ra", false), "");
  ASSERT_TRUE(lab->ResolicitRouter(*router_v6, 0, 0s));
  std::this_thread::sleep_for(4s);  // DAD, the solicitation's delay and the router's answer
  EXPECT_EQ(testing::RouterLab::GlobalIPv6(lab->lan(), "eth0"), std::vector<std::string>{})
      << "advertised after the rollback";
  EXPECT_EQ(Host(lab->lan(), {"ip", "-6", "route", "show", "default"}), "");
}

void Story::Step7FailsOverAndBack() {
  ASSERT_NO_FATAL_FAILURE(ApplyConfirmed(WithFailover(BaseConfig()), "two uplinks"));
  const std::string probe = "203.0.113.9";  // any address beyond the WAN links
  auto via = [&] { return Router({"ip", "-4", "route", "get", probe}); };
  ASSERT_TRUE(Has(via(), "dev wan0")) << via() << State();
  EXPECT_TRUE(Has(State().routes, "default via 198.51.100.2 dev wan1")) << State();
  // The primary's upstream stops answering; its link stays up.
  const testing::Netns& upstream = lab->wan(0);
  ASSERT_EQ(Host(upstream, {"nft", "add", "table", "inet", "lab"}), "");
  ASSERT_EQ(Host(upstream, {"nft", "add", "chain", "inet", "lab", "in",
                            "{ type filter hook input priority 0; policy drop; }"}),
            "");
  // One failed probe moves the route: at most two of the 30 s cycles and the probe's time.
  const auto down = Clock::now();
  EXPECT_TRUE(Await(75s, 500ms, [&] { return Has(via(), "dev wan1"); })) << via() << State();
  std::printf("  failover after %.1f s\n", Seconds(Clock::now() - down));
  ASSERT_EQ(Host(upstream, {"nft", "delete", "table", "inet", "lab"}), "");
  const auto up = Clock::now();
  EXPECT_TRUE(Await(75s, 500ms, [&] { return Has(via(), "dev wan0"); })) << via() << State();
  std::printf("  back after %.1f s\n", Seconds(Clock::now() - up));
  EXPECT_TRUE(Has(Get("/v1/router/audit?limit=50"), "failover")) << "audited";
  // One uplink again: the host as in step 5.
  ASSERT_NO_FATAL_FAILURE(ApplyConfirmed(BaseConfig(), "one uplink"));
  EXPECT_EQ(State(), step5_host);
}

void Story::Step8RefusesAndRollsBack() {
  const HostState before = State();
  config::Config locked_out = BaseConfig();
  locked_out.firewall.rules.clear();
  auto refused = api->Apply(Encode(locked_out), "close the way back in");
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->status, 409) << refused->body;
  EXPECT_TRUE(Has(refused->body, "unsafe live apply")) << refused->body;
  EXPECT_EQ(State(), before);
  EXPECT_EQ(StoredState(), "confirmed");

  // A change that is never confirmed: the watchdog puts the last one back on its own.
  config::Config unconfirmed = BaseConfig();
  unconfirmed.nat.forwards = {ForwardTo(lease.address)};
  unconfirmed.networks[0].dhcp.range_end = "10.77.0.140";
  auto applied = api->Apply(Encode(unconfirmed), "left unconfirmed");
  ASSERT_TRUE(applied) << applied.error().Text();
  ASSERT_EQ(applied->status, 200) << applied->body.substr(0, 3000);
  ASSERT_EQ(Json(applied->body, ".pending_confirmation.active"), "true");
  EXPECT_NE(State(), before);
  const auto pending = Clock::now();
  EXPECT_TRUE(Await(135s, 1s, [&] { return StoredState() != "pending_confirmation"; }));
  std::printf("  rolled back after %.1f s\n", Seconds(Clock::now() - pending));
  EXPECT_TRUE(Await(10s, 200ms, [&] { return State() == before; })) << State() << before;
  EXPECT_EQ(StoredConfig(), step5_config);
  const std::string audit = Get("/v1/router/audit?limit=20");
  EXPECT_TRUE(Has(audit, "\"action\":\"config.apply.auto_rollback\"")) << audit;
}

// Starts `argv` with its output dropped; the pid, or -1.
pid_t SpawnQuiet(const std::vector<std::string>& argv) {
  std::vector<std::string> text = argv;
  std::vector<char*> cargv;
  for (std::string& a : text) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

testing::ProgramRun Ctl(const std::vector<std::string>& args) {
  return testing::RunProgram(CORVANECTL_PATH, args);
}

// The second uplink's address without its default route, and a static route through it.
config::Config WithSecondLinkRoute(config::Config c) {
  c.networks.push_back(SecondUplink(false));
  c.routing.static_routes = {{.id = "beyond-wan2",
                              .destination = std::string(kBeyondWan2),
                              .gateway = testing::RouterLab::WanLink(1).peer_v4,
                              .interface = "wan2",
                              .metric = 0}};
  return c;
}

// Kills the daemon with SIGKILL while it applies a change: midway once the host services
// have their new configuration (the printer's record in dnsmasq's), before the firewall,
// the plan's last step; otherwise once the apply answered and the change waits for its
// confirmation, and then the restarted daemon rolls it back through `by`. The change also
// puts an address on the second uplink and a route through it, which come before the host
// services in the plan. Then the store and the evidence ledger must be sound, and the
// restarted daemon must leave the host as the configuration in force says.
void Story::KillDuringAnApply(Kill when, RollbackBy by) {
  const bool midway = when == Kill::kMidway;
  const HostState before = State();
  config::Config next = WithSecondLinkRoute(BaseConfig());
  next.nat.forwards = {ForwardTo(lease.address)};
  next.dns.hosts.push_back(
      {.id = "printer", .hostname = "printer.lab.test", .address = "10.77.0.11"});
  auto body = api->PlannedApply(Encode(next), "killed during the apply");
  ASSERT_TRUE(body) << body.error().Text();
  const std::string body_path = lab->dir() + "/killed-apply.json";
  std::ofstream(body_path, std::ios::trunc) << *body;
  const pid_t curl =
      SpawnQuiet({"ip", "netns", "exec", lab->router().Name(), "curl", "-sS", "-m", "120", "-H",
                  "Content-Type: application/json", "--data-binary", "@" + body_path,
                  "http://" + std::string(kListen) + "/v1/router/config/apply"});
  ASSERT_GT(curl, 0);
  // Midway the first sign may not come before the answer, should the apply be quicker
  // than the look.
  bool answered = false;
  const bool seen = Await(60s, 1ms, [&] {
    int status = 0;
    answered = answered || ::waitpid(curl, &status, WNOHANG) == curl;
    return answered || (midway && !RunFileHolding("printer.lab.test", true).empty());
  });
  daemon->Signal(SIGKILL);
  EXPECT_EQ(daemon->Wait(30s), std::optional<int>(128 + SIGKILL));
  daemon.reset();
  ASSERT_TRUE(seen) << "the apply never reached the host";
  if (!answered) ::waitpid(curl, nullptr, 0);

  EXPECT_EQ(base::TrimSpace(testing::RunSqlite(db, "PRAGMA integrity_check;").out), "ok");
  const testing::ProgramRun verified = Ctl({"verify-evidence", "-data", db});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  const std::string after_kill = StoredState();
  std::printf("  killed %s the apply's answer; stored state then: %s\n",
              answered ? "after" : "before", after_kill.c_str());
  if (!midway) {
    ASSERT_EQ(after_kill, "pending_confirmation") << "the answered apply is pending";
  }
  if (by == RollbackBy::kWatchdog) {
    // What is left of the confirmation time while the daemon is down: a short wait.
    ASSERT_EQ(testing::RunSqlite(db, base::Sprintf("UPDATE router_config SET pending_confirm_by "
                                                   "= strftime('%%Y-%%m-%%dT%%H:%%M:%%SZ', "
                                                   "'now', '+%d seconds') WHERE id = 1;",
                                                   kCutDeadline.count()))
                  .status,
              0);
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  if (after_kill == "pending_confirmation") {
    // Executed and stored before the kill: the change is in force and its watchdog
    // resumed; the restarted daemon rolls it back.
    ASSERT_NO_FATAL_FAILURE(RollBackAfterTheKill(by));
  } else {
    // Killed before the commit: the start-up reconcile put the stored one back, and took
    // away what the killed run had added.
    EXPECT_TRUE(midway) << "the answered apply was not stored as pending";
    EXPECT_EQ(after_kill, "confirmed");
    EXPECT_TRUE(Has(daemon->Out(), "msg=\"reconciled persisted router config on startup\""))
        << daemon->Out();
    ExpectNoSecondLink();
  }
  EXPECT_EQ(StoredConfig(), step5_config);
  EXPECT_EQ(State(), before);
  // What the killed daemon was writing may stay behind as a temporary file; the files in
  // force are the stored configuration's.
  EXPECT_EQ(RunFileHolding("printer.lab.test", false), "");
  EXPECT_FALSE(testing::RouterLab::QueryA(lab->lan(), "10.77.0.1", "printer.lab.test"));
  const std::string processes = RouterProcesses();
  size_t dnsmasqs = 0;
  for (size_t at = processes.find("dnsmasq "); at != std::string::npos;
       at = processes.find("dnsmasq ", at + 1)) {
    ++dnsmasqs;
  }
  // Its DNS and its DHCP, each once.
  EXPECT_EQ(dnsmasqs, 2u) << "the killed daemon's dnsmasq is not left beside the new one:\n"
                          << processes;
}

// The second uplink's address and the route through it are not on the host (checked with
// ip).
void Story::ExpectNoSecondLink() {
  EXPECT_FALSE(Has(Router({"ip", "-4", "-o", "address", "show", "dev", "wan1"}), "inet "))
      << State();
  EXPECT_EQ(Router({"ip", "-4", "route", "show", std::string(kBeyondWan2)}), "") << State();
}

// The pending change that the killed daemon executed is on the host after the restart;
// the operator's rollback, or the watchdog at the deadline kept in the store, takes it
// away, the second uplink's address and route too.
void Story::RollBackAfterTheKill(RollbackBy by) {
  const auto restarted = Clock::now();
  ASSERT_EQ(StoredState(), "pending_confirmation")
      << "the restart took longer than the confirmation time left";
  const HostState pending = State();
  EXPECT_TRUE(Has(pending.table, "dport 8080")) << pending;
  const std::string route = std::string(kBeyondWan2) + " via 198.51.100.2 dev wan1";
  EXPECT_TRUE(Has(pending.addresses, "wan1    inet 198.51.100.1/24")) << pending;
  EXPECT_TRUE(Has(pending.routes, route)) << pending;
  EXPECT_EQ(Json(Get("/v1/router/config/pending"), ".pending_confirmation.active"), "true");
  EXPECT_TRUE(testing::RouterLab::QueryA(lab->lan(), "10.77.0.1", "printer.lab.test"));
  if (by == RollbackBy::kOperator) {
    auto rolled = api->Post("/v1/router/config/pending/rollback", R"({"reason":"after the kill"})");
    ASSERT_TRUE(rolled) << rolled.error().Text();
    EXPECT_EQ(rolled->status, 200) << rolled->body;
  } else {
    ASSERT_TRUE(
        Await(kCutDeadline + 30s, 200ms, [&] { return StoredState() != "pending_confirmation"; }));
    std::printf("  rolled back by the watchdog %.1f s after the restart\n",
                Seconds(Clock::now() - restarted));
    // The watchdog's reason, not the start-up's.
    const std::string audit = Get("/v1/router/audit?limit=20");
    EXPECT_EQ(Json(audit,
                   "[.. | objects | select(.action? == \"config.apply.auto_rollback\")][0]"
                   ".summary | endswith(\": unconfirmed live apply timed out\")"),
              "true")
        << audit;
  }
  ExpectNoSecondLink();
}

void Story::Step9SurvivesAKillDuringAnApply() {
  ASSERT_NO_FATAL_FAILURE(KillDuringAnApply(Kill::kMidway, RollbackBy::kOperator));
  ASSERT_NO_FATAL_FAILURE(KillDuringAnApply(Kill::kAnswered, RollbackBy::kOperator));
  ASSERT_NO_FATAL_FAILURE(KillDuringAnApply(Kill::kAnswered, RollbackBy::kWatchdog));
}

void Story::Step10BacksUpResetsAndRestores() {
  ASSERT_NO_FATAL_FAILURE(Stop());
  const std::string backup = lab->dir() + "/router-backup.db";
  testing::ProgramRun ran = Ctl({"backup", "-data", db, "-out", backup});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  ran = Ctl({"factory-reset", "-data", db, "-confirm-factory-reset"});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Json(Get("/v1/router/config"), ".config | tojson"), default_config);
  EXPECT_EQ(StoredState(), "initialized");
  ASSERT_NO_FATAL_FAILURE(Stop());
  ran = Ctl({"restore", "-data", db, "-in", backup, "-confirm-restore"});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  // As after a reboot: the host lost what the router put on it.
  (void)Router({"nft", "delete", "table", "inet", "vantel"});
  ASSERT_TRUE(lab->router().Ip({"address", "flush", "dev", "lan0"}));
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(StoredConfig(), step5_config);
  EXPECT_EQ(StoredState(), "reconciled");
  EXPECT_TRUE(Await(10s, 200ms, [&] { return State() == step5_host; })) << State() << step5_host;
  auto own = testing::RouterLab::QueryA(lab->lan(), "10.77.0.1", "nas.lab.test");
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(*own, std::vector<std::string>{std::string(kNAS)});
}

void Story::Step11EndsCleanly() {
  const std::string managed = LivePidFiles();
  ASSERT_TRUE(Has(managed, "dnsmasq")) << managed;
  ASSERT_NO_FATAL_FAILURE(Stop());
  // The router keeps routing and serving without its daemon, as its host state stays: what
  // still runs in its namespace is exactly the managed daemons that their pid files name.
  std::set<std::string> named;
  const std::string pid_files = LivePidFiles();
  for (std::string_view line : base::Split(pid_files, '\n')) {
    if (!line.empty()) named.insert(std::string(line.substr(line.rfind(' ') + 1)));
  }
  std::set<std::string> running;
  const std::string processes = RouterProcesses();
  for (std::string_view line : base::Split(processes, '\n')) {
    if (!line.empty()) running.insert(std::string(line.substr(0, line.find(' '))));
  }
  EXPECT_EQ(running, named) << processes << LivePidFiles();
  EXPECT_FALSE(Has(processes, CORVANE_DAEMON_PATH)) << processes;
  ASSERT_TRUE(lab->ReleaseDhclientLease());
  const std::vector<std::string> names = {lab->router().Name(), lab->wan(0).Name(),
                                          lab->wan(1).Name(), lab->lan().Name()};
  const std::string dir = lab->dir();
  lab.reset();
  for (const std::string& name : names) {
    EXPECT_FALSE(fs::exists("/run/netns/" + name)) << name;
  }
  for (const std::string& pid : running) {
    EXPECT_TRUE(Await(5s, 50ms, [&] { return Ended(pid); }))
        << "process " << pid << " outlived the lab";
  }
  EXPECT_FALSE(fs::exists(dir)) << dir;
}

}  // namespace

TEST(RouterStoryInTheLab, TheBuiltDaemonRunsTheWholeRouter) {
  CORVANE_SKIP_WITHOUT_LAB();
  for (const char* program :
       {"dhclient", "jq", "curl", "conntrack", "ss", "sqlite3", "dhcpcd", "kea-dhcp6"}) {
    if (!executil::LookPath(program)) {
      CORVANE_SKIP_HOST_TEST(
          base::Sprintf("%s is not installed (scripts/install-deps installs it)", program));
    }
  }
  const auto began = Clock::now();
  Story story;
  ASSERT_NO_FATAL_FAILURE(story.SetUp());
  struct Step {
    const char* name;
    void (Story::*run)();
  };
  const Step steps[] = {
      {"1 start on an empty store", &Story::Step1StartsOnAnEmptyStore},
      {"2 apply the lab configuration", &Story::Step2AppliesTheLabConfiguration},
      {"3 lease the LAN client", &Story::Step3LeasesTheLANClient},
      {"4 resolve and browse", &Story::Step4ResolvesAndBrowses},
      {"5 filter and forward", &Story::Step5FiltersAndForwards},
      {"6 serve IPv6 from the WAN's delegation", &Story::Step6ServesIPv6},
      {"7 fail over and back", &Story::Step7FailsOverAndBack},
      {"8 refuse a lock-out, roll back the unconfirmed", &Story::Step8RefusesAndRollsBack},
      {"9 survive a kill during an apply", &Story::Step9SurvivesAKillDuringAnApply},
      {"10 back up, reset and restore", &Story::Step10BacksUpResetsAndRestores},
      {"11 end cleanly", &Story::Step11EndsCleanly},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string("step ") + step.name);
    const auto started = Clock::now();
    (story.*step.run)();
    if (::testing::Test::HasFailure()) {
      if (story.daemon) std::fprintf(stderr, "daemon output:\n%s\n", story.daemon->Out().c_str());
      FAIL() << "step " << step.name << " failed";
    }
    std::printf("step %s: passed in %.1f s\n", step.name, Seconds(Clock::now() - started));
    std::fflush(stdout);
  }
  std::printf("the story took %.1f s\n", Seconds(Clock::now() - began));
}

}  // namespace corvane::corvane
