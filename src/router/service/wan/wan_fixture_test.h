// Shared setup of the WAN health tests: a Linux-mode service over the test executor with a
// scripted ping and route reader, the two-WAN configurations they store, and WANTestPeer
// for the checks and state steps that only the WAN health task calls.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "config/config.h"
#include "config/normalize.h"
#include "diagnostics/diagnostics.h"
#include "network/routes/routes.h"
#include "observability/metrics/report.h"
#include "router/service/feeds/refresh.h"
#include "router/service/lifecycle/lifecycle_fixture_test.h"
#include "router/service/wan/dynamic_dns.h"
#include "router/service/wan/health.h"
#include "router/service/wan/wan.h"
#include "router/validate/validate.h"
#include "testing/fake_service_readers.h"
#include "testing/recording_log.h"

namespace corvane::service {

class WANTestPeer {
 public:
  explicit WANTestPeer(Service& service) : s_(service) {}

  WANDHCPRecoveryRun DHCPRecovery() { return s_.wan().RunWANDHCPRecoveryCheck(Ctx(), "system"); }
  WANCheckRun<WANFailoverDecision> Failover() {
    return s_.wan().RunWANFailoverCheck(Ctx(), "system");
  }
  WANCheckRun<WANLoadBalanceDecision> LoadBalance() {
    return s_.wan().RunWANLoadBalanceCheck(Ctx(), "system");
  }
  WANFailoverUpdate UpdateFailover(const std::vector<WANFailoverProbeOutcome>& outcomes) {
    return s_.wan().UpdateWANFailoverStates(outcomes);
  }
  WANLoadBalanceUpdate UpdateLoadBalance(const std::vector<WANLoadBalanceProbeOutcome>& outcomes) {
    return s_.wan().UpdateWANLoadBalanceStates(outcomes);
  }
  void CommitFailover(const std::vector<WANFailoverDecision>& d) {
    s_.wan().CommitWANFailoverMetrics(d);
  }
  void CommitLoadBalance(const std::vector<WANLoadBalanceDecision>& d) {
    s_.wan().CommitWANLoadBalanceRoutes(d);
  }
  // What a configuration plan's run does to the runtime view.
  apply::Execution ExecuteConfigPlan(const compile::ApplyPlan& plan);  // test_peers.cpp
  // The configuration lock, as an apply holds it across its plan.
  std::unique_lock<std::mutex> HoldConfigLock();  // test_peers.cpp
  void Cycle(const base::Logger& log) { s_.wan().RunWANHealthCycle(Ctx(), "system", log); }
  DynamicDNSDelay DDNSDelay(base::Time now, base::Time retry) {
    return s_.wan().DynamicDNSSchedulerDelay(Ctx(), now, retry);
  }
  RefreshOutcome<DynamicDNSRefreshResult> RefreshOnly(const DynamicDNSProviderSet& only) {
    return s_.wan().RefreshDynamicDNSProviders(Ctx(), "system", &only);
  }

 private:
  static base::Context Ctx() { return base::Context::Background(); }
  Service& s_;
};

// ping answers by target: a target in `down` fails with exit code 1 and "exit status 1";
// every other target answers. Records each call as "<interface> <target>".
class ScriptedPing final : public diagnostics::CommandRunner {
 public:
  Outcome Run(const base::Context& /*ctx*/, std::string_view program,
              const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    const std::string interface = args.size() > 2 ? args[2] : std::string();
    const std::string target = args.empty() ? std::string() : args.back();
    calls_.push_back(interface + " " + target);
    argv_ = {std::string(program)};
    argv_.insert(argv_.end(), args.begin(), args.end());
    if (down_.contains(target)) {
      return Outcome{.output = {.stdout_text = "", .stderr_text = "", .exit_code = 1},
                     .failure = base::Error("exit status 1")};
    }
    return Outcome{};
  }
  void Down(const std::string& target) {
    std::lock_guard lock(mu_);
    down_.insert(target);
  }
  void Up(const std::string& target) {
    std::lock_guard lock(mu_);
    down_.erase(target);
  }
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  std::vector<std::string> LastArgv() {
    std::lock_guard lock(mu_);
    return argv_;
  }

