// A whole router plan run for real: compiled from a configuration with a static WAN and a
// LAN with DHCP, executed in the router namespace by the Linux executor with this adapter
// in its interface, route and sysctl slots, dnsmasq and nftables; the LAN's client then
// gets a lease and reaches the WAN's web server through the NAT.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "dhcpdns/dnsmasq/manager.h"
#include "firewall/nft/apply.h"
#include "host/executil/process_runner.h"
#include "host/supervise/supervise.h"
#include "network/linuxcmd/adapter.h"
#include "router/apply/executor.h"
#include "router/compile/router_transition.h"
#include "testing/fake_appliers.h"
#include "testing/lab_config.h"
#include "testing/netns_lab.h"

namespace corvane::linuxcmd {
namespace {

namespace fs = std::filesystem;

// Runs `plan` in the router namespace with the real appliers where the plan touches the
// network, and recording fakes for the services that stay off. The step statuses, one a
// line, or the run's error.
std::expected<std::string, base::Error> ExecuteInRouter(const testing::RouterLab& lab,
                                                        const compile::ApplyPlan& plan) {
  // The managers' runtime and log directories, private to this run.
  fs::create_directories(lab.dir() + "/run");
  fs::create_directories(lab.dir() + "/log");
  const std::map<std::string, std::string> replace = {{"/run", lab.dir() + "/run"},
                                                      {"/var/log", lab.dir() + "/log"}};
  return lab.RunInRouter(
      [&]() -> std::expected<std::string, base::Error> {
        executil::ProcessRunner runner;
        supervise::HostProcessProbe probe(runner);
        base::StdoutLogSink sink;
        base::SystemClock clock;
        base::Logger logger(sink, clock);
        Adapter adapter = New(logger, runner, probe);
        dnsmasq::Manager dns(dnsmasq::ManagerSettings{}, runner, probe, logger);
        nft::Applier firewall(logger, runner);
        testing::FakeApplierSet fakes;
        apply::Appliers appliers = fakes.All();
        appliers.interfaces = &adapter;
        appliers.routes = &adapter;
        appliers.sysctls = &adapter;
        appliers.dnsmasq = &dns;
        appliers.firewall = &firewall;
        const apply::Executor executor = apply::Executor::Linux(appliers, logger, clock);
        apply::Execution run = executor.Execute(base::Context::Background(), plan);
        if (run.error) return std::unexpected(*run.error);
        std::string statuses;
        const std::vector<apply::StepResult> steps =
            run.result.steps.value_or(std::vector<apply::StepResult>{});
        for (const apply::StepResult& step : steps) {
          statuses += step.action + " " + step.status + "\n";
        }
        return statuses;
      },
      replace);
}

TEST(AdapterEndToEndLab, StaticWANAndDHCPLANServeTheLANClientThroughNAT) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto started = testing::RouterLab::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::RouterLab& lab = **started;
  ASSERT_TRUE(lab.StartWanDNS({{"www.example.test", "192.0.2.2"}}));
  auto web = lab.StartWanWeb();
  ASSERT_TRUE(web) << web.error().Text();
  (*web)->Handle("/hello", [](const testing::HttpRequestRecord&) {
    return testing::HttpReply::Text(200, "hello from the wan");
  });

  const config::Config desired = testing::LabRouterConfig();
  auto plan = compile::RouterTransitionPlan(desired, desired, /*has_current=*/false);
  ASSERT_TRUE(plan) << plan.error().error.Text();
  auto statuses = ExecuteInRouter(lab, *plan);
  ASSERT_TRUE(statuses) << statuses.error().Text();
  EXPECT_NE(statuses->find("interface.address.ensure applied"), std::string::npos) << *statuses;
  EXPECT_NE(statuses->find("route.default.ensure applied"), std::string::npos) << *statuses;
  EXPECT_NE(statuses->find("firewall.nftables.apply applied"), std::string::npos) << *statuses;

  auto route = lab.router().Run({"ip", "-4", "route", "show", "default"});
  ASSERT_TRUE(route) << route.error().Text();
  EXPECT_NE(route->output.find("default via 192.0.2.2 dev wan0"), std::string::npos)
      << route->output;

  auto lease = lab.RequestLease();
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_TRUE(lease->address.starts_with("10.77.0.")) << lease->address;
  EXPECT_EQ(lease->router, "10.77.0.1");

  // The WAN namespace has no route back to 10.77.0.0/24: only the NAT can answer.
  auto fetched = lab.RunInLan(0, []() -> std::expected<std::string, base::Error> {
    executil::ProcessRunner runner;
    auto out = runner.Run(base::Context::Background(),
                          {.name = "curl",
                           .args = {"-sS", "-m", "10", "http://192.0.2.2/hello"},
                           .timeout = std::chrono::seconds(15)});
    if (!out) return std::unexpected(out.error());
    return out->output;
  });
  ASSERT_TRUE(fetched) << fetched.error().Text();
  EXPECT_EQ(*fetched, "hello from the wan");
}

}  // namespace
}  // namespace corvane::linuxcmd
