// The lifecycle area: liveness, every execution of a whole-configuration plan and what is
// kept about it, the live apply that awaits confirmation and its watchdog, snapshots and
// rollbacks, the roads that put the host back after a failed execution or commit, the audit
// listing and the start-up reconcile (records in lifecycle/results.h and
// lifecycle/pending_live_apply.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "router/service/core/planner.h"
#include "router/service/core/runtime.h"
#include "router/service/lifecycle/health.h"
#include "router/service/lifecycle/rollback_retry.h"
#include "router/service/lifecycle/watchdog_timer.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config
namespace corvane::store {
class ConfigStore;
struct ConfigRecord;
struct Snapshot;
struct AuditRecord;
}  // namespace corvane::store
namespace corvane::compile {
struct ApplyPlan;
struct TransitionFailure;
}  // namespace corvane::compile
namespace corvane::apply {
struct Execution;
}  // namespace corvane::apply

namespace corvane::service {

class Core;
class ConfigReads;
class RuntimeForm;
class ExecutionTelemetry;
class Memory;
class Storage;
class Safety;
class WAN;
class ConfigInForce;
class ExecutionLock;
class RestartingStepsInForce;
struct ApplyResult;
struct RollbackResult;
struct ReconcileResult;
struct PendingLiveApply;
struct ConfirmOutcome;
struct RollbackOutcome;
struct PendingRollbackOutcome;
struct ReconcileOutcome;

// Every operation may be called from many tasks at once. The configuration lock (the
// core's) is taken before the pending lock here, never the reverse; the pending lock guards
// the watchdog, its retry and nothing else.
class Lifecycle {
 public:
  // `live_apply_confirm_timeout`: 0 or less means 120 s; `rollback_retry_delay` (the wait
  // after the n-th failed automatic rollback) empty: AutoRollbackRetryDelay.
  Lifecycle(Core& core, Memory& memory, Storage& room, Safety& safety, WAN& wan,
            std::chrono::nanoseconds live_apply_confirm_timeout,
            std::function<std::chrono::nanoseconds(int)> rollback_retry_delay);
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;
  ~Lifecycle();

  // "ok" with the construction time, the system clock's now and whether a configuration
  // is stored; "degraded" with a message while the automatic rollback of a pending live
  // apply has failed and is being retried. A store error is returned as it is.
  [[nodiscard]] std::expected<service::Health, base::Error> Health(const base::Context& ctx) const;
  // How long a live apply awaits its confirmation.
  [[nodiscard]] std::chrono::nanoseconds LiveApplyConfirmTimeout() const {
    return live_apply_confirm_timeout_;
  }

  // The status of the pending live apply, with whether its snapshot can be loaded; none
  // when nothing is pending. Takes no lock.
  [[nodiscard]] std::expected<std::optional<service::PendingLiveApply>, base::Error>
  PendingLiveApply(const base::Context& ctx) const;
  // Makes the pending configuration final. kErrNotFound when nothing is pending; after the
  // deadline the status with kErrPendingLiveApply, audited, the watchdog left armed, unless
  // the automatic rollback has failed: then the operator's confirmation still acts.
  // kErrConfigChanged when the store found it no longer pending. A pending record that an
  // earlier run of the daemon left, or that a failed rollback may have left half undone on
  // the host, is first applied in full from its rollback snapshot (as the reconcile runs),
  // so that what only the snapshot has goes too.
  [[nodiscard]] ConfirmOutcome ConfirmPendingLiveApply(const base::Context& ctx,
                                                       std::string_view actor);
  // The operator's rollback to the pending apply's snapshot, before or after the deadline;
  // kErrNotFound when nothing is pending.
  [[nodiscard]] PendingRollbackOutcome RollbackPendingLiveApply(const base::Context& ctx,
                                                                std::string_view actor,
                                                                std::string_view reason);
  // Rolls back a pending apply whose deadline has passed; not taken otherwise.
  [[nodiscard]] PendingRollbackOutcome RestoreExpiredPendingLiveApply(const base::Context& ctx,
                                                                      std::string_view actor);
  // At start-up: rolls back an expired pending apply at once, or arms the watchdog for the
  // time that remains. An automatic rollback that fails (here or when the watchdog fires)
  // is audited and tried again on the watchdog, with a back-off of 5 s doubling to 5 min,
  // until it succeeds or the operator confirms or rolls back.
  [[nodiscard]] PendingRollbackOutcome ResumePendingLiveApplyWatchdog(const base::Context& ctx,
                                                                      std::string_view actor);
  // Ends the watchdog for good, for the daemon's shutdown before the service goes: it fires
  // no more, and a rollback it runs now is waited for (so is the memory budget, which that
  // rollback may wait for: end the budget's room making after this). The timer's thread is
  // joined; an apply arms nothing after it.
  void EndWatchdog();
  // Every snapshot, newest first, with its integrity verdict. Takes no lock.
  [[nodiscard]] std::expected<std::vector<store::Snapshot>, base::Error> ListSnapshots(
      const base::Context& ctx) const;
  // A manual snapshot of the stored configuration (reason sanitised; "manual dashboard
  // snapshot" when empty); kErrPendingLiveApply while a live apply awaits confirmation.
  [[nodiscard]] std::expected<std::optional<store::Snapshot>, base::Error> CreateSnapshot(
      const base::Context& ctx, std::string_view actor, std::string_view reason);
  // kErrNotFound wrapped with the quoted id when there is no such snapshot;
  // kErrPendingLiveApply while a live apply awaits confirmation.
  [[nodiscard]] base::Status DeleteSnapshot(const base::Context& ctx, std::string_view id,
                                            std::string_view actor);
  // Puts the snapshot's configuration in force and stores it as confirmed, final at once.
  [[nodiscard]] RollbackOutcome Rollback(const base::Context& ctx, std::string_view snapshot_id,
                                         std::string_view actor, std::string_view reason);
  // The newest audit entries (a limit outside 1..10000 means 100), each sanitised again.
  [[nodiscard]] std::expected<std::vector<store::AuditRecord>, base::Error> ListAudit(
      const base::Context& ctx, int64_t limit) const;
  // At start-up in Linux mode: re-applies the stored live configuration as a full plan and
  // marks it "reconciled"; skips (audited) an initialized or pending one, re-arming the
  // watchdog of the latter. `present` is false when nothing is stored. Takes mu_.
  [[nodiscard]] ReconcileOutcome ReconcileCurrentConfig(const base::Context& ctx,
                                                        std::string_view actor,
                                                        std::string_view reason);

