// The manager with the real wg-quick, wg and the userspace wireguard-go (this kernel may
// lack the WireGuard module) in the router lab: a tunnel between the router namespace and
// its WAN namespace, each side brought up by a manager from rendered files.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/codec.h"
#include "base/text.h"
#include "config/config.h"
#include "host/executil/process_runner.h"
#include "testing/host_program.h"
#include "testing/lab_ping.h"
#include "testing/netns_lab.h"
#include "vpn/wireguard/manager.h"
#include "vpn/wireguard/render.h"

namespace corvane::wireguard {
namespace {

namespace fs = std::filesystem;

// Where wg and wireguard-go keep the userspace sockets; each side mounts its own over it.
constexpr std::string_view kSocketDir = "/run/wireguard";

// RFC 7748 key pairs: the router has Alice's, the WAN peer Bob's; a third for a new peer.
constexpr std::string_view kRouterPrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
constexpr std::string_view kRouterPublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
constexpr std::string_view kWanPrivate = "XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=";
constexpr std::string_view kWanPublic = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
constexpr std::string_view kOtherPublic = "QiyOemIn17yhNQs+K7cnn3iXuHu2hUt4PGDoAxGuMHk=";
// A site behind WAN 1, the router's second peer.
constexpr std::string_view kSitePrivate = "gKE2U7uRhgP9PXegHJuZkH+2YPV08nV+tIt7ng5ll0g=";
constexpr std::string_view kSitePublic = "1rQkhmIeeAhZHIRudwrq7vhSsvO69+IFQ3UJ+mK0Hm8=";

std::optional<std::string> WireGuardSkipReason() {
  for (const char* program : {"wg", "wg-quick", "wireguard-go"}) {
    if (testing::FindHostProgram(program).empty()) {
      return std::string(program) +
             " is not installed (scripts/install-deps: wireguard-tools, wireguard-go)";
    }
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun for wireguard-go";
  // The mount point of the sides' socket directories; wg-quick would make it on first use.
  if (::mkdir(std::string(kSocketDir).c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot make " + std::string(kSocketDir) + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

config::Config TunnelConfig(std::string_view private_key, int64_t port, std::string_view address,
                            const config::WireGuardPeer& peer) {
  config::WireGuardInterface iface;
  iface.id = "tunnel";
  iface.enabled = true;
  iface.name = "wg0";
  iface.private_key = private_key;
  iface.listen_port = port;
  iface.addresses = {std::string(address)};
  iface.peers = {peer};
  config::Config cfg;
  cfg.vpn.wireguard.interfaces = {iface};
  return cfg;
}

config::WireGuardPeer Peer(std::string id, std::string_view key, std::string allowed) {
  config::WireGuardPeer peer;
  peer.id = std::move(id);
  peer.enabled = true;
  peer.public_key = key;
  peer.allowed_ips = {std::move(allowed)};
  return peer;
}

config::Config RouterConfig(std::string_view peer_key = kWanPublic,
                            std::string allowed = "10.99.0.2/32") {
  return TunnelConfig(kRouterPrivate, 51820, "10.99.0.1/24", Peer("wan", peer_key, allowed));
}

config::Config WanConfig() {
  config::WireGuardPeer router = Peer("router", kRouterPublic, "10.99.0.1/32");
  router.endpoint = testing::RouterLab::WanLink(0).router_v4 + ":51820";
  router.persistent_keepalive = 1;
  return TunnelConfig(kWanPrivate, 0, "10.99.0.2/24", router);
}

// The router's wg0 with `peers`, on an IPv6 address too.
config::Config RouterWith(const std::vector<config::WireGuardPeer>& peers) {
  config::Config cfg = RouterConfig();
  config::WireGuardInterface& iface = cfg.vpn.wireguard.interfaces[0];
  iface.addresses = {"10.99.0.1/24", "fd99::1/64"};
  iface.peers = peers;
  return cfg;
}

config::WireGuardPeer WanPeer() { return Peer("wan", kWanPublic, "10.99.0.2/32"); }

config::WireGuardPeer SitePeer(std::vector<std::string> allowed) {
  config::WireGuardPeer peer = Peer("site", kSitePublic, "");
  peer.allowed_ips = std::move(allowed);
  return peer;
}

// The site's end, behind WAN 1.
config::Config SiteConfig() {
  config::WireGuardPeer router = Peer("router", kRouterPublic, "10.99.0.1/32");
  router.endpoint = testing::RouterLab::WanLink(1).router_v4 + ":51820";
  router.persistent_keepalive = 1;
  return TunnelConfig(kSitePrivate, 0, "10.99.0.3/24", router);
}

// One end of the tunnel: its manager runs inside its namespace with a socket directory and
// a configuration directory of its own.
class Side {
 public:
  Side(const testing::RouterLab& lab, bool router, int wan = 0)
      : lab_(lab),
        router_(router),
        wan_(wan),
        conf_dir_(lab.dir() + (router ? "/router" : "/wan" + std::to_string(wan)) + "/conf"),
        sock_dir_(lab.dir() + (router ? "/router" : "/wan" + std::to_string(wan)) + "/sock"),
        logger_(sink_, clock_, base::LogLevel::kDebug) {
    fs::create_directories(sock_dir_);
  }

  [[nodiscard]] const std::string& conf_dir() const { return conf_dir_; }
  [[nodiscard]] const std::string& sock_dir() const { return sock_dir_; }

  // With `table`, the files carry wg-quick's Table setting, which the renderer never writes.
  [[nodiscard]] base::Status Apply(const config::Config& cfg,
                                   const std::vector<std::string>& disable = {},
                                   const std::string& table = "") const {
    auto set = Render(cfg);
    if (!set) return std::unexpected(set.error());
    for (InterfaceConfig& entry : set->interfaces) {
      if (table.empty()) break;
      const std::string after = "SaveConfig = false\n";
      entry.config.insert(entry.config.find(after) + after.size(), "Table = " + table + "\n");
    }
    auto done = Run([&](Manager& manager) -> std::expected<std::string, base::Error> {
      auto applied = manager.ApplyWireGuard(base::Context::Background(), *set, disable);
      if (!applied) return std::unexpected(applied.error());
      return std::string();
    });
    if (!done) return std::unexpected(done.error());
    return {};
  }

  [[nodiscard]] std::expected<std::vector<PeerStatus>, base::Error> Status(
      const config::Config& cfg) const {
    auto listed = Run([&](Manager& manager) -> std::expected<std::string, base::Error> {
      auto records = manager.ListWireGuardStatus(base::Context::Background(), cfg);
      if (!records) return std::unexpected(records.error());
      return json::Encode(*records);
    });
    if (!listed) return std::unexpected(listed.error());
    return json::Decode<std::vector<PeerStatus>>(*listed, json::Mode::kStrict);
  }

  // The output of a host command run beside the manager.
  [[nodiscard]] std::expected<std::string, base::Error> Command(
      std::vector<std::string> argv) const {
    return Run([&](Manager&) -> std::expected<std::string, base::Error> {
      executil::ProcessRunner runner;
      auto out = runner.Run(base::Context::Background(), {.name = argv.front(),
                                                          .args = {argv.begin() + 1, argv.end()},
                                                          .timeout = std::chrono::seconds(10)});
      if (!out) return std::unexpected(out.error());
      return out->output;
    });
  }

 private:
  [[nodiscard]] std::expected<std::string, base::Error> Run(
      const std::function<std::expected<std::string, base::Error>(Manager&)>& fn) const {
    const std::map<std::string, std::string> replace = {{std::string(kSocketDir), sock_dir_}};
    auto in_child = [&]() -> std::expected<std::string, base::Error> {
      executil::ProcessRunner runner;
      Manager manager({.config_dir = conf_dir_, .command_timeout = std::chrono::seconds(20)},
                      runner, logger_);
      return fn(manager);
    };
    return router_ ? lab_.RunInRouter(in_child, replace) : lab_.RunInWan(wan_, in_child, replace);
  }

  const testing::RouterLab& lab_;
  bool router_;
  int wan_;
  std::string conf_dir_;
  std::string sock_dir_;
  base::StdoutLogSink sink_;
  base::SystemClock clock_;
  base::Logger logger_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

base::Status PingUntilAnswered(const testing::Netns& ns, const std::string& address) {
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto out = ns.Run({"ping", "-n", "-c", "1", "-W", "2", address});
    if (out) return {};
    last = out.error();
  }
  return std::unexpected(*last);
}

// A lab per test; without one the test skips saying why.
class ManagerLab : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_SKIP_WITHOUT_LAB();
    auto started = testing::RouterLab::Start();
    ASSERT_TRUE(started) << started.error().Text();
    lab_ = std::move(*started);
  }

  std::unique_ptr<testing::RouterLab> lab_;
};

TEST_F(ManagerLab, TunnelCarriesPingAndStatusReportsTheActivePeer) {
  if (auto reason = WireGuardSkipReason()) GTEST_SKIP() << *reason;
  const testing::RouterLab& lab = *lab_;
  const Side router(lab, /*router=*/true);
  const Side wan(lab, /*router=*/false);

  auto router_up = router.Apply(RouterConfig());
  ASSERT_TRUE(router_up) << router_up.error().Text();
  auto wan_up = wan.Apply(WanConfig());
  ASSERT_TRUE(wan_up) << wan_up.error().Text();
  auto pinged = PingUntilAnswered(lab.wan(), "10.99.0.1");
  ASSERT_TRUE(pinged) << pinged.error().Text();

  auto peers = router.Status(RouterConfig());
  ASSERT_TRUE(peers) << peers.error().Text();
  ASSERT_EQ(peers->size(), 1u) << json::Encode(*peers);
  const PeerStatus& peer = peers->front();
  EXPECT_EQ(peer.interface_id, "tunnel");
  EXPECT_EQ(peer.interface, "wg0");
  EXPECT_EQ(peer.peer_id, "wan");
  EXPECT_EQ(peer.public_key, kWanPublic);
  EXPECT_TRUE(peer.endpoint.starts_with(testing::RouterLab::WanLink(0).peer_v4 + ":"))
      << peer.endpoint;
  EXPECT_EQ(peer.allowed_ips, std::vector<std::string>{"10.99.0.2/32"});
  EXPECT_TRUE(peer.configured && peer.observed && peer.active);
  EXPECT_EQ(peer.state, "active");
  EXPECT_TRUE(peer.latest_handshake_at.has_value());
  EXPECT_GT(peer.transfer_rx_bytes, 0);
  EXPECT_GT(peer.transfer_tx_bytes, 0);

  EXPECT_TRUE(wan.Apply(config::Config{}, {"wg0"}));
  EXPECT_TRUE(router.Apply(config::Config{}, {"wg0"}));
}

TEST_F(ManagerLab, SecondApplyReplacesTheFileAndDisableRemovesTheInterface) {
  if (auto reason = WireGuardSkipReason()) GTEST_SKIP() << *reason;
  const Side router(*lab_, /*router=*/true);
  const std::string file = router.conf_dir() + "/wg0.conf";

  auto first = router.Apply(RouterConfig());
  ASSERT_TRUE(first) << first.error().Text();
  auto peers = router.Command({"wg", "show", "wg0", "peers"});
  ASSERT_TRUE(peers) << peers.error().Text();
  EXPECT_EQ(*peers, std::string(kWanPublic) + "\n");

  const config::Config changed = RouterConfig(kOtherPublic, "10.99.0.3/32");
  auto second = router.Apply(changed);
  ASSERT_TRUE(second) << second.error().Text();
  auto rendered = Render(changed);
  ASSERT_TRUE(rendered);
  EXPECT_EQ(ReadFile(file), rendered->interfaces[0].config);
  peers = router.Command({"wg", "show", "wg0", "allowed-ips"});
  ASSERT_TRUE(peers) << peers.error().Text();
  EXPECT_EQ(*peers, std::string(kOtherPublic) + "\t10.99.0.3/32\n");

  auto disabled = router.Apply(config::Config{}, {"wg0"});
  ASSERT_TRUE(disabled) << disabled.error().Text();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(router.Command({"ip", "link", "show", "wg0"}));
  EXPECT_TRUE(fs::is_empty(router.sock_dir())) << "wireguard-go's socket went with it";
}

// The line of `peer` in `wg show wg0 latest-handshakes`, its time included.
std::string HandshakeOf(const Side& router, std::string_view peer) {
  auto shown = router.Command({"wg", "show", "wg0", "latest-handshakes"});
  if (!shown) return "error: " + shown.error().Text();
  for (std::string_view line : base::Split(*shown, '\n')) {
    if (line.starts_with(peer)) return std::string(line);
  }
  return "none";
}

std::string Ifindex(const Side& router) {
  auto shown = router.Command({"cat", "/sys/class/net/wg0/ifindex"});
  return shown ? *shown : "error: " + shown.error().Text();
}

// A second peer comes and goes on the running interface while the first one's tunnel
// carries a ping every 50 ms: no echo is lost, the first peer's session is the one it had,
// and the interface is the same device throughout; the second peer's tunnel works and its
// prefix is routed while it is there. A change that the host refuses part way (a route of
// the new peer's prefix through another device) is undone in place.
TEST(ManagerTwoWansLab, APeerComesAndGoesWhileAnotherKeepsItsTunnel) {
  CORVANE_SKIP_WITHOUT_LAB();
  if (auto reason = WireGuardSkipReason()) GTEST_SKIP() << *reason;
  auto started = testing::RouterLab::Start({.wans = 2});
  ASSERT_TRUE(started) << started.error().Text();
  const testing::RouterLab& lab = **started;
  const Side router(lab, /*router=*/true);
  const Side wan(lab, /*router=*/false, 0);
  const Side site(lab, /*router=*/false, 1);
  const std::vector<std::string> site_ips = {"10.99.0.3/32", "10.50.0.0/16"};

  ASSERT_TRUE(router.Apply(RouterWith({WanPeer()})));
  ASSERT_TRUE(wan.Apply(WanConfig()));
  ASSERT_TRUE(PingUntilAnswered(lab.wan(0), "10.99.0.1"));
  const std::string handshake = HandshakeOf(router, kWanPublic);
  const std::string ifindex = Ifindex(router);
  auto ping = testing::LabPing::Start(lab.wan(0), "10.99.0.1", lab.dir() + "/ping.out");
  ASSERT_TRUE(ping) << ping.error().Text();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto added = router.Apply(RouterWith({WanPeer(), SitePeer(site_ips)}));
  ASSERT_TRUE(added) << added.error().Text();
  ASSERT_TRUE(site.Apply(SiteConfig()));
  auto reached = PingUntilAnswered(lab.wan(1), "10.99.0.1");
  EXPECT_TRUE(reached) << reached.error().Text();
  auto routes = router.Command({"ip", "-4", "route", "show", "dev", "wg0"});
  ASSERT_TRUE(routes) << routes.error().Text();
  EXPECT_NE(routes->find("10.50.0.0/16"), std::string::npos) << *routes;

  auto removed = router.Apply(RouterWith({WanPeer()}));
  ASSERT_TRUE(removed) << removed.error().Text();
  routes = router.Command({"ip", "-4", "route", "show", "dev", "wg0"});
  ASSERT_TRUE(routes) << routes.error().Text();
  EXPECT_EQ(routes->find("10.50.0.0/16"), std::string::npos) << *routes;

  // 10.50.0.0/16 through the WAN: the new peer's route cannot be added, the change is undone.
  ASSERT_TRUE(lab.router().Ip({"route", "add", "10.50.0.0/16", "via", "192.0.2.2"}));
  auto refused = router.Apply(RouterWith({WanPeer(), SitePeer(site_ips)}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().ends_with("; WireGuard transaction rolled back"))
      << refused.error().Text();
  auto peers = router.Command({"wg", "show", "wg0", "peers"});
  ASSERT_TRUE(peers) << peers.error().Text();
  EXPECT_EQ(*peers, std::string(kWanPublic) + "\n");
  auto rendered = Render(RouterWith({WanPeer()}));
  ASSERT_TRUE(rendered);
  EXPECT_EQ(ReadFile(router.conf_dir() + "/wg0.conf"), rendered->interfaces[0].config);

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto result = ping->Stop();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->lost, 0) << "longest gap " << result->longest_gap << " of " << result->last
                             << ":\n"
                             << ReadFile(lab.dir() + "/ping.out");
  EXPECT_GT(result->answered, 10);
  EXPECT_EQ(HandshakeOf(router, kWanPublic), handshake) << "the first peer's session went on";
  EXPECT_EQ(Ifindex(router), ifindex) << "the interface stayed up";
}

// What a peer change leaves in place (routes of every table, rules, nftables tables) is
// what `wg-quick up` of the same file makes on a new interface: prefixes beyond the
// interface's addresses, IPv6, and default routes with wg-quick's table, rules and
// firewall, added and then removed again, for each kind of Table setting.
TEST_F(ManagerLab, RoutesChangedInPlaceAreThoseOfAFreshUp) {
  if (auto reason = WireGuardSkipReason()) GTEST_SKIP() << *reason;
  const Side router(*lab_, /*router=*/true);
  auto state = [&]() {
    std::string out;
    for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{
             {"ip", "-4", "route", "show", "table", "all", "dev", "wg0"},
             {"ip", "-6", "route", "show", "table", "all", "dev", "wg0"},
             {"ip", "-4", "rule", "show"},
             {"ip", "-6", "rule", "show"},
             {"nft", "list", "tables"}}) {
      auto shown = router.Command(argv);
      out += "$";
      for (const std::string& arg : argv) out += " " + arg;
      // In any order; a new device gets a link-local address of its own.
      std::vector<std::string> lines;
      for (std::string_view line : base::Split(shown ? *shown : shown.error().Text(), '\n')) {
        if (line.find("fe80:") == std::string_view::npos) lines.emplace_back(line);
      }
      std::ranges::sort(lines);
      for (const std::string& line : lines) out += "\n" + line;
    }
    return out;
  };
  const std::vector<std::vector<config::WireGuardPeer>> steps = {
      {WanPeer(), SitePeer({"10.99.0.3/32", "10.50.0.0/16", "fd50::/64"})},
      {WanPeer(), SitePeer({"10.99.0.3/32", "0.0.0.0/0"})},
      {WanPeer(), SitePeer({"10.99.0.3/32", "0.0.0.0/0", "::/0"})},
      {WanPeer(), SitePeer({"::/0"})},
      {WanPeer()},
  };
  // The main table and its default-route handling; a numbered table, where every prefix
  // (a default one too) is a route of that table; no routes at all.
  const std::pair<std::string, std::vector<size_t>> tables[] = {
      {"", {0, 1, 2, 3, 4}}, {"1234", {0, 1, 4}}, {"off", {0, 4}}};
  for (const auto& [table, walk] : tables) {
    SCOPED_TRACE("table " + table);
    ASSERT_TRUE(router.Apply(RouterWith({WanPeer()}), {}, table));
    for (size_t i : walk) {
      SCOPED_TRACE(i);
      const std::string ifindex = Ifindex(router);
      auto changed = router.Apply(RouterWith(steps[i]), {}, table);
      ASSERT_TRUE(changed) << changed.error().Text();
      EXPECT_EQ(Ifindex(router), ifindex) << "changed in place";
      const std::string in_place = state();
      ASSERT_TRUE(router.Apply(config::Config{}, {"wg0"}));
      ASSERT_TRUE(router.Apply(RouterWith(steps[i]), {}, table));
      EXPECT_EQ(in_place, state());
    }
    EXPECT_TRUE(router.Apply(config::Config{}, {"wg0"}));
  }
}

// The dump lists the interfaces' private keys: a `wg` that prints one and then fails must
// leave none of its text in the error.
TEST_F(ManagerLab, FailedDumpKeepsItsTextOutOfTheError) {
  const std::string wg = testing::FindHostProgram("wg");
  if (wg.empty()) GTEST_SKIP() << "wg is not installed (scripts/install-deps: wireguard-tools)";
  const testing::RouterLab& lab = *lab_;
  const std::string fake = lab.dir() + "/wg";
  std::ofstream(fake) << "#!/bin/sh\n"
                      << "printf 'wg0\\t" << kRouterPrivate << "\\t" << kRouterPublic
                      << "\\t51820\\toff\\n'\n"
                      << "printf 'wg0\\t" << kWanPublic
                      << "\\t(none)\\t192.0.2.2:4000\\t10.99.0.2/32\\t0\\t1\\t2\\toff\\n'\n"
                      << "echo 'Unable to access interface: Operation not permitted' >&2\n"
                      << "exit 1\n";
  ASSERT_EQ(::chmod(fake.c_str(), 0700), 0);
  base::StdoutLogSink sink;
  base::SystemClock clock;
  const base::Logger logger(sink, clock, base::LogLevel::kDebug);
  auto text = lab.RunInRouter(
      [&]() -> std::expected<std::string, base::Error> {
        executil::ProcessRunner runner;
        Manager manager({.config_dir = lab.dir() + "/conf"}, runner, logger);
        auto listed = manager.ListWireGuardStatus(base::Context::Background(), RouterConfig());
        if (listed) return std::unexpected(base::Error("the failing dump was accepted"));
        return listed.error().Text();
      },
      {{wg, fake}});
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "wg show all dump failed: exit status 1");
}

}  // namespace
}  // namespace corvane::wireguard
