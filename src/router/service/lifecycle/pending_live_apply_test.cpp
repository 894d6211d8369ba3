/*
 * Checks how a live apply that awaits confirmation is read, confirmed, rolled back and picked up
 * again at startup. Two table tests call the pure record readers; the rest go through a built
 * service with a store, a recording executor and a clock the test moves by hand. A typical case
 * stores a pending "new" over a live "old", moves the clock or damages the store, calls one
 * operation, then compares the stored record, the audit entries, the plans that ran and the
 * watchdog's due time. Moving the test clock does not fire the watchdog's timer, so the tests fire
 * it themselves.
 */
#include "router/service/lifecycle/pending_live_apply.h"
#include "router/service/core/telemetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "host/memory/budget.h"
#include "observability/metrics/report.h"
#include "router/compile/router_transition.h"
#include "router/service/audit/summaries.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/lifecycle_fixture_test.h"
#include "router/store/errors.h"

namespace corvane::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A bridge with a single member port, enough to make a LAN interface count as a bridge in the
// transition test.
config::BridgeConfig BridgeWith(std::string member) {
  config::BridgeConfig bridge;
  bridge.members.push_back(std::move(member));
  return bridge;
}

// Expiry is worked out in two places, the status value and PendingLiveApplyExpired, and each row
// holds both to the same answer.
TEST(PendingLiveApplyValue, SecondsRemainingAndExpiry) {
  const base::Time now = ServiceTestTime("2026-01-31T12:00:00Z");
  struct Case {
    std::string name;
    std::optional<nanoseconds> remaining;  // deadline minus now; none: no deadline
    bool expired;
    int64_t seconds;
  };
  // Whole seconds come from cutting off the fraction: 119.9 s gives 119, and 0.2 s would give 0
  // but is raised to 1. At exactly 0 nothing remains, so the raise does not apply and the row is
  // expired.
  const Case cases[] = {
      {"0.5 s before", milliseconds(500), false, 1},
      {"0.2 s before", milliseconds(200), false, 1},
      {"119.9 s before", milliseconds(119900), false, 119},
      {"120 s before", seconds(120), false, 120},
      {"at the deadline", nanoseconds(0), true, 0},
      {"after the deadline", seconds(-3), true, 0},
      {"no deadline", std::nullopt, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::ConfigRecord record;
    record.state = std::string(store::kConfigPendingConfirmation);
    // One second before `now`, so that a status which reported the current time as its revision
    // would be caught.
    record.updated_at = now.Add(seconds(-1));
    record.pending_rollback_snapshot_id = "snap-1";
    // A deadline given in another offset is reported in UTC.
    if (c.remaining) record.pending_confirm_by = now.Add(*c.remaining).In(3600);
    PendingLiveApply got = PendingLiveApplyValueFromRecord(now, record);
    EXPECT_TRUE(got.active);
    EXPECT_EQ(got.expired, c.expired);
    EXPECT_EQ(got.seconds_remaining, c.seconds);
    EXPECT_EQ(PendingLiveApplyExpired(now, record), c.expired);
    EXPECT_EQ(got.confirm_by.OffsetSeconds(), 0);
    // A record without a deadline reports the zero time, which is also what makes it count as
    // expired.
    EXPECT_EQ(got.confirm_by.IsZero(), !c.remaining.has_value());
    EXPECT_TRUE(got.updated_at.Equal(record.updated_at));
    EXPECT_EQ(got.rollback_snapshot_id, "snap-1");
    // Availability here follows from the recorded id alone: no store is involved, so "snap-1" need
    // not exist. PendingLiveApplyStatus is what goes on to load the snapshot.
    EXPECT_TRUE(got.rollback_available);
    EXPECT_EQ(got.rollback_blocked_reason, "");
  }
}

// Three readers look at the same record: the configuration in force, the revision to commit
// against, and the pending status. A pending record has a revision but no configuration in force,
// so a caller cannot take an unconfirmed change for the live one.
TEST(PendingLiveApplyValue, RecordReadings) {
  const base::Time now = ServiceTestTime("2026-01-31T12:00:00Z");
  struct Case {
    std::string name;
    std::optional<std::string> state;  // none: nothing stored
    bool live;
    bool pending;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, false, false},
      {"initialized", std::string(store::kConfigInitialized), false, false},
      {"confirmed", std::string(store::kConfigConfirmed), true, false},
      {"reconciled", std::string(store::kConfigReconciled), true, false},
      {"pending", std::string(store::kConfigPendingConfirmation), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<store::ConfigRecord> record;
    // With no state the optional stays empty, which is how a store that holds nothing reaches
    // these functions.
    if (c.state) {
      record.emplace();
      record->state = *c.state;
      record->config = NamedConfig(c.name);
      record->updated_at = now;
      // The deadline is set in every state, so that only the state can decide whether the record
      // reads as pending.
      record->pending_confirm_by = now.Add(seconds(10));
    }
    const config::Config* live = LiveConfigFromRecord(record);
    ASSERT_EQ(live != nullptr, c.live);
    if (live) {
      // Borrowed from the record, not a copy.
      EXPECT_EQ(live, &record->config);
    }
    // Every stored record has a revision to match, whatever its state; only an empty store gives
    // none.
    auto expected = ExpectedUpdatedAtForCommit(record);
    ASSERT_EQ(expected.has_value(), record.has_value());
    if (expected) {
      EXPECT_TRUE(expected->Equal(now));
    }
    if (record) {
      auto pending = PendingLiveApplyFromRecord(now, *record);
      ASSERT_EQ(pending.has_value(), c.pending);
      if (pending) {
        EXPECT_EQ(pending->seconds_remaining, 10);
      }
    }
  }
}

class PendingLiveApplyOps : public LifecycleTest {};

// Walks one pending apply through the four answers about its snapshot: loadable, not recorded,
// present but not loadable, and missing. The order matters, since each later step damages the
// store further.
TEST_F(PendingLiveApplyOps, StatusTellsWhetherTheSnapshotCanBeLoaded) {
  Build();
  auto none = service_->lifecycle().PendingLiveApply(ctx_);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_FALSE(none->has_value()) << "nothing stored";

  StoreConfirmed(NamedConfig("old"));
  none = service_->lifecycle().PendingLiveApply(ctx_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value()) << "confirmed is not pending";

  const store::ConfigRecord pending = BeginPending(NamedConfig("new"), seconds(60));
  // Leaves 0.5 s of the 60, which reads as 1 second remaining and not yet expired.
  clock_.Advance(milliseconds(59500));
  auto got = service_->lifecycle().PendingLiveApply(ctx_);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE((*got)->active);
  EXPECT_FALSE((*got)->expired);
  EXPECT_EQ((*got)->seconds_remaining, 1);
  EXPECT_TRUE((*got)->rollback_available);
  EXPECT_EQ((*got)->rollback_snapshot_id, rollback_snapshot_id_);

  // Only this copy loses its id; the stored record keeps it, so the steps below still reach the
  // load of the snapshot.
  store::ConfigRecord no_id = pending;
  no_id.pending_rollback_snapshot_id.clear();
  PendingLiveApply blocked = lifecycle().Status(no_id);
  EXPECT_FALSE(blocked.rollback_available);
  EXPECT_EQ(blocked.rollback_blocked_reason, "rollback snapshot is not recorded");

  // The row stays but its checksum no longer matches its configuration. Loading then fails with an
  // error other than kSnapshotNotFound, which selects the "cannot be loaded" reason.
  Sql("UPDATE router_snapshots SET config_checksum = 'sha256:' || printf('%064d', 0);");
  got = service_->lifecycle().PendingLiveApply(ctx_);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_FALSE((*got)->rollback_available);
  EXPECT_EQ((*got)->rollback_blocked_reason, "rollback snapshot cannot be loaded");

  Sql("DELETE FROM router_snapshots;");
  // 59.5 s and 0.5 s make the full 60, so the clock stands on the deadline itself. Expiry asks
  // whether now is before the deadline, and equal is not before.
  clock_.Advance(milliseconds(500));
  got = service_->lifecycle().PendingLiveApply(ctx_);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_FALSE((*got)->rollback_available);
  EXPECT_EQ((*got)->rollback_blocked_reason, "rollback snapshot is missing");
  EXPECT_TRUE((*got)->expired) << "at the deadline exactly";
  EXPECT_EQ((*got)->seconds_remaining, 0);
}

// Follows a confirmation to its end: the record becomes final under a new revision, the watchdog
// stops, one audit entry is written, and neither a late firing nor a second confirmation changes
// anything.
TEST_F(PendingLiveApplyOps, ConfirmationOnTimeMakesTheChangeFinal) {
  Build();
  const store::ConfigRecord pending = StorePendingOverLive(seconds(60));
  lifecycle().Schedule(pending);
  ASSERT_TRUE(lifecycle().Due().has_value());

  ConfirmOutcome got = service_->lifecycle().ConfirmPendingLiveApply(ctx_, "alice");
  ASSERT_FALSE(got.error.has_value()) << got.error->Text();
  const store::ConfigRecord confirmed = Record();
  EXPECT_EQ(confirmed.state, store::kConfigConfirmed);
  EXPECT_EQ(confirmed.config.system.hostname, "new");
  // The revision comes from the record after the commit, but the snapshot id from the pending
  // record before it, because the operator may still want to know which snapshot the change could
  // have gone back to.
  PendingLiveApply want;
  want.updated_at = confirmed.updated_at;
  want.rollback_snapshot_id = rollback_snapshot_id_;
  EXPECT_EQ(got.status, want) << "inactive, every other field empty";
  // Confirming moves the revision, so a commit prepared against the pending record no longer finds
  // the stamp it expects.
  EXPECT_TRUE(confirmed.updated_at.After(pending.updated_at));
  EXPECT_FALSE(lifecycle().Due().has_value()) << "the watchdog is stopped";
  auto audits = AuditsOf("config.apply.confirm");
  ASSERT_EQ(audits.size(), 1U);
  EXPECT_EQ(audits[0].actor, "alice");
  EXPECT_EQ(audits[0].summary, PendingConfirmAuditSummary(pending));

  // A firing that was already on its way finds nothing pending and does nothing.
  clock_.Advance(seconds(120));
  // The clock is now well past the old deadline, so only the record's state can keep the firing
  // from rolling back.
  const size_t audit_count = Audits().size();
  lifecycle().FireWatchdog();
  EXPECT_EQ(Record(), confirmed);
  EXPECT_EQ(Audits().size(), audit_count);
  // A firing that finds nothing pending is not a failure and must not arm a retry.
  EXPECT_FALSE(lifecycle().Due().has_value());

  got = service_->lifecycle().ConfirmPendingLiveApply(ctx_, "alice");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(base::Is(*got.error, kErrNotFound)) << "nothing pending any more";
}

// The refusal stands because no automatic rollback has failed yet. After such a failure,
// ConfirmPendingLiveApply lets a late confirmation through.
TEST_F(PendingLiveApplyOps, ConfirmationAfterTheDeadlineIsRefusedAndAudited) {
  Build();
  const store::ConfigRecord pending = StorePendingOverLive(seconds(60));
  lifecycle().Schedule(pending);
  // Exactly the deadline, the first moment at which a confirmation is too late.
  clock_.Advance(seconds(60));

  ConfirmOutcome got = service_->lifecycle().ConfirmPendingLiveApply(ctx_, "alice");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(base::Is(*got.error, kErrPendingLiveApply));
  EXPECT_EQ(got.error->Text(),
            "pending live apply requires confirmation: confirmation deadline expired");
  // The refusal carries the status as well as the error, so the caller can show that a rollback is
  // still possible.
  EXPECT_TRUE(got.status.active);
  EXPECT_TRUE(got.status.expired);
  EXPECT_TRUE(got.status.rollback_available);
  EXPECT_EQ(Record(), pending) << "never confirmed late";
  // The refusal returns before the watchdog is stopped. Were it disarmed here, the unconfirmed
  // change would stay on the host with nothing left to take it back.
  EXPECT_TRUE(lifecycle().Due().has_value()) << "the watchdog stays armed";
  auto audits = AuditsOf("config.apply.confirm.failed");
  ASSERT_EQ(audits.size(), 1U);
  EXPECT_EQ(audits[0].summary,
            "pending live apply confirmation refused for rollback snapshot " +
                rollback_snapshot_id_ +
                " with confirmation deadline 2026-01-31T12:01:00Z: pending live apply requires "
                "confirmation: confirmation deadline expired");

  // With audit writes refused, the refusal itself must still come first in the text, with the
  // audit error added behind it.
  Sql(std::string(kRefuseAuditTrigger));
  got = service_->lifecycle().ConfirmPendingLiveApply(ctx_, "alice");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Text(),
            "pending live apply requires confirmation: confirmation deadline expired; audit "
            "failed: append audit: audit refused");
}

