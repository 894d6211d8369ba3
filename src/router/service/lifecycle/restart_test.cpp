// A pending live apply that an earlier run of the daemon left behind, or that a rollback
// stopped part way: after a restart the host may carry some of either side, so every
// rollback plans from the pending configuration to the snapshot (removing what only the
// pending one has), and a confirmation first puts the pending configuration on the host
// from the snapshot.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "observability/metrics/report.h"
#include "router/compile/router_transition.h"
#include "router/service/core/telemetry.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/lifecycle_fixture_test.h"

namespace corvane::service {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

class PendingAfterRestart : public LifecycleTest {
 protected:
  // "old" confirmed and "new" (with its route) pending for 60 s. With `earlier_run`, begun
  // by one service instance, which then stops; the service built afterwards is the next
  // run over the same store.
  store::ConfigRecord PendingOverOld(bool earlier_run = true) {
    BuildRecording();
    StoreConfirmed(NamedConfig("old"));
    const store::ConfigRecord pending = BeginPending(NewWithRoute(), seconds(60));
    if (earlier_run) BuildRecording();
    return pending;
  }
};

TEST_F(PendingAfterRestart, EveryRollbackPlansFromThePendingConfigToTheSnapshot) {
  struct Case {
    const char* name;
    bool earlier_run;
    std::function<PendingRollbackOutcome()> roll_back;
    std::vector<std::string> want_planned;
  };
  const auto watchdog = [this] {
    clock_.Advance(seconds(61));
    lifecycle().FireWatchdog();
    return PendingRollbackOutcome{};
  };
  const auto by_operator = [this] {
    return service_->lifecycle().RollbackPendingLiveApply(ctx_, "alice", "");
  };
  const auto at_startup = [this] {
    clock_.Advance(seconds(61));
    PendingRollbackOutcome out =
        service_->lifecycle().ResumePendingLiveApplyWatchdog(ctx_, "system");
    EXPECT_TRUE(out.taken);
    return out;
  };
  // The first try fails; the next one (fired by hand: the back-off waits an hour) plans alike.
  const auto retried = [this] {
    clock_.Advance(seconds(61));
    executor_->FailNextRuns(1);
    lifecycle().FireWatchdog();
    EXPECT_EQ(Record().state, store::kConfigPendingConfirmation);
    lifecycle().FireWatchdog();
    return PendingRollbackOutcome{};
  };
  const std::vector<std::string> once = {"new>old"};
  const std::vector<Case> cases = {
      {"watchdog after a restart", true, watchdog, once},
      {"operator after a restart", true, by_operator, once},
      {"start-up after expiry", true, at_startup, once},
      {"retry after a failed try, after a restart", true, retried, {"new>old", "new>old"}},
      {"watchdog in the run that applied it", false, watchdog, once},
      {"operator in the run that applied it", false, by_operator, once},
  };
  rollback_retry_delay_ = [](int) { return std::chrono::nanoseconds(hours(1)); };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    OpenStore("case" + std::to_string(i));
    PendingOverOld(c.earlier_run);
    planned_.clear();
    PendingRollbackOutcome out = c.roll_back();
    ASSERT_FALSE(out.error.has_value()) << out.error->Text();
    EXPECT_EQ(planned_, c.want_planned);
    ASSERT_FALSE(executor_->Plans().empty());
    EXPECT_EQ(Removals(executor_->Plans().back()), std::vector<std::string>{"route.static.remove"})
        << "the pending configuration's route goes";
    const store::ConfigRecord after = Record();
    EXPECT_EQ(after.state, store::kConfigConfirmed);
    EXPECT_EQ(after.config.system.hostname, "old");
    EXPECT_TRUE(after.config.routing.static_routes.empty());
  }
}