  // For the apply road (config/): the executions and their bookkeeping, the watchdog, and
  // the roads that put the host back. The restarting steps the host runs, set by
  // ExecuteConfigPlan alone.
  [[nodiscard]] const RestartingStepsInForce& StepsInForce() const { return *steps_in_force_; }
  // Every execution of a whole-configuration plan (an apply and its rollback, the restores
  // after failed commits, the runtime-state apply, the reconcile, the snapshot and pending
  // rollbacks) goes through here, so that state kept about the host's current configuration
  // has one place to be reset: the restarting steps in force are taken from a complete run
  // and forgotten after one that stopped.
  [[nodiscard]] apply::Execution ExecuteConfigPlan(const base::Context& ctx,
                                                   const compile::ApplyPlan& plan);
  // With mu_ held, before a live execution's first step: `target`, where it is heading, is
  // recorded in the store, so that a start after a kill (or after a failed restore) plans
  // the removal of what it put on the host; "record live execution target: %w" when that
  // fails, and then the execution must not start. The restores record nothing: what they
  // undo is recorded already, and they head for what is stored. Nothing in dry-run mode.
  [[nodiscard]] base::Status RecordLiveExecutionTarget(const base::Context& ctx,
                                                       const config::Config& target);
  // Once the road ended with the host on what is stored (its commit, or a restore that
  // succeeded): the two sides of its plan are forgotten. A failure is left alone.
  void ForgetLiveExecutionTargets(const base::Context& ctx, std::vector<config::Config> targets);
  // With mu_ held. A pending record that this process executed, told apart from one left by
  // an earlier run (after a restart the host need not carry what such a record holds): only
  // such a record is confirmed without a plan.
  void RememberExecutedPendingRecord(const store::ConfigRecord& record);
  // With the configuration lock held; takes the pending lock and never waits for a running
  // callback.
  void SchedulePendingLiveApplyWatchdog(const store::ConfigRecord& record);
  // The stored configuration when it is live ("confirmed" or "reconciled"), else
  // `fallback` when allowed, through RuntimeConfig; nothing otherwise (also on a store
  // error).
  [[nodiscard]] std::optional<config::Config> LatestLivePersistedConfigOrFallback(
      const base::Context& ctx, const config::Config& fallback, bool fallback_allowed);
  // After a commit that failed behind an executed plan: in Linux mode puts the host back
  // on the live configuration, always audits the failure, and returns an error that wraps
  // `commit_err` first ("commit after network apply failed: %w[; ...]").
  [[nodiscard]] base::Error HandleApplyCommitFailure(const base::Context& ctx, ApplyResult& result,
                                                     bool live_existed, std::string_view actor,
                                                     std::string_view failure_action,
                                                     const config::Config& attempted,
                                                     const config::Config& previous_live,
                                                     const base::Error& commit_err);
  // The store's AppendAudit error as it is.
  [[nodiscard]] base::Status AuditApplyFailure(const base::Context& ctx, std::string_view actor,
                                               std::string_view action, const base::Error& err);
  struct RestoreTexts;
  struct RestoreOutcome;
  // Puts the host back from `current` on `target` when there is one (its plan and run go to
  // `outcome`, never recorded as the last execution), then runs `audit`. The error reads
  // `texts.head` with `err`, what failed while putting back, and a failed audit.
  [[nodiscard]] base::Error PutHostBack(const base::Context& ctx, const RestoreTexts& texts,
                                        const config::Config& current,
                                        const std::optional<config::Config>& target,
                                        const std::function<base::Status()>& audit,
                                        const base::Error& err, RestoreOutcome& outcome);