// Covers both ways to have nothing pending: an empty store for the confirmation, a confirmed
// record for the rollback.
TEST_F(PendingLiveApplyOps, NothingPendingIsNotFound) {
  Build();
  ConfirmOutcome confirm = service_->lifecycle().ConfirmPendingLiveApply(ctx_, "alice");
  ASSERT_TRUE(confirm.error.has_value());
  EXPECT_TRUE(base::Is(*confirm.error, kErrNotFound));
  StoreConfirmed(NamedConfig("old"));
  // The shared rollback road reports this as not taken and without an error;
  // RollbackPendingLiveApply turns that into kErrNotFound. The startup entry point leaves it as it
  // is, since nothing to recover is normal there.
  PendingRollbackOutcome rollback =
      service_->lifecycle().RollbackPendingLiveApply(ctx_, "alice", "");
  ASSERT_TRUE(rollback.error.has_value());
  EXPECT_TRUE(base::Is(*rollback.error, kErrNotFound));
  EXPECT_FALSE(rollback.taken);
  EXPECT_TRUE(executor_->Plans().empty());
}

// An operator need not wait for the deadline: with all 60 s left the rollback still runs, unlike
// the one at startup, which acts on expired records only.
TEST_F(PendingLiveApplyOps, OperatorRollbackBeforeTheDeadline) {
  Build();
  const store::ConfigRecord pending = StorePendingOverLive(seconds(60));
  lifecycle().Schedule(pending);

  PendingRollbackOutcome got =
      service_->lifecycle().RollbackPendingLiveApply(ctx_, "alice", "wrong vlan\npassword: x");
  ASSERT_FALSE(got.error.has_value()) << got.error->Text();
  EXPECT_TRUE(got.taken);
  const store::ConfigRecord after = Record();
  EXPECT_EQ(after.state, store::kConfigConfirmed);
  EXPECT_EQ(after.config.system.hostname, "old");
  EXPECT_EQ(after.pending_rollback_snapshot_id, "");
  // The operator's rollback also disarms the watchdog, which otherwise would fire for a change
  // that is gone.
  EXPECT_FALSE(lifecycle().Due().has_value());

  EXPECT_EQ(got.result.config.system.hostname, "old");
  EXPECT_EQ(got.result.snapshot.id, rollback_snapshot_id_);
  ASSERT_TRUE(got.result.backup.has_value());
  EXPECT_EQ(got.result.backup->reason, "pre-pending-rollback: wrong vlan password=[redacted]");
  ASSERT_TRUE(got.result.plan.has_value() && got.result.execution.has_value());
  // A restore plan exists only when the commit failed after the host was changed, so a clean
  // rollback has none.
  EXPECT_FALSE(got.result.restore_plan.has_value());
  EXPECT_EQ(service_->telemetry().ApplyMetrics({}).last_action, "config.apply.pending_rollback");
  auto audits = AuditsOf("config.apply.pending_rollback");
  ASSERT_EQ(audits.size(), 1U);
  EXPECT_EQ(audits[0].actor, "alice");
  EXPECT_EQ(audits[0].summary, "rolled back unconfirmed live apply to " + rollback_snapshot_id_ +
                                   ": wrong vlan password=[redacted]");
}

