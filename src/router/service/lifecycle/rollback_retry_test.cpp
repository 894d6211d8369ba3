// An automatic rollback that fails is tried again with a bounded back-off, each failure
// audited and health degraded meanwhile, across a restart too; the operator's
// confirmation and rollback still end the pending live apply.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "observability/metrics/report.h"
#include "router/service/core/telemetry.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/lifecycle_fixture_test.h"
#include "router/service/lifecycle/rollback_retry.h"

namespace corvane::service {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(AutoRollbackRetryDelay, DoublesFromFiveSecondsToFiveMinutes) {
  const std::vector<std::pair<int, std::chrono::nanoseconds>> cases = {
      {1, seconds(5)}, {2, seconds(10)}, {3, seconds(20)},   {6, seconds(160)},
      {7, minutes(5)}, {8, minutes(5)},  {1000, minutes(5)},
  };
  for (const auto& [failures, want] : cases) {
    EXPECT_EQ(AutoRollbackRetryDelay(failures), want) << failures;
  }
}

// The retries are fired by hand here: the back-off seam waits an hour, so that nothing
// runs on the timer's thread meanwhile.
class RollbackRetry : public LifecycleTest {
 protected:
  void SetUp() override {
    rollback_retry_delay_ = [this](int failures) {
      delays_asked_.push_back(failures);
      return std::chrono::nanoseconds(hours(1));
    };
  }

  // "new" pending over "old", its deadline passed, the executor failing the next `fails`
  // runs.
  store::ConfigRecord ExpiredPending(int fails) {
    BuildRecording();
    const store::ConfigRecord pending = StorePendingOverLive(seconds(120));
    clock_.Advance(seconds(121));
    executor_->FailNextRuns(fails);
    return pending;
  }

  Health HealthNow() {
    auto health = service_->lifecycle().Health(ctx_);
    EXPECT_TRUE(health.has_value()) << health.error().Text();
    return health.value_or(Health{});
  }

  // The health message after `failures` failed tries, the next one an hour after now.
  std::string DegradedMessage(int failures) {
    return "automatic rollback of the pending live apply failed " + std::to_string(failures) +
           " time(s); next try at " + base::FormatRFC3339Nano(clock_.Now().Add(hours(1)).UTC()) +
           ": pending live apply rollback failed: execute step-001: fake step failure";
  }

  std::vector<int> delays_asked_;
};

TEST_F(RollbackRetry, FailedTriesAreAuditedAndRetriedUntilTheRollbackSucceeds) {
  const store::ConfigRecord pending = ExpiredPending(2);
  for (int failure = 1; failure <= 2; ++failure) {
    SCOPED_TRACE("failure " + std::to_string(failure));
    lifecycle().FireWatchdog();
    EXPECT_EQ(Record(), pending) << "still pending";
    EXPECT_EQ(AuditsOf("config.apply.auto_rollback.failed").size(), static_cast<size_t>(failure));
    const auto due = lifecycle().Due();
    ASSERT_TRUE(due.has_value()) << "the watchdog is armed for the next try";
    EXPECT_GT(*due - WatchdogTimer::Clock::now(), minutes(59));
    const Health health = HealthNow();
    EXPECT_EQ(health.status, "degraded");
    EXPECT_EQ(health.message, DegradedMessage(failure));
  }
  EXPECT_EQ(delays_asked_, (std::vector<int>{1, 2}));

  lifecycle().FireWatchdog();
  const store::ConfigRecord after = Record();
  EXPECT_EQ(after.state, store::kConfigConfirmed);
  EXPECT_EQ(after.config.system.hostname, "old");
  EXPECT_TRUE(after.pending_rollback_snapshot_id.empty());
  EXPECT_EQ(AuditsOf("config.apply.auto_rollback").size(), 1U);
  EXPECT_FALSE(lifecycle().Due().has_value());
  const Health health = HealthNow();
  EXPECT_EQ(health.status, "ok");
  EXPECT_EQ(health.message, "");
  // Every try plans from the pending configuration: whatever of it the failed ones left on
  // the host, the plan ensures the snapshot and removes what only the pending one has.
  EXPECT_EQ(planned_, (std::vector<std::string>{"new>old", "new>old", "new>old"}));
  EXPECT_EQ(executor_->Plans().size(), 3U);
  EXPECT_EQ(service_->telemetry().ApplyMetrics({}).last_action, "config.apply.auto_rollback");
}

TEST_F(RollbackRetry, ARestartResumesTheRetries) {
  const store::ConfigRecord pending = ExpiredPending(1);
  lifecycle().FireWatchdog();
  ASSERT_EQ(AuditsOf("config.apply.auto_rollback.failed").size(), 1U);

  BuildRecording();  // the next run of the daemon over the same store
  executor_->FailNextRuns(1);
  PendingRollbackOutcome resumed =
      service_->lifecycle().ResumePendingLiveApplyWatchdog(ctx_, "system");
  EXPECT_TRUE(resumed.taken);
  ASSERT_TRUE(resumed.error.has_value());
  EXPECT_EQ(Record(), pending);
  EXPECT_EQ(AuditsOf("config.apply.auto_rollback.failed").size(), 2U);
  EXPECT_TRUE(lifecycle().Due().has_value());
  EXPECT_EQ(HealthNow().status, "degraded");

  lifecycle().FireWatchdog();
  EXPECT_EQ(Record().config.system.hostname, "old");
  EXPECT_EQ(HealthNow().status, "ok");
  EXPECT_FALSE(lifecycle().Due().has_value());
}

TEST_F(RollbackRetry, OperatorStillConfirmsOrRollsBack) {
  // Confirmation: the failed rollback ran, so the pending configuration goes on in full.
  ExpiredPending(1);
  lifecycle().FireWatchdog();
  ConfirmOutcome confirmed = service_->lifecycle().ConfirmPendingLiveApply(ctx_, "alice");
  ASSERT_FALSE(confirmed.error.has_value()) << confirmed.error->Text();
  const store::ConfigRecord after = Record();
  EXPECT_EQ(after.state, store::kConfigConfirmed);
  EXPECT_EQ(after.config.system.hostname, "new");
  EXPECT_EQ(AuditsOf("config.reconcile").size(), 1U) << "applied in full before confirming";
  EXPECT_EQ(AuditsOf("config.apply.confirm").size(), 1U);
  EXPECT_FALSE(lifecycle().Due().has_value());
  EXPECT_EQ(HealthNow().status, "ok");

  // Rollback by the operator.
  BeginPending(NamedConfig("newer"), seconds(120));
  clock_.Advance(seconds(121));
  executor_->FailNextRuns(1);
  lifecycle().FireWatchdog();
  ASSERT_EQ(HealthNow().status, "degraded");
  PendingRollbackOutcome rolled =
      service_->lifecycle().RollbackPendingLiveApply(ctx_, "alice", "by hand");
  ASSERT_FALSE(rolled.error.has_value()) << rolled.error->Text();
  EXPECT_EQ(Record().config.system.hostname, "new");
  EXPECT_FALSE(lifecycle().Due().has_value());
  EXPECT_EQ(HealthNow().status, "ok");
}

TEST_F(RollbackRetry, LateConfirmationIsStillRefusedWhileNoRollbackFailed) {
  const store::ConfigRecord pending = ExpiredPending(0);
  ConfirmOutcome got = service_->lifecycle().ConfirmPendingLiveApply(ctx_, "alice");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(base::Is(*got.error, kErrPendingLiveApply));
  EXPECT_EQ(Record(), pending);
}

}  // namespace
}  // namespace corvane::service
