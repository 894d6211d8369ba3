/*
 * Exercises what the service does once a network change has reached the host but its configuration
 * cannot be committed. Three handlers are run over one table of outcomes, and their error text,
 * restore results, executor plans and audit rows are compared with what the table predicts. The
 * cases share one store, while the executor and service are set up again by Build, so stored
 * records and triggers carry over from case to case. Further tests cover the choice of restore
 * target, the summaries of failure audits, and when a live apply's context follows its caller's
 * cancellation.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "observability/metrics/report.h"
#include "router/compile/router_transition.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/core/telemetry.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/live_apply_context.h"

namespace corvane::service {
namespace {

// One summary is expected from all three handlers, even though the errors they return begin
// differently.
constexpr std::string_view kCommitAudit =
    "config commit failed after network apply: router config changed during operation";
// Aborts each insert into audit_log while it exists, but leaves reads working, so rows can still
// be counted. It lives in the database, so a test that goes on to write audits must drop it first.
constexpr std::string_view kRefuseAudit =
    "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log "
    "BEGIN SELECT RAISE(ABORT, 'audit refused'); END;";

// The hostname is the marker by which the tests tell which configuration was chosen, so it must
// differ from the one in AttemptedConfig.
config::Config LiveConfig() {
  config::Config cfg = config::Normalize(config::Default());
  cfg.system.hostname = "live";
  return cfg;
}

config::Config AttemptedConfig() {
  config::Config cfg = config::Normalize(config::Default());
  cfg.system.hostname = "attempted";
  return cfg;
}

// What a handler left behind.
struct Handled {
  base::Error err{""};
  bool restore_plan = false;
  bool restore_execution = false;
};

// The three handlers behind one call: the same outcomes, their own texts.
struct Handler {
  // Also picks the expected audit actor: "reconcile" is audited as "system", the other two as
  // "alice".
  std::string name;
  std::string head;
  std::string compile_part;
  std::string execute_part;
  std::string action;
  std::function<Handled(ServiceTestPeer, const base::Context&)> run;
};

std::vector<Handler> Handlers() {
  // The lambdas below capture this by reference and run after the function has returned. It must
  // therefore stay a reference to an object that outlives them; a local copy would dangle.
  const base::Error& commit = kErrConfigChanged;
  return {
      {"apply", "commit after network apply failed: ", "; rollback plan compile failed: ",
       "; rollback apply failed: ", "config.apply.failed",
       [&commit](ServiceTestPeer peer, const base::Context& ctx) {
         ApplyResult result;
         // The handler fills result as a side effect, so the two flags may be read only after this
         // call. The true says that the last configuration passed, LiveConfig, is a usable
         // fallback.
         Handled h{peer.HandleApply(ctx, result, true, AttemptedConfig(), LiveConfig(), commit)};
         h.restore_plan = result.rollback_plan.has_value();
         h.restore_execution = result.rollback_execution.has_value();
         return h;
       }},
      {"rollback", "commit after rollback apply failed: ", "; restore plan compile failed: ",
       "; restore apply failed: ", "config.rollback.failed",
       [&commit](ServiceTestPeer peer, const base::Context& ctx) {
         RollbackResult result;
         Handled h{peer.HandleRollback(ctx, result, true, AttemptedConfig(), LiveConfig(), commit)};
         h.restore_plan = result.restore_plan.has_value();
         h.restore_execution = result.restore_execution.has_value();
         return h;
       }},
      {"reconcile", "mark startup config reconciled: ", "; restore plan compile failed: ",
       "; restore apply failed: ", "config.reconcile.failed",
       [&commit](ServiceTestPeer peer, const base::Context& ctx) {
         ReconcileResult result;
         // Unlike the other two, this handler takes no fallback configuration, so the restore
         // target can come only from the stored record.
         Handled h{peer.HandleReconcile(ctx, result, commit, AttemptedConfig())};
         h.restore_plan = result.restore_plan.has_value();
         h.restore_execution = result.restore_execution.has_value();
         return h;
       }},
  };
}

enum class Outcome { kRestored, kCompileFails, kExecuteFails, kAuditFails, kDryRun };

class CommitFailure : public ServiceTest {
 protected:
  // Stores LiveConfig in state "confirmed" over whatever is stored.
  void StoreLive() {
    auto record = store_->LoadConfigRecord(ctx_);
    ASSERT_TRUE(record.has_value()) << record.error().Text();
    // Stays empty when nothing is stored yet; otherwise it holds the revision just read, and the
    // replace goes through only if that revision is still current.
    std::optional<base::Time> expected;
    if (record->has_value()) expected = (*record)->updated_at;
    auto replaced = store_->ReplaceConfigIfUnchanged(ctx_, LiveConfig(), expected, "pre-apply",
                                                     {"alice", "config.apply", "config applied"});
    ASSERT_TRUE(replaced.has_value()) << replaced.error().Text();
    ASSERT_TRUE(replaced->replaced);
  }

  [[nodiscard]] size_t AuditCount() {
    auto audit = store_->ListAudit(ctx_, 10000);
    EXPECT_TRUE(audit.has_value());
    // The helper returns a value, so it can't use ASSERT, which needs a void function. A failed
    // read is reported by the EXPECT above and then counted as 0.
    return audit ? audit->size() : 0;
  }

  [[nodiscard]] std::optional<store::AuditRecord> LastAudit() {
    auto audit = store_->ListAudit(ctx_, 1);
    EXPECT_TRUE(audit.has_value());
    if (!audit || audit->empty()) return std::nullopt;
    // Relies on the log being listed newest first, with a limit of one row.
    return audit->front();
  }
};

// Runs three handlers over five outcomes, 15 runs in all. The commit error must lead the text
// every time, with any later failure appended after it.
TEST_F(CommitFailure, HandlersRestoreAuditAndKeepTheCommitErrorFirst) {
  struct Case {
    std::string name;
    Outcome outcome;
    std::string middle;  // after the handler's own part
    bool restore_plan;
    bool restore_execution;
  };
  // A restore that compiles but fails while running still leaves both its plan and its execution
  // in the result. One that fails to compile leaves neither, and so does a dry run.
  const Case cases[] = {
      {"restore succeeded", Outcome::kRestored, "", true, true},
      {"restore compile failed", Outcome::kCompileFails, "invalid router config: boom", false,
       false},
      {"restore execution failed", Outcome::kExecuteFails, "execute step-001: fake step failure",
       true, true},
      {"audit failed", Outcome::kAuditFails, "", true, true},
      {"dry-run", Outcome::kDryRun, "", false, false},
  };
  // The handlers never commit, so the stored live record stays for every case.
  StoreLive();
  for (const Handler& handler : Handlers()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(handler.name + ": " + c.name);
      TransitionPlanner planner;
      if (c.outcome == Outcome::kCompileFails) {
        // Stands in for the real planner so that compiling the restore fails with a known text. In
        // the other cases planner stays empty.
        planner = [](const config::Config&, const config::Config&,
                     bool) -> std::expected<compile::ApplyPlan, compile::TransitionFailure> {
          return std::unexpected(
              compile::TransitionFailure{base::Error("invalid router config: boom"), {}});
        };
      }
      // Must come before FailOn, and must leave an executor without plans: the check further down
      // expects at most one plan per case, not a running total.
      Build(c.outcome == Outcome::kDryRun ? apply::kModeDryRun : apply::kModeLinux, planner);
      if (c.outcome == Outcome::kExecuteFails) executor_->FailOn("step-001");
      if (c.outcome == Outcome::kAuditFails) Sql(std::string(kRefuseAudit));

      const size_t audits_before = AuditCount();
      Handled got = handler.run(peer(), ctx_);

      // For "apply" with a failed execution this builds "commit after network apply failed: router
      // config changed during operation; rollback apply failed: execute step-001: fake step
      // failure".
      std::string want = handler.head + std::string(kErrConfigChanged.Text());
      if (c.outcome == Outcome::kCompileFails) want += handler.compile_part + c.middle;
      if (c.outcome == Outcome::kExecuteFails) want += handler.execute_part + c.middle;
      if (c.outcome == Outcome::kAuditFails) want += "; audit failed: append audit: audit refused";
      EXPECT_EQ(got.err.Text(), want);
      // Matching text alone would not show that the original error is still in the chain, which
      // callers need in order to recognise it by identity.
      EXPECT_TRUE(base::Is(got.err, kErrConfigChanged));
      EXPECT_EQ(got.restore_plan, c.restore_plan);
      EXPECT_EQ(got.restore_execution, c.restore_execution);

      auto plans = executor_->Plans();
      // A plan that fails at a step still counts as one, because the executor did receive it.
      ASSERT_EQ(plans.size(), c.restore_execution ? 1U : 0U);
      if (c.outcome == Outcome::kAuditFails) {
        EXPECT_EQ(AuditCount(), audits_before);
        // Without this the trigger would also refuse the audits of the next cases, and creating it
        // again for the next handler would fail.
        Sql("DROP TRIGGER refuse_audit;");
      } else {
        // Exactly one row is due whether the restore worked, failed or was skipped in a dry run.
        EXPECT_EQ(AuditCount(), audits_before + 1);
        auto audit = LastAudit();
        ASSERT_TRUE(audit.has_value());
        EXPECT_EQ(audit->action, handler.action);
        EXPECT_EQ(audit->summary, kCommitAudit);
        EXPECT_EQ(audit->actor, handler.name == "reconcile" ? "system" : "alice");
      }
    }
  }
}

// Three hostnames are in play: "attempted" on the host, "live" in the store and "previous" from
// the caller. The pair the planner receives shows which two were used.
TEST_F(CommitFailure, RestorePlanGoesFromTheAttemptedToTheStoredLiveConfig) {
  StoreLive();
  ServiceRuntime runtime;
  runtime.management_listen = "127.0.0.1:8088";
  std::vector<std::pair<std::string, std::string>> planned;
  Build(
      apply::kModeLinux,
      [&planned](const config::Config& current, const config::Config& desired, bool has_current) {
        EXPECT_TRUE(has_current);
        planned.emplace_back(current.system.hostname, desired.system.hostname);
        // LiveConfig doesn't set this address, so seeing it here shows that the runtime's setting
        // is put into the restore target before planning.
        EXPECT_EQ(desired.system.management_listen, "127.0.0.1:8088");
        // Hands over to the real planner so that the plan has real steps; the checks on the
        // execution's steps below depend on that.
        return compile::RouterTransitionPlan(current, desired, has_current);
      },
      runtime);
  ApplyResult result;
  config::Config previous = LiveConfig();
  previous.system.hostname = "previous";
  (void)peer().HandleApply(ctx_, result, true, AttemptedConfig(), previous, kErrConfigChanged);
  ASSERT_EQ(planned.size(), 1U);
  EXPECT_EQ(planned[0].first, "attempted");
  EXPECT_EQ(planned[0].second, "live")
      << "the stored live record wins over the caller's previous config";
  ASSERT_TRUE(result.rollback_execution.has_value());
  ASSERT_TRUE(result.rollback_execution->steps.has_value());
  EXPECT_FALSE(result.rollback_execution->steps->empty());
  EXPECT_EQ(result.rollback_execution->steps->front().status, apply::kStatusApplied);
  EXPECT_EQ(service_->telemetry().ApplyMetrics({}).last_action, "")
      << "a restore run is never recorded";
}

// Without a live record: an apply with no fallback stops the daemons it starts, each step
// run alone, and nothing else; with one, the fallback is the target; a reconcile restores
// only a live record.
TEST_F(CommitFailure, WithoutStoredLiveConfigTheDaemonsStopOrTheFallbackIsRestored) {
  // Stores a record that counts as initialized but not as live, so there is a configuration in the
  // store and still no restore target.
  ASSERT_TRUE(store_->InitializeConfig(ctx_, LiveConfig(), {"system", "config.init", ""}));
  Build(apply::kModeLinux);

  ApplyResult no_live;
  // The false marks LiveConfig as unusable although it is passed, so the handler must not restore
  // it.
  base::Error err =
      peer().HandleApply(ctx_, no_live, false, AttemptedConfig(), LiveConfig(), kErrConfigChanged);
  EXPECT_EQ(err.Text(),
            "commit after network apply failed: router config changed during operation");
  ASSERT_TRUE(no_live.rollback_plan.has_value());
  ASSERT_FALSE(no_live.rollback_plan->steps.empty());
  for (const compile::ApplyStep& step : no_live.rollback_plan->steps) {
    EXPECT_TRUE(step.description.starts_with("stop what the failed change started"))
        << step.description;
  }
  const size_t stops = no_live.rollback_plan->steps.size();
  // Each stop step reaches the executor as a plan of its own, while the result gathers them into
  // one plan and one execution. With three stops that means three executor plans and one execution
  // of three steps.
  EXPECT_EQ(executor_->Plans().size(), stops);
  ASSERT_TRUE(no_live.rollback_execution.has_value());
  ASSERT_TRUE(no_live.rollback_execution->steps.has_value());
  EXPECT_EQ(no_live.rollback_execution->steps->size(), stops);

  ApplyResult with_fallback;
  (void)peer().HandleApply(ctx_, with_fallback, true, AttemptedConfig(), LiveConfig(),
                           kErrConfigChanged);
  EXPECT_TRUE(with_fallback.rollback_plan.has_value()) << "the previous live config is the target";

  ReconcileResult reconcile;
  err = peer().HandleReconcile(ctx_, reconcile, kErrConfigChanged, AttemptedConfig());
  EXPECT_EQ(err.Text(), "mark startup config reconciled: router config changed during operation");
  EXPECT_FALSE(reconcile.restore_plan.has_value()) << "reconcile restores only a live record";
  // The one extra plan is the fallback restore, run as a whole; the reconcile added none. With
  // three stops the total is four.
  EXPECT_EQ(executor_->Plans().size(), stops + 1);
}

// Walks one store through four states: empty, initialized, live and closed. The order matters,
// because each state builds on the one before and nothing can be read after the close.
TEST_F(CommitFailure, LatestLiveConfigOrFallback) {
  Build(apply::kModeLinux);
  config::Config fallback = LiveConfig();
  fallback.system.hostname = "fallback";

  EXPECT_FALSE(peer().LatestLive(ctx_, fallback, false).has_value()) << "empty store";
  auto got = peer().LatestLive(ctx_, fallback, true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->system.hostname, "fallback");

  ASSERT_TRUE(store_->InitializeConfig(ctx_, LiveConfig(), {"system", "config.init", ""}));
  EXPECT_FALSE(peer().LatestLive(ctx_, fallback, false).has_value()) << "initialized is not live";

  // The record now exists, so this takes the path in StoreLive that passes the loaded revision.
  StoreLive();
  got = peer().LatestLive(ctx_, fallback, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->system.hostname, "live");

  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(peer().LatestLive(ctx_, fallback, false).has_value()) << "store error: no live";
  got = peer().LatestLive(ctx_, fallback, true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->system.hostname, "fallback");
}

TEST_F(CommitFailure, FailureAuditsWriteTheirActionAndSanitisedSummary) {
  Build(apply::kModeLinux);
  // Mixes a line break, a tab, spaces around "=" and a token value. The summary must come out as
  // one line with single spaces and the value masked: "step failed: token=[redacted]; retry
  // later".
  const base::Error err("step failed:\n token = abc123; retry\tlater");
  store::ConfigRecord pending;
  // The padding must be trimmed in the summary, and the deadline's fraction dropped: 12:02:00.75
  // is written as 12:02:00Z.
  pending.pending_rollback_snapshot_id = " snap-0123 ";
  pending.pending_confirm_by = ServiceTestTime("2026-01-31T12:02:00.75Z");

  struct Case {
    std::string name;
    std::function<base::Status()> write;
    std::string actor;
    std::string action;
    std::string summary;
  };
  const Case cases[] = {
      {"apply", [&] { return peer().AuditApplyFailure(ctx_, err); }, "alice", "config.apply.failed",
       "network apply failed before config commit: step failed: token=[redacted]; retry later"},
      {"reconcile preflight", [&] { return peer().AuditReconcilePreflight(ctx_, err); }, "system",
       "config.reconcile.failed",
       "startup reconcile refused before live apply: step failed: token=[redacted]; retry later"},
      {"pending live apply", [&] { return peer().AuditPendingFailure(ctx_, "", pending, err); },
       "alice", "config.apply.confirm.failed",
       "pending live apply refused for rollback snapshot snap-0123 with confirmation deadline "
       "2026-01-31T12:02:00Z: step failed: token=[redacted]; retry later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.write());
    // Read straight after the write, so the newest row is the one this case produced.
    auto audit = store_->ListAudit(ctx_, 1);
    ASSERT_TRUE(audit.has_value() && !audit->empty());
    EXPECT_EQ(audit->front().actor, c.actor);
    EXPECT_EQ(audit->front().action, c.action);
    EXPECT_EQ(audit->front().summary, c.summary);
  }

  Sql(std::string(kRefuseAudit));
  auto refused = peer().AuditApplyFailure(ctx_, err);
  ASSERT_FALSE(refused.has_value());
  // The refusal is returned to the caller rather than swallowed. It lacks the "; audit failed: "
  // prefix, which appears only in the handlers' combined errors.
  EXPECT_EQ(refused.error().Text(), "append audit: audit refused");
}

TEST(LiveApplyContext, CancelledBeforeIsRefusedInBothModes) {
  for (std::string_view mode : {apply::kModeLinux, apply::kModeDryRun}) {
    SCOPED_TRACE(mode);
    base::Context ctx = base::Context::Background().WithCancel();
    ctx.Cancel();
    auto got = LiveApplyContext(ctx, mode);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), base::kCanceled));

    // A negative timeout puts the deadline in the past at once, so no waiting is needed. The error
    // must say deadline exceeded, not cancelled.
    base::Context expired = base::Context::Background().WithTimeout(std::chrono::nanoseconds(-1));
    got = LiveApplyContext(expired, mode);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), base::kDeadlineExceeded));
  }
}

TEST(LiveApplyContext, DryRunKeepsTheCallersCancellation) {
  base::Context ctx = base::Context::Background().WithCancel();
  auto got = LiveApplyContext(ctx, apply::kModeDryRun);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Err().has_value());
  // Cancelled only after the context was derived, to show that the link to the caller stays active
  // and isn't just checked once at the start.
  ctx.Cancel();
  ASSERT_TRUE(got->Err().has_value());
  EXPECT_TRUE(base::Is(*got->Err(), base::kCanceled));
}

TEST(LiveApplyContext, LinuxOutlivesTheCallerAndHasNoDeadline) {
  base::Context ctx = base::Context::Background().WithTimeout(std::chrono::hours(1));
  // The caller is a cancellable child of a context with a one-hour deadline, so both an inherited
  // deadline and an inherited cancellation would show up in the result.
  base::Context child = ctx.WithCancel();
  auto got = LiveApplyContext(child, apply::kModeLinux);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Deadline().has_value());
  child.Cancel();
  ctx.Cancel();
  // Confirms that the caller really is cancelled; otherwise the next check would pass without
  // proving anything.
  EXPECT_TRUE(child.Err().has_value());
  EXPECT_FALSE(got->Err().has_value()) << "cancelling the caller afterwards changes nothing";
}

}  // namespace
}  // namespace corvane::service