// The watchdog's rollback goes first and must run: ahead of the work that waits for memory,
// it waits for work that holds the budget (a slow client's answer, a drain) only the grace,
// then rolls back beside it; with nothing held and its estimate beyond what the daemon holds
// at rest (here all it may use), room is made and it rolls back all the same instead of
// waiting for memory that nothing will free.
TEST_F(PendingLiveApplyOps, WatchdogRollbackGoesFirstWhateverTheMemoryHolds) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  // Read by the budget from the watchdog's thread as well as this one, hence atomic. The numbers:
  // 100 MiB resident and 150 held make 250, which fits the limit of 256.
  std::atomic<uint64_t> resident{100 * kMiB};
  std::atomic<int> rooms{0};
  memory::Budget budget(memory::BudgetSettings{.limit = 256 * kMiB,
                                               .floor = 32 * kMiB,
                                               .resident = [&] { return resident.load(); },
                                               .make_room = [&] { ++rooms; },
                                               .first_grace = milliseconds(400)});
  ServiceRuntime runtime;
  runtime.memory_budget = &budget;
  Build(apply::kModeLinux, {}, runtime);
  const store::ConfigRecord pending = StorePendingOverLive(seconds(60));
  lifecycle().Schedule(pending);
  auto held = budget.Queue(150 * kMiB, nullptr);
  ASSERT_TRUE(held->Granted());
  resident = 256 * kMiB;  // the held work and the rest fill the limit
  // Queued before the watchdog fires, so the rollback has someone to overtake.
  auto waiter = budget.Queue(50 * kMiB, nullptr);
  ASSERT_FALSE(waiter->Granted());
  clock_.Advance(seconds(61));
  const auto fired_at = std::chrono::steady_clock::now();
  // Runs on its own thread because the firing is expected to block for a while, and the test has
  // to watch it do so.
  auto fired = std::async(std::launch::async, [this] { lifecycle().FireWatchdog(); });
  // 100 ms lies well inside the 400 ms grace, so a rollback that finished by now would have
  // skipped the wait.
  EXPECT_EQ(fired.wait_for(milliseconds(100)), std::future_status::timeout)
      << "did not wait for the held work at all";
  // The 30 s only keeps a hang from blocking the suite; the bound that counts is the 10 s below,
  // with `held` still not released.
  ASSERT_EQ(fired.wait_for(seconds(30)), std::future_status::ready) << "waited for the held work";
  EXPECT_LT(std::chrono::steady_clock::now() - fired_at, seconds(10));
  EXPECT_EQ(Record().state, store::kConfigConfirmed);
  EXPECT_EQ(Record().config.system.hostname, "old");
  EXPECT_FALSE(waiter->Granted()) << "the waiter started beside the held work";
  EXPECT_EQ(rooms.load(), 0) << "room made while work held memory";
  // Both are given back so that the second part starts with nothing held and nobody waiting. The
  // resident figure stays at the limit of 256 MiB, so no estimate fits and room has to be made.
  waiter.reset();
  held.reset();

  BeginPending(NamedConfig("newer"), seconds(30));
  clock_.Advance(seconds(31));
  auto alone = std::async(std::launch::async, [this] { lifecycle().FireWatchdog(); });
  ASSERT_EQ(alone.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(Record().config.system.hostname, "old");
  // One entry for each of the two firings.
  EXPECT_EQ(AuditsOf("config.apply.auto_rollback").size(), 2U);
  EXPECT_GE(rooms.load(), 1) << "room is made before the rollback runs beyond the budget";
  // The rollback's own hold must be returned too, or later work would wait for memory that nobody
  // uses.
  EXPECT_EQ(budget.Held(), 0U);
}

