// The one road of every rollback of a pending live apply (operator, start-up, watchdog):
// back to the snapshot of the configuration it replaced, committed only if the pending
// record is still the one read under the lock.

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json/thread_caches.h"
#include "router/apply/executor.h"
#include "router/compile/router_transition.h"
#include "router/service/audit/summaries.h"
#include "router/service/core/runtime_form.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/pending_live_apply.h"
#include "router/service/lifecycle/rollback_steps.h"
#include "router/store/config_store.h"
#include "router/store/errors.h"
#include "router/validate/transition.h"
#include "router/validate/validate.h"

namespace corvane::service {

PendingRollbackOutcome Lifecycle::RestorePendingLiveApply(const base::Context& ctx,
                                                          std::string_view actor,
                                                          std::string_view reason,
                                                          PendingRollbackTrigger trigger) {
  std::lock_guard lock(mu_);
  std::optional<base::Time> pending_revision;
  PendingRollbackOutcome out = RunPendingRollback(ctx, actor, reason, trigger, pending_revision);
  if (trigger == PendingRollbackTrigger::kOperator) return out;
  if (out.error) {
    // One failure must not end the protection against a change that cut off management.
    ScheduleAutoRollbackRetry(pending_revision, *out.error);
  } else if (!pending_revision) {
    // Nothing pending any more (ended elsewhere): no retries are due.
    StopPendingLiveApplyWatchdog();
  }
  return out;
}

PendingRollbackOutcome Lifecycle::RunPendingRollback(const base::Context& ctx,
                                                     std::string_view actor,
                                                     std::string_view reason,
                                                     PendingRollbackTrigger trigger,
                                                     std::optional<base::Time>& pending_revision) {
  const bool automatic = trigger != PendingRollbackTrigger::kOperator;
  const std::string clean_reason = NormalizeMutationReason(reason);
  const std::string action =
      automatic ? "config.apply.auto_rollback" : "config.apply.pending_rollback";
  const std::string failure_action = action + ".failed";
  const std::string refusal = PendingRollbackFailurePrefix(automatic);

  PendingRollbackOutcome out;
  // Shared with the store, which keeps the record it decoded last: read, never copied.
  auto loaded = store_.LoadSharedConfigRecord(ctx);
  if (!loaded) {
    out.error = loaded.error();
    return out;
  }
  const std::optional<store::ConfigRecord>& pending = **loaded;
  if (!pending || pending->state != store::kConfigPendingConfirmation) return out;
  pending_revision = pending->updated_at;
  const store::ConfigRecord& record = *pending;
  if (automatic && !PendingLiveApplyExpired(now_(), record)) {
    // The timer fired before the deadline by the service clock (set back, say): wait for
    // the real deadline instead of leaving the pending apply without its watchdog.
    if (trigger == PendingRollbackTrigger::kWatchdog) SchedulePendingLiveApplyWatchdog(record);
    return out;
  }
  out.taken = true;
  auto refuse = [&](const base::Error& err) {
    return AuditPendingLiveApplyFailure(ctx, actor, failure_action, refusal, record, err);
  };

  const std::string& snapshot_id = record.pending_rollback_snapshot_id;
  auto snapshot = store_.LoadSnapshot(ctx, snapshot_id);
  if (!snapshot) {
    if (base::Is(snapshot.error(), store::kSnapshotNotFound)) {
      auto audit = refuse(base::Errorf("rollback snapshot %q is missing", snapshot_id));
      out.error = WithAuditFailure(
          base::Errorf("%w: rollback snapshot %q", kErrNotFound, snapshot_id), audit);
    } else if (auto audit = refuse(snapshot.error()); audit) {
      out.error = snapshot.error();
    } else {
      out.error = base::Errorf("load pending rollback snapshot: %w; audit failed: %v",
                               snapshot.error(), audit.error());
    }
    return out;
  }

  // The store hands its documents out normalised: the runtime form of the snapshot is made
  // of that document itself, and the answer and the commit use it from there; the pending
  // record, stored from a runtime form, normally is its own.
  config::Config target = runtime_form_.RuntimeConfigOfNormal(std::move(snapshot->config));
  // The runtime forms are normal: both checks read them as they are, not through copies.
  if (auto valid = validate::JoinErrors(validate::ConfigNormalized(target, target.dns)); !valid) {
    auto audit = refuse(valid.error());
    out.error = WithAuditFailure(
        base::Errorf("pending rollback snapshot config is not valid: %w", valid.error()), audit);
    return out;
  }
  std::optional<config::Config> current_made;
  const config::Config& current = runtime_form_.RuntimeFormOfNormal(record.config, current_made);
  out.result.config = std::move(target);
  const config::Config& desired = out.result.config;
  out.result.snapshot = snapshot->snapshot;
  if (auto transition =
          validate::JoinErrors(validate::ConfigTransitionNormalized(current, desired, true));
      !transition) {
    base::Error err = base::Errorf("%w: %s", kErrInvalidConfig, transition.error().Text());
    out.error = WithAuditFailure(err, refuse(err));
    return out;
  }

  // The snapshot's decoding and the checks left their blocks free in the heaps' lists, where
  // the plan's large texts cannot reuse them: their pages go back first.
  json::ReleaseThreadMemory();
  // From the pending configuration, whoever executed it: the plan ensures every part of the
  // snapshot and removes what only the pending one has. Removing what is already gone
  // succeeds, so the same plan is right after a restart, a reboot or a rollback that stopped
  // part way.
  // Both in runtime form, so normal, and both checks passed above.
  auto plan = normal_planner_(current, desired, true);
  if (!plan) {
    out.result.plan = std::move(plan.error().partial_plan);
    base::Error err = base::Errorf("%w: compile pending rollback apply plan: %v", kErrInvalidConfig,
                                   plan.error().error);
    out.error = WithAuditFailure(err, refuse(err));
    return out;
  }

  // Executed from where the answer reads it.
  const compile::ApplyPlan& planned = out.result.plan.emplace(std::move(*plan));
  auto run = ExecuteRollbackPlan(ctx, planned, action, out.result);
  if (!run) {
    out.error = run.error();
    return out;
  }
  if (run->error) {
    // The host may be between the two configurations; the record stays pending, and a
    // confirmation now puts the pending one on the host in full first. Nothing re-applies
    // it now.
    ForgetExecutedPendingRecord();
    auto audit = AuditApplyFailure(run->ctx, actor, failure_action, *run->error);
    out.error = WithAuditFailure(
        base::Errorf("pending live apply rollback failed: %w", *run->error), audit);
    return out;
  }
  // The record is still pending, so a failed commit puts the host back on the pending
  // configuration.
  out.error = CommitRollback(
      run->ctx,
      {.expected_revision = record.updated_at,
       .snapshot_reason = SnapshotReason("pre-pending-rollback", clean_reason),
       .audit = {std::string(actor), action,
                 PendingRollbackAuditSummary(snapshot->snapshot.id, clean_reason, automatic)},
       .failure_action = failure_action,
       .fallback = current,
       .fallback_allowed = true,
       .base = std::move(*loaded)},
      out.result);
  if (out.error) {
    ForgetExecutedPendingRecord();
  } else {
    StopPendingLiveApplyWatchdog();
  }
  return out;
}

}  // namespace corvane::service
