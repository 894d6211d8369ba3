// A pending live apply that an earlier run of the daemon left behind: after a restart the
// host need not carry it, so its confirmation first applies it in full, and its rollback
// plans the snapshot in full.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "observability/metrics/report.h"
#include "router/compile/router_transition.h"
#include "router/service/lifecycle/lifecycle_fixture_test.h"

namespace corvane::service {
namespace {

using std::chrono::seconds;

class PendingAfterRestart : public LifecycleTest {
 protected:
  // "old" confirmed and "new" pending for 60 s, begun by one service instance, which then
  // stops; the service built afterwards is the next run over the same store.
  store::ConfigRecord PendingFromEarlierRun() {
    BuildRecording();
    const store::ConfigRecord pending = StorePendingOverLive(seconds(60));
    BuildRecording();
    return pending;
  }
};

TEST_F(PendingAfterRestart, ConfirmationAppliesThePendingConfigInFullFirst) {
  const store::ConfigRecord pending = PendingFromEarlierRun();
  lifecycle().Schedule(pending);

  ConfirmOutcome got = service_->ConfirmPendingLiveApply(ctx_, "alice");
  ASSERT_FALSE(got.error.has_value()) << got.error->Text();
  EXPECT_EQ(planned_, (std::vector<std::string>{"new>new"})) << "a full plan";
  ASSERT_EQ(executor_->Plans().size(), 1U);
  EXPECT_EQ(service_->ApplyMetrics({}).last_action, "config.reconcile");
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
  BuildRecording();
  StorePendingOverLive(seconds(60));
  ConfirmOutcome got = service_->ConfirmPendingLiveApply(ctx_, "alice");
  ASSERT_FALSE(got.error.has_value()) << got.error->Text();
  EXPECT_TRUE(planned_.empty());
  EXPECT_TRUE(executor_->Plans().empty());
  EXPECT_TRUE(AuditsOf("config.reconcile").empty());
}

TEST_F(PendingAfterRestart, FailedFullPlanRefusesTheConfirmation) {
  const store::ConfigRecord pending = PendingFromEarlierRun();
  executor_->FailOn("step-001");
  ConfirmOutcome got = service_->ConfirmPendingLiveApply(ctx_, "alice");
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

  // Not taken as carried by the host: the rollback plans the snapshot in full too.
  clock_.Advance(seconds(61));
  lifecycle().FireWatchdog();
  EXPECT_EQ(planned_, (std::vector<std::string>{"new>new", "old>old"}));
}

TEST_F(PendingAfterRestart, ExpiryRollbackPlansTheSnapshotInFull) {
  PendingFromEarlierRun();
  clock_.Advance(seconds(61));
  lifecycle().FireWatchdog();
  EXPECT_EQ(planned_, (std::vector<std::string>{"old>old"}));
  const store::ConfigRecord after = Record();
  EXPECT_EQ(after.state, store::kConfigConfirmed);
  EXPECT_EQ(after.config.system.hostname, "old");
  EXPECT_EQ(AuditsOf("config.apply.auto_rollback").size(), 1U);

  // The same at start-up, and for the operator's rollback.
  planned_.clear();
  BeginPending(NamedConfig("newer"), seconds(60), false);
  PendingRollbackOutcome operator_rollback = service_->RollbackPendingLiveApply(ctx_, "alice", "");
  ASSERT_FALSE(operator_rollback.error.has_value()) << operator_rollback.error->Text();
  BeginPending(NamedConfig("newest"), seconds(60), false);
  clock_.Advance(seconds(61));
  PendingRollbackOutcome resumed = service_->ResumePendingLiveApplyWatchdog(ctx_, "system");
  ASSERT_FALSE(resumed.error.has_value()) << resumed.error->Text();
  EXPECT_TRUE(resumed.taken);
  EXPECT_EQ(planned_, (std::vector<std::string>{"old>old", "old>old"}));
}

}  // namespace
}  // namespace corvane::service
