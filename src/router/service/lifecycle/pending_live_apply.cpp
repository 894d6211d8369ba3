// The status of a live apply that awaits confirmation, its confirmation, and the entry
// points of its rollback. The rollback road itself is in pending_rollback.cpp.

#include "router/service/lifecycle/pending_live_apply.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/runtime_form.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "base/format.h"
#include "router/service/audit/summaries.h"
#include "router/service/core/core.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/steps_in_force.h"
#include "router/service/memory/memory.h"
#include "router/service/storage/storage.h"
#include "router/store/config_store.h"
#include "router/store/errors.h"
#include "router/validate/validate.h"

namespace corvane::service {

namespace {

constexpr std::string_view kConfirmAction = "config.apply.confirm";
constexpr std::string_view kConfirmFailedAction = "config.apply.confirm.failed";
constexpr std::chrono::seconds kDefaultLiveApplyConfirmTimeout{120};

bool IsPending(const std::optional<store::ConfigRecord>& record) {
  return record && record->state == store::kConfigPendingConfirmation;
}

}  // namespace

bool PendingLiveApplyExpired(base::Time now, const store::ConfigRecord& record) {
  if (!record.pending_confirm_by) return true;
  return !now.Before(*record.pending_confirm_by);
}

PendingLiveApply PendingLiveApplyValueFromRecord(base::Time now,
                                                 const store::ConfigRecord& record) {
  const base::Time deadline =
      record.pending_confirm_by ? record.pending_confirm_by->UTC() : base::Time();
  const std::chrono::nanoseconds remaining = deadline.Sub(now);
  PendingLiveApply status;
  status.active = true;
  status.updated_at = record.updated_at;
  status.confirm_by = deadline;
  status.rollback_snapshot_id = record.pending_rollback_snapshot_id;
  status.rollback_available = !record.pending_rollback_snapshot_id.empty();
  status.expired = deadline.IsZero() || remaining <= std::chrono::nanoseconds::zero();
  if (remaining > std::chrono::nanoseconds::zero()) {
    status.seconds_remaining = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
    // Any time left reads as at least one second, never as "0 seconds remaining".
    if (status.seconds_remaining == 0) status.seconds_remaining = 1;
  }
  return status;
}

std::optional<PendingLiveApply> PendingLiveApplyFromRecord(base::Time now,
                                                           const store::ConfigRecord& record) {
  if (record.state != store::kConfigPendingConfirmation) return std::nullopt;
  return PendingLiveApplyValueFromRecord(now, record);
}

const config::Config* LiveConfigFromRecord(const std::optional<store::ConfigRecord>& record) {
  if (!record) return nullptr;
  if (record->state != store::kConfigConfirmed && record->state != store::kConfigReconciled) {
    return nullptr;
  }
  return &record->config;
}

std::optional<base::Time> ExpectedUpdatedAtForCommit(
    const std::optional<store::ConfigRecord>& record) {
  if (!record) return std::nullopt;
  return record->updated_at;
}

Lifecycle::Lifecycle(Core& core, Memory& memory, Storage& room, Safety& safety, WAN& wan,
                     std::chrono::nanoseconds live_apply_confirm_timeout,
                     std::function<std::chrono::nanoseconds(int)> rollback_retry_delay)
    : core_(core),
      reads_(core.ConfigReads()),
      runtime_form_(core.RuntimeForm()),
      telemetry_(core.Telemetry()),
      memory_(memory),
      room_(room),
      safety_(safety),
      wan_(wan),
      store_(core.Store()),
      config_in_force_(&core.InForce()),
      mu_(core.ConfigLock()),
      deps_(core.Dependencies()),
      execution_(&core.Execution()),
      now_(core.Clock()),
      planner_(core.Planner()),
      normal_planner_(core.NormalPlanner()),
      storage_(core.DataStorage()),
      steps_in_force_(std::make_unique<RestartingStepsInForce>()),
      live_apply_confirm_timeout_(live_apply_confirm_timeout > std::chrono::nanoseconds::zero()
                                      ? live_apply_confirm_timeout
                                      : std::chrono::nanoseconds(kDefaultLiveApplyConfirmTimeout)),
      rollback_retry_delay_(rollback_retry_delay ? std::move(rollback_retry_delay)
                                                 : &AutoRollbackRetryDelay) {}

Lifecycle::~Lifecycle() = default;

PendingLiveApply Lifecycle::PendingLiveApplyStatus(const base::Context& ctx,
                                                   const store::ConfigRecord& record) const {
  service::PendingLiveApply status = PendingLiveApplyValueFromRecord(now_(), record);
  if (record.pending_rollback_snapshot_id.empty()) {
    status.rollback_available = false;
    status.rollback_blocked_reason = "rollback snapshot is not recorded";
    return status;
  }
  // Loading also validates the snapshot and checks its checksum; the error itself stays
  // out of the status.
  auto snapshot = store_.LoadSnapshot(ctx, record.pending_rollback_snapshot_id);
  if (snapshot) return status;
  status.rollback_available = false;
  status.rollback_blocked_reason = base::Is(snapshot.error(), store::kSnapshotNotFound)
                                       ? "rollback snapshot is missing"
                                       : "rollback snapshot cannot be loaded";
  return status;
}

std::expected<std::optional<PendingLiveApply>, base::Error> Lifecycle::PendingLiveApply(
    const base::Context& ctx) const {
  // Read beside every configuration read: from the record in force, not the store.
  auto record = reads_.LoadConfigInForce(ctx);
  if (!record) return std::unexpected(record.error());
  if (!IsPending(**record)) return std::nullopt;
  return PendingLiveApplyStatus(ctx, ***record);
}

ConfirmOutcome Lifecycle::ConfirmPendingLiveApply(const base::Context& ctx,
                                                  std::string_view actor) {
  std::lock_guard lock(mu_);
  auto loaded = store_.LoadConfigRecord(ctx);
  if (!loaded) return {{}, loaded.error()};
  if (!IsPending(*loaded)) return {{}, kErrNotFound};
  const store::ConfigRecord& record = **loaded;

  // Never confirmed late while the watchdog can still roll back. Once its rollback has
  // failed, the operator's confirmation is the other way out of the pending apply.
  if (PendingLiveApplyExpired(now_(), record) && !AutoRollbackFailed(record)) {
    ConfirmOutcome refused{PendingLiveApplyStatus(ctx, record),
                           base::Errorf("%w: confirmation deadline expired", kErrPendingLiveApply)};
    auto audit = AuditPendingLiveApplyFailure(ctx, actor, kConfirmFailedAction,
                                              "pending live apply confirmation refused", record,
                                              refused.error);
    if (!audit) refused.error = base::Errorf("%w; audit failed: %v", *refused.error, audit.error());
    return refused;
  }

  // After a restart, or a rollback that failed part way, the host may carry some of either
  // side: put the pending configuration on the host in full before it is made final.
  std::optional<config::Config> reconciled_from;
  if (!PendingRecordExecutedHere(record)) {
    auto reconciled = ReconcilePendingRecord(ctx, actor, record);
    if (!reconciled) return {{}, reconciled.error()};
    reconciled_from = std::move(*reconciled);
  }
  // Also on a full file system, from the reserve: it rewrites the record.
  auto confirmed = ThroughReserve(
      storage_, [&] { return room_.ReserveFor(ctx, StoredChange::kRuntimeState); },
      [&] {
        return store_.ConfirmPendingConfig(ctx, {std::string(actor), std::string(kConfirmAction),
                                                 PendingConfirmAuditSummary(record)});
      });
  if (!confirmed) return {{}, confirmed.error()};
  if (!confirmed->confirmed) return {{}, kErrConfigChanged};
  StopPendingLiveApplyWatchdog();
  if (reconciled_from) {
    ForgetLiveExecutionTargets(
        ctx, {std::move(*reconciled_from), runtime_form_.RuntimeConfig(record.config)});
  }
  ConfirmOutcome done;
  done.status.updated_at = confirmed->record.updated_at;
  done.status.rollback_snapshot_id = record.pending_rollback_snapshot_id;
  return done;
}

std::expected<config::Config, base::Error> Lifecycle::ReconcilePendingRecord(
    const base::Context& ctx, std::string_view actor, const store::ConfigRecord& record) {
  ReconcileResult run;
  run.config = runtime_form_.RuntimeConfig(record.config);
  run.state = record.state;
  run.validation = validate::Config(run.config);
  // From the snapshot, so that what only it has (put back by a rollback that stopped part
  // way) goes; without it, what the pending configuration has is all that is known.
  auto snapshot = store_.LoadSnapshot(ctx, record.pending_rollback_snapshot_id);
  config::Config from = snapshot ? runtime_form_.RuntimeConfig(snapshot->config) : run.config;
  auto exec_ctx = ExecuteFullConfigPlan(ctx, actor, from, {}, run);
  if (!exec_ctx) {
    return std::unexpected(
        base::Errorf("reconcile pending config before confirmation: %w", exec_ctx.error()));
  }
  // The host carries it now: a second confirmation (after this one's store write failed,
  // say) need not run it again.
  RememberExecutedPendingRecord(record);
  auto audit = store_.AppendAudit(*exec_ctx, actor, kReconcileAction,
                                  "reconciled pending live apply before confirmation");
  if (!audit) {
    return std::unexpected(base::Errorf("append pending reconcile audit: %w", audit.error()));
  }
  return from;
}

PendingRollbackOutcome Lifecycle::RollbackPendingLiveApply(const base::Context& ctx,
                                                           std::string_view actor,
                                                           std::string_view reason) {
  PendingRollbackOutcome out =
      RestorePendingLiveApply(ctx, actor, reason, PendingRollbackTrigger::kOperator);
  if (!out.taken && !out.error) out.error = kErrNotFound;
  return out;
}

PendingRollbackOutcome Lifecycle::RestoreExpiredPendingLiveApply(const base::Context& ctx,
                                                                 std::string_view actor) {
  return RestorePendingLiveApply(ctx, actor, "expired pending live apply recovered during startup",
                                 PendingRollbackTrigger::kStartup);
}

PendingRollbackOutcome Lifecycle::ResumePendingLiveApplyWatchdog(const base::Context& ctx,
                                                                 std::string_view actor) {
  PendingRollbackOutcome out = RestoreExpiredPendingLiveApply(ctx, actor);
  if (out.error || out.taken) return out;
  std::lock_guard lock(mu_);
  auto loaded = store_.LoadConfigRecord(ctx);
  if (!loaded) return {{}, false, loaded.error()};
  if (IsPending(*loaded)) SchedulePendingLiveApplyWatchdog(**loaded);
  return {};
}

std::chrono::nanoseconds AutoRollbackRetryDelay(int failures) {
  constexpr std::chrono::nanoseconds kFirst = std::chrono::seconds(5);
  constexpr std::chrono::nanoseconds kLongest = std::chrono::minutes(5);
  std::chrono::nanoseconds delay = kFirst;
  for (int i = 1; i < failures && delay < kLongest; ++i) delay *= 2;
  return std::min(delay, kLongest);
}

void Lifecycle::SchedulePendingLiveApplyWatchdog(const store::ConfigRecord& record) {
  if (record.state != store::kConfigPendingConfirmation || !record.pending_confirm_by) return;
  const std::chrono::nanoseconds delay =
      std::max(record.pending_confirm_by->Sub(now_()), std::chrono::nanoseconds::zero());
  std::lock_guard lock(pending_mu_);
  if (pending_retry_ && !pending_retry_->revision.Equal(record.updated_at)) pending_retry_.reset();
  pending_timer_.Arm(delay, [this] { FirePendingLiveApplyWatchdog(); });
}

void Lifecycle::ScheduleAutoRollbackRetry(const std::optional<base::Time>& pending_revision,
                                          const base::Error& err) {
  std::lock_guard lock(pending_mu_);
  AutoRollbackRetry next;
  if (pending_retry_ && (!pending_revision || pending_retry_->revision.Equal(*pending_revision))) {
    next = *pending_retry_;
  }
  // A store that failed to load the record leaves the revision of the last try.
  if (pending_revision) next.revision = *pending_revision;
  ++next.failures;
  const std::chrono::nanoseconds delay = rollback_retry_delay_(next.failures);
  next.next_try_at = now_().Add(delay);
  next.last_error = NormalizeMutationReason(err.Text());
  pending_retry_ = std::move(next);
  pending_timer_.Arm(delay, [this] { FirePendingLiveApplyWatchdog(); });
}

bool Lifecycle::AutoRollbackFailed(const store::ConfigRecord& record) const {
  std::lock_guard lock(pending_mu_);
  return pending_retry_ && pending_retry_->revision.Equal(record.updated_at);
}

void Lifecycle::FirePendingLiveApplyWatchdog() {
  // A context that never ends: nobody waits for this rollback, and it must finish. A
  // failure shows in the audit entries that the road writes, and arms the next try. It goes
  // ahead of every piece of work that waits for memory and is never refused; it waits for
  // held work (a slow client's answer, say) a moment at most, then runs beside it: a change
  // that cut the operator off must not stay past its deadline for a download or a reader.
  const auto hold = memory_.HoldMemory(base::Context::Background(), LargeWork::kPendingRollback,
                                       memory::Urgency::kFirst);
  (void)RestorePendingLiveApply(base::Context::Background(), "system",
                                "unconfirmed live apply timed out",
                                PendingRollbackTrigger::kWatchdog);
}

void Lifecycle::EndWatchdog() { pending_timer_.Close(); }

void Lifecycle::StopPendingLiveApplyWatchdog() {
  std::lock_guard lock(pending_mu_);
  pending_timer_.Stop();
  pending_retry_.reset();
}

}  // namespace corvane::service