// Resuming has two passes: the first rolls back an expired record and returns, the second arms the
// watchdog for one that still has time. Each half of the test takes one of them.
TEST_F(PendingLiveApplyOps, StartupResumeRollsBackExpiredAndArmsRunning) {
  Build();
  // Not scheduled, as after a restart: the record is in the store but no timer runs for it.
  StorePendingOverLive(seconds(60));
  clock_.Advance(seconds(61));
  PendingRollbackOutcome expired =
      service_->lifecycle().ResumePendingLiveApplyWatchdog(ctx_, "system");
  ASSERT_FALSE(expired.error.has_value()) << expired.error->Text();
  EXPECT_TRUE(expired.taken);
  EXPECT_EQ(Record().config.system.hostname, "old");
  auto audits = AuditsOf("config.apply.auto_rollback");
  ASSERT_EQ(audits.size(), 1U);
  EXPECT_EQ(audits[0].actor, "system");
  // The summary ends with the startup reason, which tells this rollback apart from one the
  // watchdog made, although both use the same action.
  EXPECT_EQ(audits[0].summary, "auto-rolled back unconfirmed live apply to " +
                                   rollback_snapshot_id_ +
                                   ": expired pending live apply recovered during startup");
  EXPECT_FALSE(lifecycle().Due().has_value());

  BeginPending(NamedConfig("newer"), seconds(45));
  // Taken from the timer's own clock, not the test's: the delay is computed from the test clock
  // (45 s to the deadline) but counted in real time. The bounds below allow one second either way.
  const auto before = WatchdogTimer::Clock::now();
  PendingRollbackOutcome running =
      service_->lifecycle().ResumePendingLiveApplyWatchdog(ctx_, "system");
  ASSERT_FALSE(running.error.has_value()) << running.error->Text();
  EXPECT_FALSE(running.taken);
  EXPECT_EQ(Record().state, store::kConfigPendingConfirmation);
  auto due = lifecycle().Due();
  ASSERT_TRUE(due.has_value()) << "armed for the time that remains";
  EXPECT_GE(*due - before, seconds(44));
  EXPECT_LE(*due - before, seconds(46));
}