 private:
  std::mutex mu_;
  std::set<std::string> down_;
  std::vector<std::string> calls_;
  std::vector<std::string> argv_;
};

class ScriptedRoutes final : public routes::Reader {
 public:
  std::expected<std::vector<routes::Route>, base::Error> List(const base::Context&) override {
    if (error) return std::unexpected(*error);
    return list;
  }
  std::vector<routes::Route> list;
  std::optional<base::Error> error;
};

// Two static WAN networks ("wan" on wan0 via 192.0.2.2, "wan2" on wan1 via 198.51.100.2)
// beside the default LAN, and the probe profile "fast" (thresholds `failure` and
// `recovery`). No group yet.
inline config::Config TwoWANConfig(int64_t failure = 2, int64_t recovery = 2) {
  config::Config cfg = config::Normalize(config::Default());
  for (config::NetworkConfig& n : cfg.networks) {
    if (n.id != "wan") continue;
    n.interface.name = "wan0";
    n.interface.mode = "static";
    n.interface.address = "192.0.2.1/24";
    n.interface.gateway = "192.0.2.2";
    n.cidr = "192.0.2.0/24";
  }
  config::NetworkConfig wan2;
  wan2.id = "wan2";
  wan2.interface.name = "wan1";
  wan2.interface.role = "wan";
  wan2.interface.mode = "static";
  wan2.interface.address = "198.51.100.1/24";
  wan2.interface.gateway = "198.51.100.2";
  wan2.cidr = "198.51.100.0/24";
  cfg.networks.push_back(wan2);
  cfg.routing.probe_profiles = {{.id = "fast",
                                 .description = "",
                                 .mode = "icmp",
                                 .targets = {},
                                 .failure_threshold = failure,
                                 .recovery_threshold = recovery,
                                 .timeout_ms = 1000}};
  return config::Normalize(cfg);
}

// The failover group "uplinks": wan at metric 100, then wan2 at 200, probing their gateways.
inline config::Config FailoverConfig(int64_t failure = 2, int64_t recovery = 2) {
  config::Config cfg = TwoWANConfig(failure, recovery);
  cfg.routing.failover = {{.id = "uplinks",
                           .enabled = true,
                           .probe_profile = "fast",
                           .members = {{.network_id = "wan", .gateway = "", .metric = 100},
                                       {.network_id = "wan2", .gateway = "", .metric = 200}},
                           .probe_targets = {}}};
  return config::Normalize(cfg);
}

// The load-balance group "spread" at metric 50 over wan (weight 1) and wan2 (weight 3).
inline config::Config LoadBalanceConfig(int64_t failure = 2, int64_t recovery = 2) {
  config::Config cfg = TwoWANConfig(failure, recovery);
  cfg.routing.load_balance = {{.id = "spread",
                               .enabled = true,
                               .metric = 50,
                               .probe_profile = "fast",
                               .members = {{.network_id = "wan", .gateway = "", .weight = 1},
                                           {.network_id = "wan2", .gateway = "", .weight = 3}},
                               .probe_targets = {}}};
  return config::Normalize(cfg);
}

class WANTest : public LifecycleTest {
 protected:
  WANTest() { BuildWAN(); }

  // A service in `mode` over the scripted ping, routes and updater.
  void BuildWAN(std::string_view mode = apply::kModeLinux, ServiceRuntime runtime = {}) {
    runtime.diagnostics_runner = &ping_;
    runtime.routes = &routes_;
    runtime.dynamic_dns_updater = &updater_;
    runtime.allow_unsafe_firewall_apply = true;
    Build(mode, {}, std::move(runtime));
  }

  WANTestPeer wan() { return WANTestPeer(*service_); }

  // `cfg` stored as confirmed; it must be valid.
  void StoreValid(const config::Config& cfg) {
    const validate::Result valid = validate::Config(cfg);
    ASSERT_TRUE(valid.valid) << (valid.errors.empty() ? "" : valid.errors.front());
    StoreConfirmed(cfg);
  }

  // The steps of the executor's last plan as "action member@metric..." lines.
  std::vector<compile::ApplyPlan> Plans() { return executor_->Plans(); }

  ScriptedPing ping_;
  ScriptedRoutes routes_;
  testing::FakeDynamicDNSUpdater updater_;
};

}  // namespace corvane::service
