/*
 * Runs snapshot creation and deletion, rollback and the audit listing through the service's
 * lifecycle, against a store and an executor that records the plans it is given. The usual path
 * stores a configuration, snapshots it, stores another over it and rolls back to the first; then
 * the answer, the stored record, the audit entries and the recorded plans are compared. Failures
 * are brought about from outside the service: by a planner passed to Build, by a step the executor
 * is told to fail, or by SQL run on the store's tables. Build comes before any use of the service,
 * and a test that loops over cases with a store of their own calls OpenStore before it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "observability/metrics/report.h"
#include "router/compile/router_transition.h"
#include "router/service/core/telemetry.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/lifecycle_fixture_test.h"
#include "router/store/errors.h"

namespace corvane::service {
namespace {

using std::chrono::seconds;

// A bridge with a single member; RollbackValidationAndCompileFailures uses it to make a
// configuration that the transition check will not let go back to an unbridged one.
config::BridgeConfig BridgeWith(std::string member) {
  config::BridgeConfig bridge;
  bridge.members.push_back(std::move(member));
  return bridge;
}

// Snap and SnapshotCount go through the service, so a test calls Build first. Snap writes an audit
// entry of its own: a test that compares audit counts takes its baseline after it.
class Snapshots : public LifecycleTest {
 protected:
  // These rollbacks are not about the live-apply safety gate (it has its own tests): the
  // operator has accepted the lockout risk, so the default document's loopback-only API
  // does not stop them.
  Service& Build(std::string_view mode = apply::kModeLinux, TransitionPlanner planner = {}) {
    ServiceRuntime runtime;
    runtime.allow_unsafe_firewall_apply = true;
    // Qualified because the Build declared here hides the one of the base class; the
    // three-argument call would not be found by its plain name.
    return LifecycleTest::Build(mode, std::move(planner), std::move(runtime));
  }

  // A manual snapshot of what is stored now.
  std::string Snap(std::string_view reason = "keep") {
    // A failure is recorded with EXPECT and answered with an empty id: the fatal ASSERT macros
    // cannot be used in a function that returns a value.
    auto snap = service_->lifecycle().CreateSnapshot(ctx_, "alice", reason);
    EXPECT_TRUE(snap.has_value() && snap->has_value()) << (snap ? "" : snap.error().Text());
    return snap && *snap ? (*snap)->id : "";
  }

  // Gives 0 when the listing fails, but the test is then already marked as failed, so that 0
  // cannot pass for an empty list.
  [[nodiscard]] size_t SnapshotCount() {
    auto list = service_->lifecycle().ListSnapshots(ctx_);
    EXPECT_TRUE(list.has_value());
    return list ? list->size() : 0;
  }
};

TEST_F(Snapshots, CreateSanitisesTheReasonAndAudits) {
  Build();
  // Nothing is stored yet. LoadUnlessPending lets an absent record through, as it refuses only a
  // pending one, so this refusal comes from a later step.
  auto none = service_->lifecycle().CreateSnapshot(ctx_, "alice", "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "cannot create snapshot before config is initialized");

  StoreConfirmed(NamedConfig("old"));
  struct Case {
    std::string reason;
    std::string stored;
  };
  // The default is chosen after cleaning, so two blanks count as no reason. In the last case the
  // newline and the blank after it become one space, the blanks around the equals sign go, and the
  // value is redacted.
  const Case cases[] = {
      {"", "manual dashboard snapshot"},
      {"  ", "manual dashboard snapshot"},
      {"before upgrade\n api_key = s3cr3t", "before upgrade api_key=[redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto snap = service_->lifecycle().CreateSnapshot(ctx_, "alice", c.reason);
    ASSERT_TRUE(snap.has_value() && snap->has_value()) << snap.error().Text();
    EXPECT_EQ((*snap)->reason, c.stored);
    auto listed = service_->lifecycle().ListSnapshots(ctx_);
    ASSERT_TRUE(listed.has_value() && !listed->empty());
    EXPECT_EQ(listed->front().id, (*snap)->id) << "newest first";
    EXPECT_EQ(listed->front().reason, c.stored);
    EXPECT_EQ(listed->front().config_integrity, "ok");
    // Audits gives the newest entry first, so index 0 is the one this pass has just written.
    auto audits = Audits();
    EXPECT_EQ(audits[0].action, "config.snapshot.create");
    EXPECT_EQ(audits[0].actor, "alice");
    EXPECT_EQ(audits[0].summary, "created snapshot: " + c.stored);
  }
}

TEST_F(Snapshots, Delete) {
  Build();
  StoreConfirmed(NamedConfig("old"));
  const std::string id = Snap();

  // The id is trimmed before it is tested for emptiness, so blanks and a tab are refused before
  // the store is asked for anything.
  auto blank = service_->lifecycle().DeleteSnapshot(ctx_, "  \t", "alice");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Text(), "snapshot id is required");

  // The trimmed id is what the error quotes, and the store's own not-found error reaches the
  // caller as the service's kErrNotFound.
  auto missing = service_->lifecycle().DeleteSnapshot(ctx_, " snap-missing ", "alice");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), kErrNotFound));
  EXPECT_EQ(missing.error().Text(), "not found: snapshot \"snap-missing\"");

  // Counted just before the deletion, so the check does not depend on how many snapshots the setup
  // leaves behind.
  const size_t count = SnapshotCount();
  ASSERT_TRUE(service_->lifecycle().DeleteSnapshot(ctx_, " " + id + " ", "alice"));
  EXPECT_EQ(SnapshotCount(), count - 1);
  auto audits = Audits();
  EXPECT_EQ(audits[0].action, "config.snapshot.delete");
  EXPECT_EQ(audits[0].summary, "deleted snapshot " + id);
}

TEST_F(Snapshots, RefusedWhileALiveApplyAwaitsConfirmation) {
  Build();
  StoreConfirmed(NamedConfig("old"));
  const std::string id = Snap();
  // Snap has to come before this: once the record is pending, CreateSnapshot is refused. The
  // baselines below are taken after it, so they include whatever starting the live apply wrote.
  const store::ConfigRecord pending = BeginPending(NamedConfig("new"), seconds(60));
  const size_t audits = Audits().size();
  const size_t snapshots = SnapshotCount();

  auto created = service_->lifecycle().CreateSnapshot(ctx_, "alice", "x");
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(base::Is(created.error(), kErrPendingLiveApply));
  // The pending state is checked before the store looks for the id, so even an existing snapshot
  // stays.
  auto deleted = service_->lifecycle().DeleteSnapshot(ctx_, rollback_snapshot_id_, "alice");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(base::Is(deleted.error(), kErrPendingLiveApply));
  // Rollback loads and validates the snapshot before it looks at the pending state. The answer
  // therefore already carries the target configuration and the snapshot, but no plan, since
  // planning comes after the refusal.
  RollbackOutcome rolled = service_->lifecycle().Rollback(ctx_, id, "alice", "");
  ASSERT_TRUE(rolled.error.has_value());
  EXPECT_TRUE(base::Is(*rolled.error, kErrPendingLiveApply));
  EXPECT_EQ(rolled.result.config.system.hostname, "old");
  EXPECT_EQ(rolled.result.snapshot.id, id);
  EXPECT_FALSE(rolled.result.plan.has_value());

  EXPECT_EQ(Record(), pending);
  EXPECT_EQ(Audits().size(), audits);
  EXPECT_EQ(SnapshotCount(), snapshots);
  EXPECT_TRUE(executor_->Plans().empty());
}

TEST_F(Snapshots, RollbackCommitsFinalAtOnce) {
  Build();
  StoreConfirmed(NamedConfig("old"));
  const std::string id = Snap();
  StoreConfirmed(NamedConfig("new"));

  struct Case {
    std::string reason;
    std::string backup_reason;
    std::string summary_tail;
  };
  const Case cases[] = {
      {"", "pre-rollback", ""},
      {"undo\ttoken=abc", "pre-rollback: undo token=[redacted]", ": undo token=[redacted]"},
  };
  // The second pass rolls back to "old" while "old" is already stored. It still commits: it takes
  // a new backup and moves updated_at on, so a rollback that changes nothing is no special case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const store::ConfigRecord before = Record();
    // The blanks around the id are trimmed by Rollback, and the result and the audit summary hold
    // the bare id.
    RollbackOutcome got = service_->lifecycle().Rollback(ctx_, " " + id + " ", "alice", c.reason);
    ASSERT_FALSE(got.error.has_value()) << got.error->Text();
    EXPECT_EQ(got.result.config.system.hostname, "old");
    EXPECT_EQ(got.result.snapshot.id, id);
    ASSERT_TRUE(got.result.backup.has_value());
    EXPECT_EQ(got.result.backup->reason, c.backup_reason);
    EXPECT_TRUE(got.result.plan.has_value() && got.result.execution.has_value());
    // The restore fields are filled only on the roads that put the host back after a failed
    // execution or commit.
    EXPECT_FALSE(got.result.restore_plan.has_value());
    const store::ConfigRecord after = Record();
    EXPECT_EQ(after.state, store::kConfigConfirmed) << "never pending";
    EXPECT_EQ(after.config.system.hostname, "old");
    EXPECT_TRUE(after.updated_at.After(before.updated_at));
    EXPECT_FALSE(lifecycle().Due().has_value()) << "no watchdog";
    EXPECT_EQ(service_->telemetry().ApplyMetrics({}).last_action, "config.rollback");
    auto audits = Audits();
    EXPECT_EQ(audits[0].action, "config.rollback");
    EXPECT_EQ(audits[0].summary, "rolled back to " + id + c.summary_tail);
  }
}

TEST_F(Snapshots, RollbackRefusals) {
  Build();
  StoreConfirmed(NamedConfig("old"));
  const std::string id = Snap();
  const size_t audits = Audits().size();

  RollbackOutcome missing = service_->lifecycle().Rollback(ctx_, "snap-missing", "alice", "");
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_TRUE(base::Is(*missing.error, kErrNotFound));
  EXPECT_EQ(missing.error->Text(), "not found: snapshot \"snap-missing\"");
  // A snapshot that cannot be loaded ends the rollback before anything is put in the result, so
  // the whole result equals a default one.
  EXPECT_EQ(missing.result, RollbackResult{});

  // A snapshot the store cannot give back is named, and marked as what the router holds.
  const std::string cannot = "snapshot \"" + id + "\" cannot be read: ";
  // Only the recorded checksum is changed; the text itself is still whole, so the load fails on
  // the comparison.
  Sql("UPDATE router_snapshots SET config_checksum = 'sha256:' || printf('%064d', 0);");
  RollbackOutcome corrupt = service_->lifecycle().Rollback(ctx_, id, "alice", "");
  ASSERT_TRUE(corrupt.error.has_value());
  EXPECT_TRUE(base::Is(*corrupt.error, kErrSnapshotUnreadable));
  EXPECT_EQ(corrupt.error->Text(), cannot + "snapshot config checksum mismatch for " + id);
  EXPECT_EQ(corrupt.result, RollbackResult{});
  // The pieces its text is kept in gone behind the store's back.
  Sql("DELETE FROM router_snapshot_chunks;");
  // The checksum is still the wrong one from above, yet the error now names a missing piece: the
  // pieces are read before the checksum is compared.
  RollbackOutcome lost = service_->lifecycle().Rollback(ctx_, id, "alice", "");
  ASSERT_TRUE(lost.error.has_value());
  EXPECT_TRUE(base::Is(*lost.error, kErrSnapshotUnreadable));
  EXPECT_TRUE(
      lost.error->Text().starts_with(cannot + "read snapshot config: snapshot piece sha256:"))
      << lost.error->Text();
  EXPECT_TRUE(lost.error->Text().ends_with(" is missing")) << lost.error->Text();
  EXPECT_EQ(lost.result, RollbackResult{});
  // An unknown id and an unreadable snapshot stay apart, so a caller can tell a wrong request from
  // damaged storage.
  EXPECT_FALSE(base::Is(*missing.error, kErrSnapshotUnreadable));
  EXPECT_EQ(Audits().size(), audits) << "refusals are not audited";
  EXPECT_TRUE(executor_->Plans().empty());
}

TEST_F(Snapshots, RollbackValidationAndCompileFailures) {
  // Both configurations name the interface br0, but only one makes it a bridge. Going from the
  // bridged one to the plain one is what the transition check refuses.
  config::Config plain = NamedConfig("plain");
  plain.networks[0].interface.name = "br0";
  config::Config bridged = plain;
  bridged.system.hostname = "bridged";
  bridged.networks[0].interface.bridge = BridgeWith("eth1");

  Build(apply::kModeLinux,
        [](const config::Config&, const config::Config& desired,
           bool) -> std::expected<compile::ApplyPlan, compile::TransitionFailure> {
          // Fails only for a rollback to "old"; every other target gets an empty plan, so a
          // failure for "plain" cannot come from the planner.
          if (desired.system.hostname != "old") return compile::ApplyPlan{};
          return std::unexpected(compile::TransitionFailure{base::Error("render failed"), {}});
        });
  StoreConfirmed(plain);
  const std::string plain_id = Snap();
  StoreConfirmed(NamedConfig("old"));
  const std::string old_id = Snap();
  // Stored last, so that "bridged" is the configuration both rollbacks start from.
  StoreConfirmed(bridged);
  const store::ConfigRecord stored = Record();
  const size_t audits = Audits().size();

  RollbackOutcome transition = service_->lifecycle().Rollback(ctx_, plain_id, "alice", "");
  ASSERT_TRUE(transition.error.has_value());
  EXPECT_TRUE(base::Is(*transition.error, kErrInvalidConfig));
  EXPECT_EQ(transition.result.config.system.hostname, "plain");
  // Both failures below and above are kErrInvalidConfig. The absent plan tells them apart: the
  // transition is checked before the planner is called.
  EXPECT_FALSE(transition.result.plan.has_value());

  RollbackOutcome compile = service_->lifecycle().Rollback(ctx_, old_id, "alice", "");
  ASSERT_TRUE(compile.error.has_value());
  EXPECT_TRUE(base::Is(*compile.error, kErrInvalidConfig));
  EXPECT_EQ(compile.error->Text(),
            "invalid router config: compile rollback apply plan: render failed");
  // The planner's partial plan is handed on with the error, and an empty one still counts as
  // present.
  EXPECT_TRUE(compile.result.plan.has_value());

  EXPECT_EQ(Record(), stored);
  EXPECT_EQ(Audits().size(), audits);
  EXPECT_TRUE(executor_->Plans().empty());
}

TEST_F(Snapshots, RollbackPlansFromWhatIsInForce) {
  struct Case {
    std::string name;
    std::string_view mode;
    bool initialized;  // else confirmed
    bool has_current;
  };
  // In Linux mode an initialized configuration was never applied to the host, so the planner is
  // told there is no base, although a record is stored. A dry run plans from the stored record
  // whatever its state.
  const Case cases[] = {
      {"linux over initialized", apply::kModeLinux, true, false},
      {"linux over confirmed", apply::kModeLinux, false, true},
      {"dry-run over initialized", apply::kModeDryRun, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenStore(c.name);
    // Declared before Build because the planner keeps a reference to it and writes to it during
    // the rollback.
    std::vector<bool> has_current;
    Build(c.mode,
          [&has_current](const config::Config& current, const config::Config& desired, bool has) {
            has_current.push_back(has);
            return compile::RouterTransitionPlan(current, desired, has);
          });
    if (c.initialized) {
      ASSERT_TRUE(
          store_->InitializeConfig(ctx_, NamedConfig("old"), {"system", "config.init", ""}));
    } else {
      StoreConfirmed(NamedConfig("old"));
    }
    RollbackOutcome got = service_->lifecycle().Rollback(ctx_, Snap(), "alice", "");
    ASSERT_FALSE(got.error.has_value()) << got.error->Text();
    // Comparing the whole vector also proves that the planner ran exactly once: no restore was
    // planned.
    EXPECT_EQ(has_current, std::vector<bool>{c.has_current});
  }
}

// The forward plan of a rollback carries one extra step that the executor can be told to
// fail, so that a failing rollback and its restore can fail apart.
TransitionPlanner MarkedRollbackPlanner(bool restore_compile_fails) {
  return [restore_compile_fails](
             const config::Config& current, const config::Config& desired,
             bool has) -> std::expected<compile::ApplyPlan, compile::TransitionFailure> {
    // While these rollbacks run, "new" is the live configuration and "old" the target. A plan
    // towards "new" is therefore the restore, and one towards "old" the rollback itself.
    if (restore_compile_fails && desired.system.hostname == "new") {
      return std::unexpected(compile::TransitionFailure{base::Error("render failed"), {}});
    }
    auto plan = compile::RouterTransitionPlan(current, desired, has);
    if (plan && desired.system.hostname == "old") {
      compile::ApplyStep marker;
      // The id is what FailOn matches and what the error text names. The step is appended, so the
      // real steps of the plan run before it.
      marker.id = "rollback-marker";
      marker.domain = "system";
      marker.action = "rollback.marker";
      plan->steps.push_back(marker);
    }
    return plan;
  };
}

TEST_F(Snapshots, FailedRollbackExecutionRestoresTheLiveConfig) {
  struct Case {
    std::string name;
    bool restore_fails = false;
    bool restore_compile_fails = false;
    bool audit_fails = false;
    std::string tail;  // after "rollback network apply failed: execute rollback-marker: boom"
  };
  const Case cases[] = {
      {.name = "restored", .tail = ""},
      {.name = "restore fails",
       .restore_fails = true,
       .tail = "; restore apply failed: execute step-001: boom"},
      {.name = "restore plan does not compile",
       .restore_compile_fails = true,
       .tail = "; restore plan compile failed: render failed"},
      {.name = "audit fails",
       .audit_fails = true,
       .tail = "; audit failed: append audit: audit refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenStore(c.name);
    Build(apply::kModeLinux, MarkedRollbackPlanner(c.restore_compile_fails));
    StoreConfirmed(NamedConfig("old"));
    const std::string id = Snap();
    StoreConfirmed(NamedConfig("new"));
    const store::ConfigRecord stored = Record();
    const size_t audits = Audits().size();
    executor_->FailOn("rollback-marker", base::Error("boom"));
    // Both plans have a step-001. With it failing, the rollback stops there before it reaches the
    // marker, and the restore fails at the same id, which is why the expected text names step-001
    // twice.
    if (c.restore_fails) executor_->FailOn("step-001", base::Error("boom"));
    // Set last, since storing and snapshotting above write audit entries that the trigger would
    // refuse.
    if (c.audit_fails) Sql(std::string(kRefuseAuditTrigger));

    RollbackOutcome got = service_->lifecycle().Rollback(ctx_, id, "alice", "");
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->Text(), "rollback network apply failed: execute " +
                                     std::string(c.restore_fails ? "step-001" : "rollback-marker") +
                                     ": boom" + c.tail);
    EXPECT_TRUE(got.result.execution.has_value());
    // True when a restore was planned and executed, even if that execution failed. Only a restore
    // plan that does not compile leaves the executor with the rollback's plan alone; a refused
    // audit entry does not stop the restore.
    const bool restored = !c.restore_compile_fails;
    EXPECT_EQ(got.result.restore_plan.has_value(), restored);
    EXPECT_EQ(got.result.restore_execution.has_value(), restored);
    EXPECT_EQ(executor_->Plans().size(), restored ? 2U : 1U);
    EXPECT_EQ(Record(), stored) << "nothing committed";
    EXPECT_EQ(service_->telemetry().ApplyMetrics({}).last_action, "config.rollback");
    // The refused entry was never written, so there is none to check.
    if (c.audit_fails) continue;
    auto after = Audits();
    ASSERT_EQ(after.size(), audits + 1);
    EXPECT_EQ(after[0].action, "config.rollback.failed");
    // A prefix check, because the step named after it differs between the cases.
    EXPECT_EQ(after[0].summary.rfind("network apply failed before config commit: execute ", 0), 0U)
        << after[0].summary;
  }
}

TEST_F(Snapshots, RollbackCommitFindingTheRecordChangedRestores) {
  std::vector<std::string> planned;
  Build(apply::kModeLinux,
        [this, &planned](const config::Config& current, const config::Config& desired, bool has) {
          planned.push_back(current.system.hostname + ">" + desired.system.hostname);
          // The first call comes after Rollback has read the record and before it commits, so the
          // revision it expects is out of date by then. The write goes to the store directly, as
          // Rollback holds the lifecycle's lock meanwhile.
          if (planned.size() == 1) {
            // Another writer stores a configuration while the rollback runs.
            const store::ConfigRecord now = Record();
            // The same document is written again: only the revision moves, and that alone is
            // enough to refuse the commit.
            auto changed = store_->UpdateConfigRuntimeStateIfUnchanged(
                ctx_, now.config, now.updated_at, {"system", "config.runtime", ""});
            EXPECT_TRUE(changed.has_value() && *changed);
          }
          return compile::RouterTransitionPlan(current, desired, has);
        });
  StoreConfirmed(NamedConfig("old"));
  const std::string id = Snap();
  StoreConfirmed(NamedConfig("new"));

  RollbackOutcome got = service_->lifecycle().Rollback(ctx_, id, "alice", "");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(base::Is(*got.error, kErrConfigChanged));
  EXPECT_EQ(got.error->Text(),
            "commit after rollback apply failed: router config changed during operation");
  // First the rollback from "new" to "old", then, after the refused commit, the restore back from
  // "old" to "new".
  EXPECT_EQ(planned, (std::vector<std::string>{"new>old", "old>new"}));
  EXPECT_TRUE(got.result.restore_plan.has_value() && got.result.restore_execution.has_value());
  EXPECT_FALSE(got.result.backup.has_value());
  // The store wrote nothing and left the document it was handed where it was.
  EXPECT_EQ(got.result.config.system.hostname, "old");
  EXPECT_EQ(Record().config.system.hostname, "new");
  auto audits = Audits();
  EXPECT_EQ(audits[0].action, "config.rollback.failed");
  EXPECT_EQ(audits[0].summary,
            "config commit failed after network apply: router config changed during operation");
}

TEST_F(Snapshots, ListAuditLimitsAndSanitisesAgain) {
  Build();
  auto empty = service_->lifecycle().ListAudit(ctx_, 10);
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_TRUE(empty->empty());

  // The recursion stops at 150, so with the raw entry added next the table holds 151.
  Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
      "INSERT INTO audit_log (created_at, actor, action, summary) "
      "SELECT '2026-01-31T12:00:00Z', 'alice', 'test.entry', '' FROM n;");
  // Written around the store's own cleaning, as an older release might have.
  Sql("INSERT INTO audit_log (created_at, actor, action, summary) VALUES "
      "('2026-01-31T12:00:00Z', 'bob\t', 'test.raw', 'line one\nline\ttwo secret: hunter2');");
  struct Case {
    int64_t limit;
    size_t want;
  };
  // A limit out of range falls back to 100 and is not cut to the nearest bound: 0, -1 and 20000
  // each give 100 entries, while 10000 is accepted and returns all 151.
  for (const Case& c :
       {Case{0, 100}, Case{20000, 100}, Case{10000, 151}, Case{5, 5}, Case{-1, 100}}) {
    SCOPED_TRACE(c.limit);
    auto got = service_->lifecycle().ListAudit(ctx_, c.limit);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), c.want);
  }
  // All entries carry the same time, so the raw one comes first because it was inserted last. Its
  // tab, newline and secret are cleaned as it is read; the row itself was stored uncleaned.
  auto got = service_->lifecycle().ListAudit(ctx_, 1);
  ASSERT_TRUE(got.has_value() && got->size() == 1);
  EXPECT_EQ(got->front().actor, "bob");
  EXPECT_EQ(got->front().action, "test.raw");
  EXPECT_EQ(got->front().summary, "line one line two secret=[redacted]");
  EXPECT_GT(got->front().id, 150);

  // A closed store gives an error, unlike the empty list that a store without entries gave at the
  // start.
  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(service_->lifecycle().ListAudit(ctx_, 10).has_value());
}

}  // namespace
}  // namespace corvane::service
