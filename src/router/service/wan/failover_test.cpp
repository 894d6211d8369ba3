// WAN failover: the metric formula, and the check over a stored two-WAN group with a
// scripted ping: degrading, restoring, failed plans, the reset after a configuration plan
// and the removal of routes left at degraded metrics.
#include "router/service/wan/failover.h"
#include "router/service/core/telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "observability/metrics/routing.h"
#include "router/compile/plan.h"
#include "router/service/wan/wan.h"
#include "router/service/wan/wan_fixture_test.h"
#include "testing/two_cores.h"

namespace corvane::service {
namespace {

std::vector<WANFailoverDecisionMember> Members(const std::vector<int64_t>& bases,
                                               const std::string& degraded,
                                               std::vector<int64_t> indexes = {}) {
  std::vector<WANFailoverDecisionMember> out;
  for (size_t i = 0; i < bases.size(); ++i) {
    WANFailoverDecisionMember m;
    m.candidate.base_metric = bases[i];
    m.candidate.member.network_id = "n" + std::to_string(i);
    m.candidate.member.member_index = indexes.empty() ? static_cast<int64_t>(i) : indexes[i];
    m.health.degraded = degraded[i] == 'D';
    out.push_back(m);
  }
  return out;
}

TEST(AssignWANFailoverEffectiveMetrics, FormulaAndCaps) {
  struct Case {
    const char* name;
    std::vector<int64_t> bases;
    const char* degraded;
    std::vector<int64_t> indexes;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"first of two", {100, 200}, "D-", {}, {10201, 200}},
      {"second of two", {100, 200}, "-D", {}, {100, 10202}},
      {"none", {100, 200}, "--", {}, {100, 200}},
      {"all keep their bases", {100, 200}, "DD", {}, {100, 200}},
      {"middle of three", {100, 200, 300}, "-D-", {}, {100, 10302, 300}},
      {"skipped members still count in the index", {100, 300}, "-D", {0, 2}, {100, 10303}},
      {"above 65535 folds below it", {60000, 100}, "D-", {}, {65533, 100}},
      {"not above its own base: the cap", {65535, 100}, "D-", {}, {65535, 100}},
      {"a single member never moves", {100}, "D", {}, {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto members = Members(c.bases, c.degraded, c.indexes);
    AssignWANFailoverEffectiveMetrics(members);
    std::vector<int64_t> got;
    for (const auto& m : members) got.push_back(m.effective_metric);
    EXPECT_EQ(got, c.want);
  }
}

// "<action> <id>: net@metric ..." per step.
std::vector<std::string> Steps(const compile::ApplyPlan& plan) {
  std::vector<std::string> out;
  for (const compile::ApplyStep& s : plan.steps) {
    std::string line = s.action + " " + s.id + ":";
    for (const auto& m : std::get<compile::WANFailoverPayload>(s.payload).members) {
      line += " " + m.network_id + "@" + std::to_string(m.metric);
    }
    out.push_back(line);
  }
  return out;
}

class FailoverTest : public WANTest {
 protected:
  // One check; the steps of the plan it ran, if any.
  std::vector<std::string> Cycle(const char* want_error = nullptr) {
    const size_t before = Plans().size();
    last_ = wan().Failover();
    if (want_error == nullptr) {
      EXPECT_FALSE(last_.error) << last_.error->Text();
    } else {
      EXPECT_TRUE(last_.error && last_.error->Text() == want_error)
          << (last_.error ? last_.error->Text() : "no error");
    }
    if (Plans().size() == before) return {};
    return Steps(Plans().back());
  }
  metrics::FailoverMemberMetric Snapshot(size_t i) {
    auto snapshot = service_->wan().WANFailoverMetricSnapshot();
    EXPECT_GT(snapshot.size(), i);
    return snapshot.size() > i ? snapshot[i] : metrics::FailoverMemberMetric{};
  }

  WANCheckRun<WANFailoverDecision> last_;
};

TEST_F(FailoverTest, DegradesAfterFailureThresholdAndRestoresAfterRecovery) {
  StoreValid(FailoverConfig(2, 2));
  EXPECT_TRUE(Cycle().empty());
  EXPECT_FALSE(last_.changed);
  EXPECT_EQ(ping_.TakeCalls(), (std::vector<std::string>{"wan0 192.0.2.2", "wan1 198.51.100.2"}));
  EXPECT_EQ(Snapshot(0).effective_metric, 100);  // before any plan, the base

  ping_.Down("192.0.2.2");
  EXPECT_TRUE(Cycle().empty());
  EXPECT_EQ(Snapshot(0).status, "warning");
  using V = std::vector<std::string>;
  EXPECT_EQ(Cycle(),
            (V{"route.failover.remove runtime-failover-remove-uplinks: wan@100",
               "route.failover.ensure runtime-failover-ensure-uplinks: wan@10201 wan2@200"}));
  EXPECT_TRUE(last_.changed);
  ASSERT_EQ(last_.decisions.size(), 1U);
  EXPECT_TRUE(last_.result);
  EXPECT_EQ(service_->telemetry().ApplyMetrics({}).last_action, "routing.failover.runtime");
  auto applied = AuditsOf("routing.failover.runtime.apply");
  ASSERT_EQ(applied.size(), 1U);
  EXPECT_EQ(applied[0].summary,
            "active WAN failover adjusted route metrics: uplinks/wan degraded metric 10201");
  const metrics::FailoverMemberMetric degraded = Snapshot(0);
  EXPECT_EQ(degraded.effective_metric, 10201);
  EXPECT_EQ(degraded.base_metric, 100);
  EXPECT_EQ(degraded.status, "degraded");
  EXPECT_EQ(degraded.consecutive_failures, 2);
  EXPECT_EQ(degraded.reasons,
            (V{"WAN failover probes failed", "probe 192.0.2.2 failed: exit status 1"}));
  EXPECT_EQ(degraded.last_probe_at, "2026-01-31T12:00:00Z");
  EXPECT_EQ(Snapshot(1).network_id, "wan2");

  ping_.Up("192.0.2.2");
  EXPECT_TRUE(Cycle().empty());  // waiting: still degraded at 10201
  EXPECT_EQ(Cycle(),
            (V{"route.failover.remove runtime-failover-remove-uplinks: wan@10201",
               "route.failover.ensure runtime-failover-ensure-uplinks: wan@100 wan2@200"}));
  EXPECT_EQ(AuditsOf("routing.failover.runtime.apply")[0].summary,
            "active WAN failover adjusted route metrics: uplinks/wan ok metric 100");
  EXPECT_EQ(Snapshot(0).effective_metric, 100);
}

TEST_F(FailoverTest, TheSecondMemberDegradingRestoresTheFirstsBase) {
  StoreValid(FailoverConfig(1, 1));
  ping_.Down("192.0.2.2");
  using V = std::vector<std::string>;
  EXPECT_EQ(Cycle(),
            (V{"route.failover.remove runtime-failover-remove-uplinks: wan@100",
               "route.failover.ensure runtime-failover-ensure-uplinks: wan@10201 wan2@200"}));
  ping_.Down("198.51.100.2");
  EXPECT_EQ(Cycle(),
            (V{"route.failover.remove runtime-failover-remove-uplinks: wan@10201",
               "route.failover.ensure runtime-failover-ensure-uplinks: wan@100 wan2@200"}));
  EXPECT_EQ(AuditsOf("routing.failover.runtime.apply")[0].summary,
            "active WAN failover adjusted route metrics: uplinks/wan degraded metric 100, "
            "uplinks/wan2 degraded metric 200");
  // Both down and no metric to change: nothing more runs, nothing changes.
  EXPECT_TRUE(Cycle().empty());
  EXPECT_FALSE(last_.changed);
}

TEST_F(FailoverTest, AFailedPlanKeepsTheMetricsAndRunsAgain) {
  StoreValid(FailoverConfig(1, 1));
  executor_->FailOn("route.failover.ensure", base::Error("RTNETLINK answers: No such device"));
  ping_.Down("192.0.2.2");
  const char* failure =
      "execute runtime-failover-ensure-uplinks: RTNETLINK answers: No such device";
  EXPECT_EQ(Cycle(failure).size(), 2U);
  auto failed = AuditsOf("routing.failover.runtime.failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].summary, std::string("active WAN failover adjustment failed: ") + failure);
  EXPECT_EQ(Snapshot(0).effective_metric, 100);
  EXPECT_EQ(Snapshot(1).reasons,
            (std::vector<std::string>{std::string("runtime route adjustment failed: ") + failure}));
  EXPECT_EQ(Cycle(failure).size(), 2U);  // the same change, again
  EXPECT_EQ(AuditsOf("routing.failover.runtime.failed").size(), 2U);
}

// After any configuration plan the members are at their base metrics again: the view says
// so, and the next cycle moves a member that is still degraded once more.
TEST_F(FailoverTest, AConfigurationPlanResetsTheViewAndTheNextCycleReimposes) {
  StoreValid(FailoverConfig(1, 1));
  ping_.Down("192.0.2.2");
  EXPECT_EQ(Cycle().size(), 2U);
  EXPECT_EQ(Snapshot(0).effective_metric, 10201);
  executor_->FailOn("firewall.nftables.apply");  // failed or not, the plan ran
  compile::ApplyPlan config_plan;
  config_plan.id = "plan";
  config_plan.steps.resize(1);
  config_plan.steps[0].id = "step-001";
  config_plan.steps[0].action = "firewall.nftables.apply";
  EXPECT_TRUE(wan().ExecuteConfigPlan(config_plan).error);
  EXPECT_EQ(Snapshot(0).effective_metric, 100);
  using V = std::vector<std::string>;
  EXPECT_EQ(Cycle(),
            (V{"route.failover.remove runtime-failover-remove-uplinks: wan@100",
               "route.failover.ensure runtime-failover-ensure-uplinks: wan@10201 wan2@200"}));
  EXPECT_EQ(Snapshot(0).effective_metric, 10201);

  // Recovered after another configuration plan: its route at 10201 is removed, as the
  // plan (which only sets 100) left it there.
  EXPECT_TRUE(wan().ExecuteConfigPlan(config_plan).error);
  ping_.Up("192.0.2.2");
  EXPECT_EQ(Cycle(), (V{"route.failover.remove runtime-failover-cleanup-uplinks: wan@10201"}));
  EXPECT_TRUE(last_.changed);  // the member is ok again: observed, no metric to change
  auto cleanup = AuditsOf("routing.failover.runtime.cleanup");
  ASSERT_EQ(cleanup.size(), 1U);
  EXPECT_EQ(cleanup[0].summary,
            "removed WAN failover routes left at degraded metrics: uplinks/wan metric 10201");
  auto observed = AuditsOf("routing.failover.runtime.observed");
  ASSERT_EQ(observed.size(), 1U);
  EXPECT_EQ(observed[0].summary, "active WAN failover state changed: uplinks/wan ok metric 100");
  EXPECT_TRUE(Cycle().empty());
}

TEST_F(FailoverTest, AGroupThatDisappearsTakesItsDegradedRouteAlong) {
  StoreValid(FailoverConfig(1, 1));
  ping_.Down("192.0.2.2");
  EXPECT_EQ(Cycle().size(), 2U);
  // The apply that removes the group: its plan deletes the routes at the base metrics only.
  StoreValid(TwoWANConfig());
  compile::ApplyPlan config_plan;
  config_plan.id = "plan";
  EXPECT_FALSE(wan().ExecuteConfigPlan(config_plan).error);
  using V = std::vector<std::string>;
  EXPECT_EQ(Cycle(), (V{"route.failover.remove runtime-failover-cleanup-uplinks: wan@10201"}));
  EXPECT_TRUE(service_->wan().WANFailoverMetricSnapshot().empty());
  EXPECT_TRUE(Cycle().empty());
}

// Counts the plans in its Execute at once; each stays there for a moment.
class OverlapExecutor final : public apply::PlanExecutor {
 public:
  apply::Execution Execute(const base::Context&, const compile::ApplyPlan& plan) const override {
    const int now = ++inside_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --inside_;
    apply::Execution run;
    run.result.mode = apply::kModeLinux;
    run.result.steps.emplace();
    for (const auto& step : plan.steps) {
      apply::StepResult out;
      out.step_id = step.id;
      out.action = step.action;
      out.status = apply::kStatusApplied;
      run.result.steps->push_back(std::move(out));
    }
    return run;
  }
  apply::Mode Mode() const override { return apply::Mode(apply::kModeLinux); }
  int Most() const { return most_.load(); }

 private:
  mutable std::atomic<int> inside_{0};
  mutable std::atomic<int> most_{0};
};

// Runtime plans never run beside configuration plans, the check never waits for the
// configuration lock that an apply holds across its plan, and a check that meets
// configuration plans back to back waits for one of them at most: measured on two cores,
// where an unfair lock let them take it back for minutes.
TEST_F(FailoverTest, RuntimePlansRunOneAtATimeWithConfigurationPlans) {
  const testing::TwoCores pinned;
  OverlapExecutor overlap;
  ServiceRuntime runtime;
  runtime.executor = &overlap;
  runtime.diagnostics_runner = &ping_;
  service_ = NewWithRuntimeAndSeams(
      *store_, runtime,
      ServiceSeams{.now = [this] { return clock_.Now(); }, .planner = {}, .verify_password = {}});
  StoreValid(FailoverConfig(1, 1));
  compile::ApplyPlan config_plan;
  config_plan.id = "plan";
  std::atomic<bool> stop{false};
  std::thread applies([&] {
    while (!stop) (void)wan().ExecuteConfigPlan(config_plan);
  });
  std::chrono::steady_clock::duration longest{};
  {
    auto held = wan().HoldConfigLock();
    for (int i = 0; i < 20; ++i) {
      if (i % 2 == 0) ping_.Down("192.0.2.2");
      if (i % 2 == 1) ping_.Up("192.0.2.2");
      const auto started = std::chrono::steady_clock::now();
      WANCheckRun<WANFailoverDecision> run = wan().Failover();
      longest = std::max(longest, std::chrono::steady_clock::now() - started);
      EXPECT_FALSE(run.error) << run.error->Text();
    }
  }
  stop = true;
  applies.join();
  EXPECT_EQ(overlap.Most(), 1);
  // A configuration plan here takes 5 ms; the bound leaves the rest to a loaded machine.
  EXPECT_LT(longest, std::chrono::seconds(1))
      << "longest check " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
      << " ms" << (pinned.Pinned() ? " on two cores" : "");
}

TEST(WANFailoverStates, ASingleMemberIsOnlyObserved) {
  // A group whose other member could not be probed this cycle.
  testing::TempDir dir;
  auto store = store::OpenSQLite(base::Context::Background(), dir.File("r.db"), {});
  ASSERT_TRUE(store);
  auto service = NewWithRuntime(**store, {});
  WANFailoverCandidate c;
  c.member = {.group_id = "solo",
              .network_id = "wan",
              .interface = "wan0",
              .gateway = "192.0.2.2",
              .member_index = 1,
              .probe = {}};
  c.base_metric = 200;
  WANFailoverProbeOutcome down{.candidate = c, .probe = {}};
  down.probe.probeable = true;
  WANFailoverUpdate first = WANTestPeer(*service).UpdateFailover({down});
  EXPECT_FALSE(first.changed);
  WANFailoverUpdate second = WANTestPeer(*service).UpdateFailover({down});
  ASSERT_TRUE(second.changed);
  EXPECT_TRUE(WANFailoverRuntimePlan(second.decisions, base::Time()).steps.empty());
  EXPECT_EQ(WANFailoverAuditSummary(second.decisions),
            "active WAN failover state changed: solo/wan degraded metric 200");
  EXPECT_EQ(WANFailoverAuditSummary(first.decisions),
            "active WAN failover checked; no route metric changes required");
}

}  // namespace
}  // namespace corvane::service
