// Shared setup of the lifecycle tests: a stored live configuration, a pending live apply
// over it begun through the real store, and LifecycleTestPeer for the operations that only
// the apply and start-up roads call.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "router/compile/router_transition.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/lifecycle/pending_live_apply.h"
#include "router/service/lifecycle/watchdog_timer.h"
#include "router/store/config_store.h"

namespace corvane::service {

class LifecycleTestPeer {
 public:
  explicit LifecycleTestPeer(Service& service) : s_(service) {}

  // The apply arms the watchdog with mu_ held; so do these.
  void Schedule(const store::ConfigRecord& record);
  [[nodiscard]] std::optional<WatchdogTimer::Clock::time_point> Due();
  // What the apply does after it executed and stored a pending configuration.
  void RememberExecuted(const store::ConfigRecord& record);
  // What the timer runs when it fires.
  void FireWatchdog();
  [[nodiscard]] PendingLiveApply Status(const store::ConfigRecord& record);

 private:
  Service& s_;
};

inline config::Config NamedConfig(std::string_view hostname) {
  config::Config cfg = config::Normalize(config::Default());
  cfg.system.hostname = std::string(hostname);
  return cfg;
}

// "new" with a static route that "old" lacks: a plan from it to "old" has a step that
// removes the route.
inline config::Config NewWithRoute() {
  config::Config cfg = NamedConfig("new");
  config::StaticRoute route;
  route.id = "lab-net";
  route.destination = "10.99.0.0/24";
  route.interface = "lan";
  cfg.routing.static_routes = {route};
  return cfg;
}

// The actions of `plan`'s steps that remove something.
inline std::vector<std::string> Removals(const compile::ApplyPlan& plan) {
  std::vector<std::string> out;
  for (const compile::ApplyStep& step : plan.steps) {
    if (step.action.ends_with(".remove")) out.push_back(step.action);
  }
  return out;
}

constexpr std::string_view kRefuseAuditTrigger =
    "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log "
    "BEGIN SELECT RAISE(ABORT, 'audit refused'); END;";

class LifecycleTest : public ServiceTest {
 protected:
  LifecycleTestPeer lifecycle() { return LifecycleTestPeer(*service_); }

  // A Linux-mode service whose planner notes each plan in `planned_` as "current>desired"
  // by host name. The default configuration has no WAN recovery path, so the lockout risk
  // is accepted.
  void BuildRecording() {
    ServiceRuntime runtime;
    runtime.allow_unsafe_firewall_apply = true;
    Build(
        apply::kModeLinux,
        [this](const config::Config& current, const config::Config& desired, bool has) {
          planned_.push_back(current.system.hostname + ">" + desired.system.hostname);
          return compile::RouterTransitionPlan(current, desired, has);
        },
        runtime);
  }

  [[nodiscard]] store::ConfigRecord Record() {
    auto record = store_->LoadConfigRecord(ctx_);
    EXPECT_TRUE(record.has_value() && record->has_value());
    return record && *record ? **record : store::ConfigRecord{};
  }

  // Stores `cfg` as confirmed over whatever is stored.
  void StoreConfirmed(const config::Config& cfg) {
    auto record = store_->LoadConfigRecord(ctx_);
    ASSERT_TRUE(record.has_value()) << record.error().Text();
    std::optional<base::Time> expected;
    if (*record) expected = (*record)->updated_at;
    auto replaced = store_->ReplaceConfigIfUnchanged(ctx_, cfg, expected, "pre-apply",
                                                     {"alice", "config.apply", "config applied"});
    ASSERT_TRUE(replaced.has_value()) << replaced.error().Text();
    ASSERT_TRUE(replaced->replaced);
  }

  // Begins `cfg` as pending over the stored configuration with the deadline `window` from
  // the service clock; returns the pending record. As the apply does, the service (when
  // built) remembers it as executed by this process, unless `executed_here` is false: the
  // record of an earlier run of the daemon, which the host may not carry.
  store::ConfigRecord BeginPending(const config::Config& cfg, std::chrono::nanoseconds window,
                                   bool executed_here = true) {
    const store::ConfigRecord before = Record();
    auto begun =
        store_->BeginPendingConfig(ctx_, cfg, before.updated_at, clock_.Now().Add(window),
                                   "pre-apply", {"alice", "config.apply", "live apply pending"});
    EXPECT_TRUE(begun.has_value()) << begun.error().Text();
    EXPECT_TRUE(begun && begun->written);
    rollback_snapshot_id_ = begun && begun->snapshot ? begun->snapshot->id : "";
    if (!begun) return {};
    if (executed_here && service_) lifecycle().RememberExecuted(begun->record);
    return begun->record;
  }

  // "old" confirmed, then "new" pending for `window`.
  store::ConfigRecord StorePendingOverLive(std::chrono::nanoseconds window,
                                           bool executed_here = true) {
    StoreConfirmed(NamedConfig("old"));
    return BeginPending(NamedConfig("new"), window, executed_here);
  }

  [[nodiscard]] std::vector<store::AuditRecord> Audits() {
    auto audit = store_->ListAudit(ctx_, 10000);
    EXPECT_TRUE(audit.has_value());
    return audit ? *audit : std::vector<store::AuditRecord>{};
  }

  // Audit entries under `action`, newest first.
  [[nodiscard]] std::vector<store::AuditRecord> AuditsOf(std::string_view action) {
    std::vector<store::AuditRecord> out;
    for (auto& a : Audits()) {
      if (a.action == action) out.push_back(a);
    }
    return out;
  }

  // Waits up to 5 s for the stored record to leave "pending_confirmation".
  [[nodiscard]] bool WaitNotPending() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      auto record = store_->LoadConfigRecord(ctx_);
      if (record && *record && (*record)->state != store::kConfigPendingConfirmation) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::string rollback_snapshot_id_;
  std::vector<std::string> planned_;  // filled by the planner of BuildRecording
};

}  // namespace corvane::service