// Every way the rollback road can fail, with what it audits and returns; the stored
// record stays pending in each.
class PendingRollbackFailures : public LifecycleTest {
 protected:
  // Builds a service (after `setup`, which may change the store) and runs an operator
  // rollback of a pending "new" over "old".
  PendingRollbackOutcome Run(const std::function<void()>& setup, ServiceRuntime runtime = {},
                             TransitionPlanner planner = {}, const base::Context* ctx = nullptr) {
    // The service and the pending record exist before `setup` runs, so it can damage the stored
    // snapshot or replace `pending_`. The audit count is taken after it, which keeps entries
    // written by the setup out of the comparison.
    Build(apply::kModeLinux, std::move(planner), std::move(runtime));
    pending_ = StorePendingOverLive(seconds(60));
    if (setup) setup();
    audits_before_ = Audits().size();
    return service_->lifecycle().RollbackPendingLiveApply(ctx ? *ctx : ctx_, "alice", "");
  }

  // One audit entry under the failure action with `summary_tail` after the common lead.
  void ExpectRefusalAudit(std::string_view summary_tail) {
    // The newest entry comes first, so index 0 is the one the rollback added.
    auto audits = Audits();
    ASSERT_EQ(audits.size(), audits_before_ + 1);
    EXPECT_EQ(audits[0].action, "config.apply.pending_rollback.failed");
    EXPECT_EQ(audits[0].actor, "alice");
    EXPECT_EQ(audits[0].summary,
              "pending live apply rollback refused for rollback snapshot " + rollback_snapshot_id_ +
                  " with confirmation deadline 2026-01-31T12:01:00Z: " + std::string(summary_tail));
  }