TEST_F(PendingAfterRestart, ConfirmationAppliesThePendingConfigFromTheSnapshotFirst) {
  const store::ConfigRecord pending = PendingOverOld();
  lifecycle().Schedule(pending);

  ConfirmOutcome got = service_->lifecycle().ConfirmPendingLiveApply(ctx_, "alice");
  ASSERT_FALSE(got.error.has_value()) << got.error->Text();
  EXPECT_EQ(planned_, (std::vector<std::string>{"old>new"})) << "a full plan from the snapshot";
  ASSERT_EQ(executor_->Plans().size(), 1U);
  EXPECT_EQ(service_->telemetry().ApplyMetrics({}).last_action, "config.reconcile");
  const store::ConfigRecord confirmed = Record();
  EXPECT_EQ(confirmed.state, store::kConfigConfirmed);
  EXPECT_EQ(got.status.updated_at, confirmed.updated_at);
  EXPECT_EQ(got.status.rollback_snapshot_id, rollback_snapshot_id_);
  EXPECT_FALSE(lifecycle().Due().has_value());
  auto audits = Audits();
  ASSERT_GE(audits.size(), 2U);
  EXPECT_EQ(audits[0].action, "config.apply.confirm");
  EXPECT_EQ(audits[1].action, "config.reconcile");
  EXPECT_EQ(audits[1].actor, "alice");
  EXPECT_EQ(audits[1].summary, "reconciled pending live apply before confirmation");
}

TEST_F(PendingAfterRestart, ThisRunsOwnPendingApplyIsConfirmedWithoutAPlan) {
  PendingOverOld(false);
  ConfirmOutcome got = service_->lifecycle().ConfirmPendingLiveApply(ctx_, "alice");
  ASSERT_FALSE(got.error.has_value()) << got.error->Text();
  EXPECT_TRUE(planned_.empty());
  EXPECT_TRUE(executor_->Plans().empty());
  EXPECT_TRUE(AuditsOf("config.reconcile").empty());
}

// A rollback that stopped part way may have put back what only the snapshot has: the
// confirmation that follows removes it again.
TEST_F(PendingAfterRestart, ConfirmationAfterAFailedRollbackPlansFromTheSnapshot) {
  rollback_retry_delay_ = [](int) { return std::chrono::nanoseconds(hours(1)); };
  config::Config old_with_route = NamedConfig("old");
  old_with_route.routing.static_routes = NewWithRoute().routing.static_routes;
  old_with_route.routing.static_routes[0].destination = "10.98.0.0/24";
  BuildRecording();
  StoreConfirmed(old_with_route);
  BeginPending(NewWithRoute(), seconds(60));
  clock_.Advance(seconds(61));
  executor_->FailNextRuns(1);
  lifecycle().FireWatchdog();
  ASSERT_EQ(Record().state, store::kConfigPendingConfirmation);

  ConfirmOutcome got = service_->lifecycle().ConfirmPendingLiveApply(ctx_, "alice");
  ASSERT_FALSE(got.error.has_value()) << got.error->Text();
  EXPECT_EQ(planned_, (std::vector<std::string>{"new>old", "old>new"}));
  ASSERT_EQ(executor_->Plans().size(), 2U);
  EXPECT_EQ(Removals(executor_->Plans()[1]), std::vector<std::string>{"route.static.remove"})
      << "the snapshot's route goes";
  EXPECT_EQ(Record().state, store::kConfigConfirmed);
}

TEST_F(PendingAfterRestart, FailedFullPlanRefusesTheConfirmation) {
  const store::ConfigRecord pending = PendingOverOld();
  executor_->FailOn("step-001");
  ConfirmOutcome got = service_->lifecycle().ConfirmPendingLiveApply(ctx_, "alice");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Text(),
            "reconcile pending config before confirmation: startup reconcile failed: execute "
            "step-001: fake step failure");
  EXPECT_EQ(Record(), pending) << "still pending; the watchdog rolls it back";
  auto failed = AuditsOf("config.reconcile.failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].summary,
            "network apply failed before config commit: execute step-001: fake step failure");
  EXPECT_TRUE(AuditsOf("config.apply.confirm").empty());

  clock_.Advance(seconds(61));
  lifecycle().FireWatchdog();
  EXPECT_EQ(planned_, (std::vector<std::string>{"old>new", "new>old"}));
}

}  // namespace
}  // namespace corvane::service
