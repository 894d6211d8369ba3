// The WAN checks for real in the router lab with two WAN links: real ping through each WAN
// device, the Linux adapter's ip commands under the Linux executor, read back with `ip -j`;
// and the DHCP recovery with the adapter's real DHCP client against the WAN namespace's
// dnsmasq. The service runs in a child inside the router namespace; a far end goes down
// from there too, through the WAN namespace's own `ip`.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "diagnostics/diagnostics.h"
#include "host/executil/look_path.h"
#include "host/executil/process_runner.h"
#include "host/supervise/files.h"
#include "host/supervise/supervise.h"
#include "network/linuxcmd/adapter.h"
#include "network/routes/routes.h"
#include "router/apply/executor.h"
#include "router/service/wan/wan_fixture_test.h"
#include "testing/fake_appliers.h"
#include "testing/netns_lab.h"
#include "testing/path_scripts.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

// The router namespace's IPv4 default routes as "via dev metric" texts, a multipath route's
// next hops as "via dev metric weight" each; sorted.
std::expected<std::string, base::Error> DefaultRoutes(executil::Runner& runner) {
  auto out = runner.Run(base::Context::Background(),
                        {.name = "ip", .args = {"-4", "-j", "route", "show", "default"}});
  if (!out) return std::unexpected(out.error());
  auto parsed = routes::ParseIPJSONRoutes(out->output);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<std::string> texts;
  for (const routes::Route& r : *parsed) {
    std::string text = base::Sprintf("%s %s %d", r.gateway, r.interface, r.metric);
    if (r.weight > 0) text += base::Sprintf(" weight %d", r.weight);
    texts.push_back(text);
  }
  std::ranges::sort(texts);
  std::string joined;
  for (const std::string& t : texts) joined += (joined.empty() ? "" : ", ") + t;
  return joined;
}

// What the daemon's live mode gives the service: the adapter in the interface, route and
// sysctl slots (dnsmasq and the firewall are not touched by these plans), ping through the
// operating system, the host's route reader.
struct LiveService {
  explicit LiveService(const std::string& db, const std::string& dhcp_dir)
      : logger(sink, clock), probe(runner), adapter(logger, runner, probe, [&] {
          linuxcmd::AdapterSettings s;
          s.dhcp_run_dir = dhcp_dir;
          return s;
        }()) {
    auto opened = store::OpenSQLite(base::Context::Background(), db, {});
    if (!opened) {
      error = opened.error();
      return;
    }
    store = std::move(*opened);
    apply::Appliers appliers = fakes.All();
    appliers.interfaces = &adapter;
    appliers.routes = &adapter;
    appliers.sysctls = &adapter;
    executor.emplace(apply::Executor::Linux(appliers, logger, clock));
    ServiceRuntime runtime;
    runtime.executor = &*executor;
    runtime.diagnostics_runner = &ping;
    runtime.routes = &route_reader;
    service = NewWithRuntime(*store, runtime);
  }

  base::Status Store(const config::Config& cfg) {
    auto replaced =
        store->ReplaceConfigIfUnchanged(base::Context::Background(), cfg, std::nullopt, "pre-apply",
                                        {"lab", "config.apply", "lab config"});
    if (!replaced) return std::unexpected(replaced.error());
    return {};
  }

  base::StdoutLogSink sink;
  base::SystemClock clock;
  base::Logger logger;
  executil::ProcessRunner runner;
  supervise::HostProcessProbe probe;
  linuxcmd::Adapter adapter;
  testing::FakeApplierSet fakes;
  std::optional<apply::Executor> executor;
  diagnostics::OSRunner ping;
  routes::OSReader route_reader;
  std::unique_ptr<store::SQLiteStore> store;
  std::unique_ptr<Service> service;
  std::optional<base::Error> error;
};

// Sets WAN `index`'s far end down or up, from inside the router namespace's child.
base::Status FarEnd(const testing::RouterLab& lab, int index, bool up) {
  auto run = lab.wan(index).Run({"ip", "link", "set", "eth0", up ? "up" : "down"});
  if (!run) return std::unexpected(run.error());
  return {};
}