  // Compares the whole record, revision included: a failed rollback must not write to it at all,
  // or the watchdog's retry would no longer match its revision.
  void ExpectStillPending() { EXPECT_EQ(Record(), pending_); }

  store::ConfigRecord pending_;
  size_t audits_before_ = 0;
};

// The error is the same kErrNotFound as when nothing is pending; `taken` is what tells a caller
// that a pending apply exists but cannot be undone.
TEST_F(PendingRollbackFailures, SnapshotMissing) {
  auto got = Run([this] { Sql("DELETE FROM router_snapshots;"); });
  EXPECT_TRUE(got.taken);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(base::Is(*got.error, kErrNotFound));
  EXPECT_EQ(got.error->Text(),
            base::Sprintf("not found: rollback snapshot %q", rollback_snapshot_id_));
  EXPECT_EQ(got.result, RollbackResult{});
  ExpectRefusalAudit(base::Sprintf("rollback snapshot %q is missing", rollback_snapshot_id_));
  ExpectStillPending();
}

// The audit failure is added to the text only, so callers that test for kErrNotFound still get
// their answer.
TEST_F(PendingRollbackFailures, SnapshotMissingAndAuditRefused) {
  auto got = Run([this] {
    Sql("DELETE FROM router_snapshots;");
    Sql(std::string(kRefuseAuditTrigger));
  });
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(base::Is(*got.error, kErrNotFound));
  EXPECT_EQ(
      got.error->Text(),
      base::Sprintf("not found: rollback snapshot %q; audit failed: append audit: audit refused",
                    rollback_snapshot_id_));
  ExpectStillPending();
}

TEST_F(PendingRollbackFailures, SnapshotDoesNotLoad) {
  auto got = Run([this] {
    Sql("UPDATE router_snapshots SET config_checksum = 'sha256:' || printf('%064d', 0);");
  });
  EXPECT_TRUE(got.taken);
  ASSERT_TRUE(got.error.has_value());
  const std::string load_error = got.error->Text();
  EXPECT_NE(load_error.find("snapshot config checksum mismatch"), std::string::npos) << load_error;
  EXPECT_FALSE(base::Is(*got.error, kErrNotFound));
  ExpectRefusalAudit(load_error);
  ExpectStillPending();

  // The record is still pending after the first failure, so the same rollback can be tried again,
  // this time without an audit.
  Sql(std::string(kRefuseAuditTrigger));
  got = service_->lifecycle().RollbackPendingLiveApply(ctx_, "alice", "");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Text(), "load pending rollback snapshot: " + load_error +
                                   "; audit failed: append audit: audit refused");
}

TEST_F(PendingRollbackFailures, SnapshotInvalidUnderTheRuntimeOverrides) {
  ServiceRuntime runtime;
  // The override is laid over the snapshot's configuration when it is read for running. The stored
  // snapshot loads well, and only the combined configuration fails validation.
  runtime.management_listen = "not an address";
  auto got = Run({}, runtime);
  ASSERT_TRUE(got.error.has_value());
  const std::string text = got.error->Text();
  EXPECT_EQ(text.rfind("pending rollback snapshot config is not valid: ", 0), 0U) << text;
  EXPECT_EQ(got.result, RollbackResult{});
  // The audit entry holds the bare validation error; the lead is added only to the error that is
  // returned.
  ExpectRefusalAudit(
      text.substr(std::string("pending rollback snapshot config is not valid: ").size()));
  ExpectStillPending();
  EXPECT_TRUE(executor_->Plans().empty());
}