 private:
  friend class ConfigApplyTestPeer;
  friend class ServiceTestPeer;
  friend class LifecycleTestPeer;

  // Whether `record` is the pending record this process executed.
  [[nodiscard]] bool PendingRecordExecutedHere(const store::ConfigRecord& record) const;
  // After a rollback failed behind its execution: the host may be between the two.
  void ForgetExecutedPendingRecord();

  // The rollback road of a pending live apply and its watchdog. Who started a rollback
  // decides whether only an expired apply counts and how it is audited.
  enum class PendingRollbackTrigger { kOperator, kStartup, kWatchdog };
  // Takes mu_ for its whole run. An automatic one that fails arms its retry.
  [[nodiscard]] PendingRollbackOutcome RestorePendingLiveApply(const base::Context& ctx,
                                                               std::string_view actor,
                                                               std::string_view reason,
                                                               PendingRollbackTrigger trigger);
  // The road itself, with mu_ held; `pending_revision` gets the revision stamp of the record
  // it found pending, if any.
  [[nodiscard]] PendingRollbackOutcome RunPendingRollback(
      const base::Context& ctx, std::string_view actor, std::string_view reason,
      PendingRollbackTrigger trigger, std::optional<base::Time>& pending_revision);
  [[nodiscard]] service::PendingLiveApply PendingLiveApplyStatus(
      const base::Context& ctx, const store::ConfigRecord& record) const;
  // With mu_ held; takes pending_mu_ and never waits for a running callback. It also ends
  // the retries of a failed automatic rollback.
  void StopPendingLiveApplyWatchdog();
  // With mu_ held, after an automatic rollback that failed with `err`: counts the failure
  // and arms the watchdog for the next try. `pending_revision` is the revision stamp of the
  // record it found, if any.
  void ScheduleAutoRollbackRetry(const std::optional<base::Time>& pending_revision,
                                 const base::Error& err);
  // Whether the automatic rollback of `record` has failed (takes pending_mu_).
  [[nodiscard]] bool AutoRollbackFailed(const store::ConfigRecord& record) const;
  // What the watchdog runs when it fires, on the timer's thread.
  void FirePendingLiveApplyWatchdog();
  // The two steps both rollbacks share. Executes `plan` (heading to `result.config`, which
  // is recorded first) under the live-apply context and records it under `action` into
  // `result`; the context's error when the caller's has already ended or the target could
  // not be recorded, else the live-apply context with the execution's error, if any.
  struct RollbackRun;
  [[nodiscard]] std::expected<RollbackRun, base::Error> ExecuteRollbackPlan(
      const base::Context& ctx, const compile::ApplyPlan& plan, std::string_view action,
      RollbackResult& result);
  // Commits `result.config` if the record still has `expected_revision`, with the backup
  // snapshot in `result`; otherwise hands the failure to HandleRollbackCommitFailure (with
  // `live` as its fallback) and returns its error. `result.config` is the same document
  // after it either way.
  struct RollbackCommit;
  [[nodiscard]] std::optional<base::Error> CommitRollback(const base::Context& ctx,
                                                          RollbackCommit commit,
                                                          RollbackResult& result);
  // After a snapshot rollback's failed execution: in Linux mode back to the latest live
  // stored configuration (else `live`, when not null), audited; "rollback network apply
  // failed: %w[; ...]".
  [[nodiscard]] base::Error RestoreAfterFailedRollback(const base::Context& ctx,
                                                       RollbackResult& result,
                                                       const config::Config* live,
                                                       std::string_view actor,
                                                       const base::Error& run_err);

  // Commit failures (commit_failure.cpp), with the configuration lock held by the caller;
  // they take no lock.
  [[nodiscard]] base::Error HandleRollbackCommitFailure(
      const base::Context& ctx, RollbackResult& result, bool live_existed, std::string_view actor,
      std::string_view failure_action, const config::Config& attempted,
      const config::Config& previous_live, const base::Error& commit_err);
  [[nodiscard]] base::Error HandleReconcileCommitFailure(const base::Context& ctx,
                                                         ReconcileResult& result,
                                                         std::string_view actor,
                                                         const base::Error& commit_err,
                                                         const config::Config& reconciled);
  // The failure audits: the store's AppendAudit error as it is.
  [[nodiscard]] base::Status AuditCommitFailure(const base::Context& ctx, std::string_view actor,
                                                std::string_view action, const base::Error& err);
  [[nodiscard]] base::Status AuditPendingLiveApplyFailure(const base::Context& ctx,
                                                          std::string_view actor,
                                                          std::string_view action,
                                                          std::string_view summary,
                                                          const store::ConfigRecord& record,
                                                          const std::optional<base::Error>& err);
  [[nodiscard]] base::Status AuditReconcilePreflightFailure(const base::Context& ctx,
                                                            std::string_view actor,
                                                            const base::Error& err);