// Runs `steps` (each a check and then a route read) in the router namespace; the routes
// after each step, one a line, or the first failure.
using Step = std::function<base::Status(LiveService&)>;
std::expected<std::string, base::Error> RunSteps(const testing::RouterLab& lab,
                                                 const config::Config& cfg,
                                                 const std::vector<Step>& steps) {
  const std::string db = lab.dir() + "/router.db";
  const std::string dhcp = lab.dir() + "/dhcp";
  return lab.RunInRouter([&]() -> std::expected<std::string, base::Error> {
    LiveService live(db, dhcp);
    if (live.error) return std::unexpected(*live.error);
    if (auto stored = live.Store(cfg); !stored) return std::unexpected(stored.error());
    std::string out;
    for (const Step& step : steps) {
      if (auto done = step(live); !done) return std::unexpected(done.error());
      auto routes = DefaultRoutes(live.runner);
      if (!routes) return std::unexpected(routes.error());
      out += *routes + "\n";
    }
    return out;
  });
}

// After a far end comes back: waits up to 10 s until its gateway answers a ping through
// `device`, as it does for the next cycle of a running router.
Step AwaitReachable(std::string device, std::string gateway) {
  return [device, gateway](LiveService& live) -> base::Status {
    std::string last;
    for (int i = 0; i < 20; ++i) {
      auto ping = live.runner.Run(
          base::Context::Background(),
          {.name = "ping", .args = {"-4", "-I", device, "-c", "1", "-W", "1", gateway}});
      if (ping) return {};
      last = ping.error().Text();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return std::unexpected(base::Error("gateway " + gateway + " stays unreachable: " + last));
  };
}

Step FailoverCycle() {
  return [](LiveService& live) -> base::Status {
    WANCheckRun<WANFailoverDecision> run = WANTestPeer(*live.service).Failover();
    if (run.error) return std::unexpected(*run.error);
    return {};
  };
}

Step LoadBalanceCycle() {
  return [](LiveService& live) -> base::Status {
    WANCheckRun<WANLoadBalanceDecision> run = WANTestPeer(*live.service).LoadBalance();
    if (run.error) return std::unexpected(*run.error);
    return {};
  };
}

Step Then(Step first, Step second) {
  return [first, second](LiveService& live) -> base::Status {
    if (auto done = first(live); !done) return done;
    return second(live);
  };
}

std::unique_ptr<testing::RouterLab> StartLab(int wans) {
  auto started = testing::RouterLab::Start({.wans = wans, .lans = 1});
  if (!started) {
    ADD_FAILURE() << started.error().Text();
    return nullptr;
  }
  return std::move(*started);
}

TEST(WANHealthLab, FailoverMovesTheDeadLinksRouteAndBack) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = StartLab(2);
  ASSERT_TRUE(lab);
  // What the configuration apply installed: each member at its metric.
  ASSERT_TRUE(lab->router().Ip(
      {"route", "add", "default", "via", "192.0.2.2", "dev", "wan0", "metric", "100"}));
  ASSERT_TRUE(lab->router().Ip(
      {"route", "add", "default", "via", "198.51.100.2", "dev", "wan1", "metric", "200"}));
  const testing::RouterLab& l = *lab;
  auto seen = RunSteps(
      l, FailoverConfig(1, 1),
      {FailoverCycle(), Then([&](LiveService&) { return FarEnd(l, 0, false); }, FailoverCycle()),
       FailoverCycle(),
       Then([&](LiveService&) { return FarEnd(l, 0, true); },
            Then(AwaitReachable("wan0", "192.0.2.2"), FailoverCycle()))});
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(*seen,
            "192.0.2.2 wan0 100, 198.51.100.2 wan1 200\n"
            "192.0.2.2 wan0 10201, 198.51.100.2 wan1 200\n"
            "192.0.2.2 wan0 10201, 198.51.100.2 wan1 200\n"
            "192.0.2.2 wan0 100, 198.51.100.2 wan1 200\n");
}

TEST(WANHealthLab, LoadBalanceDropsAndRegainsTheDeadNextHop) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = StartLab(2);
  ASSERT_TRUE(lab);
  ASSERT_TRUE(lab->router().Ip({"route", "add", "default", "metric", "50", "nexthop", "via",
                                "192.0.2.2", "dev", "wan0", "weight", "1", "nexthop", "via",
                                "198.51.100.2", "dev", "wan1", "weight", "3"}));
  const testing::RouterLab& l = *lab;
  auto seen = RunSteps(l, LoadBalanceConfig(1, 1),
                       {LoadBalanceCycle(),
                        Then([&](LiveService&) { return FarEnd(l, 1, false); }, LoadBalanceCycle()),
                        Then([&](LiveService&) { return FarEnd(l, 1, true); },
                             Then(AwaitReachable("wan1", "198.51.100.2"), LoadBalanceCycle()))});
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(*seen,
            "192.0.2.2 wan0 50 weight 1, 198.51.100.2 wan1 50 weight 3\n"
            "192.0.2.2 wan0 50\n"
            "192.0.2.2 wan0 50 weight 1, 198.51.100.2 wan1 50 weight 3\n");
}

