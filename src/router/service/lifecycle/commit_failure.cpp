// What happens after the host was touched and the commit failed: in Linux mode the host is
// put back on the configuration still recorded as live, and the failure is audited. The
// commit error always comes first in the returned error, so callers still recognise it.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "router/apply/executor.h"
#include "router/compile/daemon_stop.h"
#include "router/compile/router_transition.h"
#include "router/service/audit/summaries.h"
#include "router/service/core/runtime_form.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/results.h"
#include "router/service/lifecycle/rollback_steps.h"
#include "router/store/config_store.h"

namespace corvane::service {

namespace {

// Uses %v, so the audit's error is only text in the result. The heads use %w for the commit error,
// which keeps it the one callers can recognise.
constexpr std::string_view kAuditPart = "; audit failed: %v";

// The head with `err`, then `middle` with its error when there is one, then the audit's
// error when it failed.
base::Error RestoreError(std::string_view head, const base::Error& err, std::string_view middle,
                         const std::optional<base::Error>& cause, const base::Status& audit) {
  // The template must hold as many verbs as there are arguments: one in the head, one in `middle`,
  // one in the audit part. With a cause and a failed audit it reads "commit after network apply
  // failed: A; rollback apply failed: B; audit failed: C", and each other combination has its own
  // call below.
  std::string tmpl(head);
  if (cause) tmpl += middle;
  if (!audit) tmpl += kAuditPart;
  if (cause && !audit) return base::Errorf(tmpl, err, *cause, audit.error());
  if (cause) return base::Errorf(tmpl, err, *cause);
  if (!audit) return base::Errorf(tmpl, err, audit.error());
  return base::Errorf(tmpl, err);
}

// Each step of `stop` as a plan of its own, so that a daemon that does not stop leaves the
// others to be stopped: one result of every step, the first error.
apply::Execution StopEachDaemon(
    const compile::ApplyPlan& stop,
    const std::function<apply::Execution(const compile::ApplyPlan&)>& execute) {
  apply::Execution out;
  // Collected apart from `out.result`, which each round overwrites.
  std::vector<apply::StepResult> steps;
  for (size_t i = 0; i < stop.steps.size(); ++i) {
    // Copies the whole plan and then narrows its steps, so each run keeps the plan's other fields.
    compile::ApplyPlan one = stop;
    one.steps = {stop.steps[i]};
    apply::Execution run = execute(one);
    if (run.result.steps) {
      steps.insert(steps.end(), run.result.steps->begin(), run.result.steps->end());
    }
    // Start and duration must be worked out before the move below replaces `out.result`. Runs of
    // 20, 30 and 5 ms end as 55 ms, counted from the start of the first.
    const base::Time started = i == 0 ? run.result.started_at : out.result.started_at;
    const int64_t milliseconds = out.result.duration_ms + run.result.duration_ms;
    out.result = std::move(run.result);
    out.result.started_at = started;
    out.result.duration_ms = milliseconds;
    // Later errors are not kept here, though the step results of their runs are. The loop goes on
    // either way.
    if (run.error && !out.error) out.error = std::move(run.error);
  }
  out.result.steps = std::move(steps);
  return out;
}

}  // namespace

// Prefers the stored record to the caller's fallback, since the store tells what is live now. Both
// go through RuntimeConfig, so the caller gets the same form from either.
std::optional<config::Config> Lifecycle::LatestLivePersistedConfigOrFallback(
    const base::Context& ctx, const config::Config& fallback, bool fallback_allowed) {
  auto record = store_.LoadConfigRecord(ctx);
  // A store error counts as having no stored live configuration.
  if (record && record->has_value()) {
    const auto& state = (*record)->state;
    // A record in any other state is not taken as live, and the choice falls to the fallback.
    if (state == store::kConfigConfirmed || state == store::kConfigReconciled) {
      return runtime_form_.RuntimeConfig((*record)->config);
    }
  }
  // Without permission to use the fallback the result is empty, which PutHostBack takes as having
  // no target.
  if (fallback_allowed) return runtime_form_.RuntimeConfig(fallback);
  return std::nullopt;
}

std::optional<config::Config> Lifecycle::RestoreTargetAfterFailure(const base::Context& ctx,
                                                                   const config::Config& fallback,
                                                                   bool fallback_allowed) {
  // Only a Linux run touched the host; after a dry run there is nothing to put back.
  if (deps_.executor->Mode() != apply::kModeLinux) return std::nullopt;
  return LatestLivePersistedConfigOrFallback(ctx, fallback, fallback_allowed);
}

// With a target, plans the way from `current`, which the failed execution was heading to, back to
// it. Without one, it stops the daemons if the texts ask for that in Linux mode, and otherwise
// leaves the host alone. Each path ends in the audit and the combined error; a failed restore adds
// to `err` and never replaces it.
base::Error Lifecycle::PutHostBack(const base::Context& ctx, const RestoreTexts& texts,
                                   const config::Config& current,
                                   const std::optional<config::Config>& target,
                                   const std::function<base::Status()>& audit,
                                   const base::Error& err, RestoreOutcome& outcome) {
  std::string_view middle;
  std::optional<base::Error> cause;
  // The mode is tested again because a missing target has two meanings: no live configuration, or
  // a dry run. A dry run must not stop daemons.
  if (!target && texts.stop_daemons_without_target && deps_.executor->Mode() == apply::kModeLinux) {
    const config::Config none;
    // Planned from an empty configuration, so that the plan covers all of `current` and not just a
    // difference; DaemonStopPlan draws the stop steps from it.
    auto plan = planner_(none, current, false);
    if (!plan) {
      middle = texts.compile_part;
      cause = plan.error().error;
    } else if (compile::ApplyPlan stop = compile::DaemonStopPlan(*plan); !stop.steps.empty()) {
      // Reached only with at least one step to run; with none, `outcome` stays untouched and no
      // cause is added.
      apply::Execution run = StopEachDaemon(
          stop, [&](const compile::ApplyPlan& one) { return ExecuteConfigPlan(ctx, one); });
      // Moved only now, because the run above still reads `stop`.
      outcome.plan = std::move(stop);
      outcome.execution = std::move(run.result);
      if (run.error) {
        middle = texts.execute_part;
        cause = std::move(run.error);
      }
    }
  } else if (target) {
    // The failed change in reverse: `current` is the starting point and the live configuration the
    // goal.
    auto plan = planner_(current, *target, true);
    if (!plan) {
      middle = texts.compile_part;
      cause = plan.error().error;
    } else {
      // Never recorded as the last execution: it only undoes the failed one.
      apply::Execution run = ExecuteConfigPlan(ctx, *plan);
      // Plan and execution are stored before the error is looked at, so a restore that failed
      // halfway still shows what was tried. The plan can be moved because its run is over.
      outcome.plan = std::move(*plan);
      outcome.execution = std::move(run.result);
      // On an error the live targets are not forgotten, as the host may still be partly on the
      // failed configuration.
      if (run.error) {
        middle = texts.execute_part;
        cause = std::move(run.error);
      } else {
        // The host is back on what is stored: what the failed execution was heading to is
        // gone from it.
        ForgetLiveExecutionTargets(ctx, {current, *target});
      }
    }
  }
  // The audit runs here, after the work on the host, so a failing audit cannot hold up the
  // restore.
  return RestoreError(texts.head, err, middle, cause, audit());
}

// Shared by the three handlers below, which differ in their texts, their fallback and where the
// outcome goes.
base::Error Lifecycle::RestoreAfterCommitFailure(
    const base::Context& ctx, const RestoreTexts& texts, const config::Config& current,
    const config::Config& fallback, bool fallback_allowed, std::string_view actor,
    std::string_view failure_action, const base::Error& commit_err, RestoreOutcome& outcome) {
  // The target is looked up before PutHostBack starts, so the stored record is read before the
  // host is changed again. `commit_err` is used twice: in the audit entry and at the head of the
  // returned error.
  return PutHostBack(
      ctx, texts, current, RestoreTargetAfterFailure(ctx, fallback, fallback_allowed),
      [&] { return AuditCommitFailure(ctx, actor, failure_action, commit_err); }, commit_err,
      outcome);
}

// `live_existed` decides whether `previous_live` may serve as the fallback. On a first apply with
// nothing live before, there is no target, and in Linux mode the daemons of the attempt are
// stopped instead.
base::Error Lifecycle::HandleApplyCommitFailure(const base::Context& ctx, ApplyResult& result,
                                                bool live_existed, std::string_view actor,
                                                std::string_view failure_action,
                                                const config::Config& attempted,
                                                const config::Config& previous_live,
                                                const base::Error& commit_err) {
  // Each text holds exactly one verb, as RestoreError counts on. The final `true` asks for the
  // daemons to be stopped when there is no target.
  static constexpr RestoreTexts kTexts{"commit after network apply failed: %w",
                                       "; rollback plan compile failed: %v",
                                       "; rollback apply failed: %v", true};
  RestoreOutcome outcome{result.rollback_plan, result.rollback_execution};
  return RestoreAfterCommitFailure(ctx, kTexts, attempted, previous_live, live_existed, actor,
                                   failure_action, commit_err, outcome);
}

// Works as the apply handler does, but a failed rollback commit fills the restore fields of the
// result, as `rollback` here names the operation that failed.
base::Error Lifecycle::HandleRollbackCommitFailure(const base::Context& ctx, RollbackResult& result,
                                                   bool live_existed, std::string_view actor,
                                                   std::string_view failure_action,
                                                   const config::Config& attempted,
                                                   const config::Config& previous_live,
                                                   const base::Error& commit_err) {
  // Leaves out the stop flag that the apply texts set.
  static constexpr RestoreTexts kTexts{"commit after rollback apply failed: %w",
                                       "; restore plan compile failed: %v",
                                       "; restore apply failed: %v"};
  RestoreOutcome outcome{result.restore_plan, result.restore_execution};
  return RestoreAfterCommitFailure(ctx, kTexts, attempted, previous_live, live_existed, actor,
                                   failure_action, commit_err, outcome);
}

// The configuration being marked was already applied, so a stored live record, if there is one, is
// what the host goes back to. Otherwise the host is left as it is, and the failure is audited and
// returned.
base::Error Lifecycle::HandleReconcileCommitFailure(const base::Context& ctx,
                                                    ReconcileResult& result, std::string_view actor,
                                                    const base::Error& commit_err,
                                                    const config::Config& reconciled) {
  static constexpr RestoreTexts kTexts{"mark startup config reconciled: %w",
                                       "; restore plan compile failed: %v",
                                       "; restore apply failed: %v"};
  // No fallback: only a record still stored as live is put back.
  RestoreOutcome outcome{result.restore_plan, result.restore_execution};
  // The second `reconciled` only fills the fallback parameter; the `false` after it keeps it from
  // being used.
  return RestoreAfterCommitFailure(ctx, kTexts, reconciled, reconciled, false, actor,
                                   kReconcileFailedAction, commit_err, outcome);
}

// For a failure before the commit was tried; AuditCommitFailure is for one after the apply. The
// fixed wording tells the two apart in the audit log, whatever the action. The status goes back to
// the caller, which must report a failed audit itself.
base::Status Lifecycle::AuditApplyFailure(const base::Context& ctx, std::string_view actor,
                                          std::string_view action, const base::Error& err) {
  return store_.AppendAudit(
      ctx, actor, action,
      MutationFailureAuditSummary("network apply failed before config commit", err));
}

base::Status Lifecycle::AuditCommitFailure(const base::Context& ctx, std::string_view actor,
                                           std::string_view action, const base::Error& err) {
  return store_.AppendAudit(
      ctx, actor, action,
      MutationFailureAuditSummary("config commit failed after network apply", err));
}

// The caller gives the leading text, and the record goes into the summary with it. `err` may be
// empty, for an entry without an error to quote.
base::Status Lifecycle::AuditPendingLiveApplyFailure(const base::Context& ctx,
                                                     std::string_view actor,
                                                     std::string_view action,
                                                     std::string_view summary,
                                                     const store::ConfigRecord& record,
                                                     const std::optional<base::Error>& err) {
  return store_.AppendAudit(ctx, actor, action,
                            PendingLiveApplyFailureAuditSummary(summary, err, record));
}

// Takes no action name: it writes the same one as a failed reconcile commit, so only the summary
// shows that the live apply was refused before it began.
base::Status Lifecycle::AuditReconcilePreflightFailure(const base::Context& ctx,
                                                       std::string_view actor,
                                                       const base::Error& err) {
  return store_.AppendAudit(
      ctx, actor, kReconcileFailedAction,
      MutationFailureAuditSummary("startup reconcile refused before live apply", err));
}

}  // namespace corvane::service