  // In Linux mode the stored live configuration (else `fallback` when allowed), through
  // RuntimeConfig; nothing after a dry run.
  [[nodiscard]] std::optional<config::Config> RestoreTargetAfterFailure(
      const base::Context& ctx, const config::Config& fallback, bool fallback_allowed);
  // The common road of the three handlers: `current` is the configuration the host is on,
  // `fallback` the restore target when no live record is stored and `fallback_allowed`.
  [[nodiscard]] base::Error RestoreAfterCommitFailure(
      const base::Context& ctx, const RestoreTexts& texts, const config::Config& current,
      const config::Config& fallback, bool fallback_allowed, std::string_view actor,
      std::string_view failure_action, const base::Error& commit_err, RestoreOutcome& outcome);
  // With mu_ held, the reconcile's run of `result.config` (through
  // RuntimeConfig already) whose `result.validation` is filled: refuses an invalid one, runs
  // the safety gate, plans it from `from` (every managed part of it is applied again, and
  // what only `from` has is removed; the reconcile passes the configuration itself) and
  // executes it, recorded as "config.reconcile", into `result`. With `leftovers` (what
  // killed executions were heading to), one plan from each of them that compiles takes the
  // place of the one from `from`; `result` keeps the last. Each refusal before the host is
  // touched is audited as the reconcile's preflight failure; a failed execution as
  // "config.reconcile.failed" ("startup reconcile failed: %w"), except that a caller whose
  // context has ended gets the context's error without an audit. On success the execution
  // context, under which the caller commits.
  [[nodiscard]] std::expected<base::Context, base::Error> ExecuteFullConfigPlan(
      const base::Context& ctx, std::string_view actor, const config::Config& from,
      const std::vector<config::Config>& leftovers, ReconcileResult& result);
  // The plans of ExecuteFullConfigPlan: one from each of `leftovers` that compiles, else the
  // one from `from`, whose compile error is returned.
  [[nodiscard]] std::expected<std::vector<compile::ApplyPlan>, compile::TransitionFailure>
  FullConfigPlans(const config::Config& from, const std::vector<config::Config>& leftovers,
                  const config::Config& target);
  // In Linux mode, the recorded live execution targets other than `stored`: a host a killed
  // execution left between the two carries some of them.
  [[nodiscard]] std::expected<std::vector<config::Config>, base::Error> LeftoverTargets(
      const base::Context& ctx, const config::Config& stored);
  // With mu_ held, before a pending record that this process did not put on the host in full
  // is confirmed: the reconcile's run of its configuration from its rollback snapshot (from
  // itself when the snapshot cannot be loaded), then remembered as executed here and audited
  // as "config.reconcile". On success the side the plan ran from, for the confirmation to
  // forget with the record.
  [[nodiscard]] std::expected<config::Config, base::Error> ReconcilePendingRecord(
      const base::Context& ctx, std::string_view actor, const store::ConfigRecord& record);

  Core& core_;
  const ConfigReads& reads_;
  const RuntimeForm& runtime_form_;
  ExecutionTelemetry& telemetry_;
  Memory& memory_;
  Storage& room_;
  Safety& safety_;
  WAN& wan_;
  store::ConfigStore& store_;
  ConfigInForce* config_in_force_;
  std::mutex& mu_;  // the core's configuration lock
  const ServiceDependencies& deps_;
  ExecutionLock* execution_;
  const std::function<base::Time()>& now_;
  const TransitionPlanner& planner_;
  const TransitionPlanner& normal_planner_;
  storage::DataStorage* storage_;  // may be null
  // The restarting steps the host runs; set by ExecuteConfigPlan alone.
  std::unique_ptr<RestartingStepsInForce> steps_in_force_;
  std::optional<base::Time> executed_pending_revision_;  // guarded by mu_
  mutable std::mutex pending_mu_;
  std::chrono::nanoseconds live_apply_confirm_timeout_{0};
  std::function<std::chrono::nanoseconds(int)> rollback_retry_delay_;
  std::optional<AutoRollbackRetry> pending_retry_;  // guarded by pending_mu_
  // Guarded by pending_mu_. Last, so that it is destroyed first: its callback uses the
  // fields above.
  WatchdogTimer pending_timer_;
};

}  // namespace corvane::service