// Waits up to 15 s for a main-table default route on wan0.
base::Status AwaitDefaultRoute(LiveService& live) {
  for (int i = 0; i < 150; ++i) {
    auto kernel = live.route_reader.List(base::Context::Background());
    if (kernel && MainDefaultRouteForInterfacePresent(*kernel, "wan0")) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected(base::Error("no default route on wan0"));
}

TEST(WANHealthLab, DHCPRecoveryRestartsTheClientAndTheRouteReturns) {
  CORVANE_SKIP_WITHOUT_LAB();
  if (!executil::LookPath("dhclient")) CORVANE_SKIP_HOST_TEST("dhclient is not installed");
  auto lab = StartLab(1);
  ASSERT_TRUE(lab);
  ASSERT_TRUE(lab->StartWanDNS({{"www.example.test", "192.0.2.2"}}, 0, /*dhcp=*/true));
  // The host's resolver file and dhclient's hooks stay out of it; systemd-resolved "runs".
  fs::create_directories(lab->dir() + "/hooks");
  std::ofstream(lab->dir() + "/resolv.conf") << "nameserver 127.0.0.53\n";
  testing::PathScripts scripts;
  scripts.Install("resolvectl", "exit 0\n");
  scripts.Install("systemctl", "exit 0\n");
  std::map<std::string, std::string> replace = {{"/etc/resolv.conf", lab->dir() + "/resolv.conf"}};
  for (const char* hooks :
       {"/etc/dhcp/dhclient-enter-hooks.d", "/etc/dhcp/dhclient-exit-hooks.d"}) {
    if (fs::is_directory(hooks)) replace[hooks] = lab->dir() + "/hooks";
  }
  config::Config cfg = TwoWANConfig();
  cfg.networks.pop_back();  // wan0 only
  for (config::NetworkConfig& n : cfg.networks) {
    if (n.id != "wan") continue;
    n.interface.mode = "dhcp";
    n.interface.address.clear();
    n.interface.gateway.clear();
    n.cidr.clear();
  }
  const std::string db = lab->dir() + "/router.db";
  const std::string dhcp = lab->dir() + "/dhcp";
  auto seen = lab->RunInRouter(
      [&]() -> std::expected<std::string, base::Error> {
        LiveService live(db, dhcp);
        if (live.error) return std::unexpected(*live.error);
        if (auto stored = live.Store(config::Normalize(cfg)); !stored) {
          return std::unexpected(stored.error());
        }
        // The client the configuration apply started, and its route.
        if (auto started = live.adapter.EnsureDHCPClient(base::Context::Background(), "wan0");
            !started) {
          return std::unexpected(started.error());
        }
        if (auto route = AwaitDefaultRoute(live); !route) return std::unexpected(route.error());
        const std::optional<int64_t> first = supervise::ReadPIDFile(dhcp + "/wan0.pid");
        // The route goes; the next cycle restarts the client.
        auto deleted =
            live.runner.Run(base::Context::Background(),
                            {.name = "ip", .args = {"route", "del", "default", "dev", "wan0"}});
        if (!deleted) return std::unexpected(deleted.error());
        WANDHCPRecoveryRun run = WANTestPeer(*live.service).DHCPRecovery();
        if (run.error) return std::unexpected(*run.error);
        if (auto route = AwaitDefaultRoute(live); !route) return std::unexpected(route.error());
        const std::optional<int64_t> second = supervise::ReadPIDFile(dhcp + "/wan0.pid");
        std::string out;
        for (const std::string& i : run.interfaces) out += "restarted " + i + "\n";
        out += base::Sprintf("pids %d %d\n", first.value_or(0), second.value_or(0));
        // A second cycle finds the route and does nothing.
        WANDHCPRecoveryRun again = WANTestPeer(*live.service).DHCPRecovery();
        out += base::Sprintf("again %d\n", static_cast<int64_t>(again.interfaces.size()));
        return out;
      },
      replace);
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_NE(seen->find("restarted wan0\n"), std::string::npos) << *seen;
  EXPECT_NE(seen->find("again 0\n"), std::string::npos) << *seen;
  int64_t first = 0;
  int64_t second = 0;
  ASSERT_EQ(std::sscanf(seen->substr(seen->find("pids")).c_str(), "pids %ld %ld", &first, &second),
            2)
      << *seen;
  EXPECT_NE(first, 0);
  EXPECT_NE(second, 0);
  EXPECT_NE(first, second);
  lab->Own(second);
}

}  // namespace
}  // namespace corvane::service