TEST_F(PendingRollbackFailures, TransitionNotValid) {
  // The pending configuration made the LAN a bridge; going back would turn it into a plain
  // interface of the same name.
  auto got = Run([this] {
    config::Config plain = NamedConfig("plain");
    plain.networks[0].interface.name = "br0";
    StoreConfirmed(plain);
    config::Config bridged = plain;
    bridged.system.hostname = "bridged";
    bridged.networks[0].interface.bridge = BridgeWith("eth1");
    // Replaces the record that Run stored, so that the later comparison is made with the bridged
    // one.
    pending_ = BeginPending(bridged, seconds(60));
  });
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(base::Is(*got.error, kErrInvalidConfig));
  const std::string text = got.error->Text();
  EXPECT_EQ(text.rfind("invalid router config: ", 0), 0U) << text;
  // The configuration and snapshot are already in the result when the transition is checked, while
  // the plan is not compiled yet. The outcome shows how far the rollback came.
  EXPECT_EQ(got.result.config.system.hostname, "plain");
  EXPECT_EQ(got.result.snapshot.id, rollback_snapshot_id_);
  EXPECT_FALSE(got.result.plan.has_value());
  ExpectRefusalAudit(text);
  ExpectStillPending();
}

TEST_F(PendingRollbackFailures, PlanDoesNotCompile) {
  auto got = Run(
      {}, {},
      [](const config::Config&, const config::Config&,
         bool) -> std::expected<compile::ApplyPlan, compile::TransitionFailure> {
        // A failed compilation may still hand over the part it finished. The result keeps that
        // part for the caller, but none of it may reach the executor.
        compile::ApplyPlan partial;
        partial.id = "partial";
        return std::unexpected(compile::TransitionFailure{base::Error("render failed"), partial});
      });
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(base::Is(*got.error, kErrInvalidConfig));
  EXPECT_EQ(got.error->Text(),
            "invalid router config: compile pending rollback apply plan: render failed");
  ASSERT_TRUE(got.result.plan.has_value());
  EXPECT_EQ(got.result.plan->id, "partial");
  EXPECT_EQ(got.result.snapshot.id, rollback_snapshot_id_);
  ExpectRefusalAudit(got.error->Text());
  ExpectStillPending();
  EXPECT_TRUE(executor_->Plans().empty());
}

// The caller's context still counts up to the start of execution, even in Linux mode.
// LiveApplyContext checks it there first and detaches only afterwards, so a client that left
// earlier stops the rollback before the host is touched.
TEST_F(PendingRollbackFailures, CallerGoneBeforeExecution) {
  base::Context ctx = base::Context::Background().WithCancel();
  auto got = Run(
      {}, {},
      [&ctx](const config::Config& current, const config::Config& desired, bool has) {
        ctx.Cancel();  // the client leaves while the plan compiles
        return compile::RouterTransitionPlan(current, desired, has);
      },
      &ctx);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(base::Is(*got.error, base::kCanceled));
  // The plan was compiled after the cancellation, which shows that the stop came between planning
  // and execution.
  EXPECT_TRUE(got.result.plan.has_value());
  EXPECT_FALSE(got.result.execution.has_value());
  EXPECT_EQ(Audits().size(), audits_before_) << "not audited";
  ExpectStillPending();
  EXPECT_TRUE(executor_->Plans().empty());
}

// A failed execution leaves the host part way, and the record stays pending so that the rollback
// can be tried again. Planning back to the unconfirmed configuration is not attempted.
TEST_F(PendingRollbackFailures, ExecutionFailsAndNothingIsReapplied) {
  auto got = Run([this] { executor_->FailOn("step-001"); });
  EXPECT_TRUE(got.taken);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Text(),
            "pending live apply rollback failed: execute step-001: fake step failure");
  ASSERT_TRUE(got.result.execution.has_value());
  EXPECT_FALSE(got.result.restore_plan.has_value());
  EXPECT_EQ(executor_->Plans().size(), 1U) << "no restore is attempted";
  EXPECT_EQ(service_->telemetry().ApplyMetrics({}).last_action, "config.apply.pending_rollback")
      << "the failed execution is recorded";
  auto audits = Audits();
  ASSERT_EQ(audits.size(), audits_before_ + 1);
  EXPECT_EQ(audits[0].action, "config.apply.pending_rollback.failed");
  EXPECT_EQ(audits[0].summary,
            "network apply failed before config commit: execute step-001: fake step failure");
  ExpectStillPending();

  Sql(std::string(kRefuseAuditTrigger));
  got = service_->lifecycle().RollbackPendingLiveApply(ctx_, "alice", "");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Text(),
            "pending live apply rollback failed: execute step-001: fake step failure; audit "
            "failed: append audit: audit refused");
}

// The host already carries "old" when the commit finds another revision. Since the store still
// says "new", the host has to be moved back to it, or the two would disagree.
TEST_F(PendingRollbackFailures, RecordChangedBeforeCommitRestoresThePendingConfig) {
  std::vector<std::string> planned;
  auto got =
      Run({}, {},
          [this, &planned](const config::Config& current, const config::Config& desired, bool has) {
            planned.push_back(current.system.hostname + ">" + desired.system.hostname);
            // Only the first planning call changes the record; the second is the restore, which
            // would otherwise meet yet another change.
            if (planned.size() == 1) {
              // Another writer moves the revision while the rollback runs.
              auto changed = store_->UpdateConfigRuntimeStateIfUnchanged(
                  ctx_, current, pending_.updated_at, {"system", "config.runtime", ""});
              EXPECT_TRUE(changed.has_value() && *changed);
            }
            return compile::RouterTransitionPlan(current, desired, has);
          });
  EXPECT_TRUE(got.taken);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(base::Is(*got.error, kErrConfigChanged));
  EXPECT_EQ(got.error->Text(),
            "commit after rollback apply failed: router config changed during operation");
  EXPECT_EQ(planned, (std::vector<std::string>{"new>old", "old>new"}))
      << "the host goes back to the still pending configuration";
  EXPECT_TRUE(got.result.restore_plan.has_value() && got.result.restore_execution.has_value());
  auto audits = Audits();
  // Two entries: one from the other writer's update, one from the failed rollback, which is the
  // newest.
  ASSERT_EQ(audits.size(), audits_before_ + 2);
  EXPECT_EQ(audits[0].action, "config.apply.pending_rollback.failed");
  EXPECT_EQ(audits[0].summary,
            "config commit failed after network apply: router config changed during operation");
  // ExpectStillPending would not hold here, because the other writer moved the revision. Only the
  // state and the configuration are compared.
  const store::ConfigRecord after = Record();
  EXPECT_EQ(after.state, store::kConfigPendingConfirmation);
  EXPECT_EQ(after.config.system.hostname, "new");
}

TEST_F(PendingRollbackFailures, CommitRefusedByTheStoreRestoresThePendingConfig) {
  auto got = Run([this] {
    // Updates of the configuration row abort while audit entries can still be written, so the
    // failure is both real and recorded.
    Sql("CREATE TRIGGER refuse_config BEFORE UPDATE ON router_config "
        "BEGIN SELECT RAISE(ABORT, 'config refused'); END;");
  });
  EXPECT_TRUE(got.taken);
  ASSERT_TRUE(got.error.has_value());
  const std::string text = got.error->Text();
  EXPECT_EQ(text.rfind("commit after rollback apply failed: ", 0), 0U) << text;
  EXPECT_NE(text.find("config refused"), std::string::npos) << text;
  // No backup is reported, since the refused commit left none behind.
  EXPECT_FALSE(got.result.backup.has_value());
  // The store wrote nothing and left the document it was handed where it was.
  EXPECT_EQ(got.result.config.system.hostname, "old");
  ASSERT_TRUE(got.result.restore_plan.has_value());
  // One plan to roll back and one to restore the pending configuration.
  EXPECT_EQ(executor_->Plans().size(), 2U);
  auto audits = Audits();
  ASSERT_EQ(audits.size(), audits_before_ + 1);
  EXPECT_EQ(audits[0].action, "config.apply.pending_rollback.failed");
  ExpectStillPending();
}

// When the record cannot be loaded, nobody knows whether something is pending, so `taken` stays
// false. The load error is returned as it is: kErrNotFound is put in only when there is no error.
TEST_F(PendingRollbackFailures, StoreErrorLoadingTheRecordIsNotTaken) {
  Build();
  StorePendingOverLive(seconds(60));
  ASSERT_TRUE(store_->Close());
  auto got = service_->lifecycle().RollbackPendingLiveApply(ctx_, "alice", "");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_FALSE(got.taken);
  EXPECT_EQ(got.result, RollbackResult{});
}

}  // namespace
}  // namespace corvane::service
