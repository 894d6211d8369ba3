// Snapshots of the stored configuration, the rollback to one, and the audit listing. A
// rollback is a full configuration change, final at once: it never waits for confirmation.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json/thread_caches.h"
#include "base/text.h"
#include "router/apply/executor.h"
#include "router/compile/router_transition.h"
#include "router/service/audit/summaries.h"
#include "router/service/core/runtime_form.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/pending_live_apply.h"
#include "router/service/lifecycle/rollback_steps.h"
#include "router/service/safety/safety.h"
#include "router/service/storage/storage.h"
#include "router/store/config_store.h"
#include "router/store/errors.h"
#include "router/validate/transition.h"
#include "router/validate/validate.h"

namespace corvane::service {

namespace {

constexpr std::string_view kRollbackAction = "config.rollback";
constexpr std::string_view kRollbackFailedAction = "config.rollback.failed";

// The store's refusal of an unknown id as the service's own kErrNotFound.
base::Error SnapshotLookupError(const base::Error& err, std::string_view id) {
  if (base::Is(err, store::kSnapshotNotFound)) {
    return base::Errorf("%w: snapshot %q", kErrNotFound, id);
  }
  return err;
}

// The store's failure to load a snapshot: an unknown id as SnapshotLookupError gives it,
// anything else as kErrSnapshotUnreadable with the id, the store's text kept.
base::Error SnapshotLoadError(const base::Error& err, std::string_view id) {
  if (base::Is(err, store::kSnapshotNotFound)) return SnapshotLookupError(err, id);
  return base::Error::Wrapping(base::Sprintf("snapshot %q cannot be read: %s", id, err.Text()),
                               {err, kErrSnapshotUnreadable});
}

// The stored record when it is not pending; kErrPendingLiveApply when it is.
std::expected<std::optional<store::ConfigRecord>, base::Error> LoadUnlessPending(
    store::ConfigStore& store, const base::Context& ctx) {
  auto record = store.LoadConfigRecord(ctx);
  if (!record) return std::unexpected(record.error());
  if (*record && (*record)->state == store::kConfigPendingConfirmation) {
    return std::unexpected(kErrPendingLiveApply);
  }
  return record;
}

std::vector<store::AuditRecord> SanitizedAuditRecords(std::vector<store::AuditRecord> records) {
  for (store::AuditRecord& record : records) {
    record.actor = NormalizeMutationReason(record.actor);
    record.action = NormalizeMutationReason(record.action);
    record.summary = NormalizeMutationReason(record.summary);
  }
  return records;
}

}  // namespace

std::expected<std::vector<store::Snapshot>, base::Error> Lifecycle::ListSnapshots(
    const base::Context& ctx) const {
  return store_.ListSnapshots(ctx);
}

std::expected<std::optional<store::Snapshot>, base::Error> Lifecycle::CreateSnapshot(
    const base::Context& ctx, std::string_view actor, std::string_view reason) {
  std::lock_guard lock(mu_);
  if (auto record = LoadUnlessPending(store_, ctx); !record) {
    return std::unexpected(record.error());
  }
  std::string clean_reason = NormalizeMutationReason(reason);
  if (clean_reason.empty()) clean_reason = "manual dashboard snapshot";
  if (auto refused = room_.RefuseWithoutRoom(ctx, StoredChange::kSnapshot, actor)) {
    return std::unexpected(std::move(*refused));
  }
  return store_.CreateSnapshot(ctx, clean_reason,
                               {std::string(actor), "config.snapshot.create",
                                base::Sprintf("created snapshot: %s", clean_reason)});
}

base::Status Lifecycle::DeleteSnapshot(const base::Context& ctx, std::string_view id,
                                       std::string_view actor) {
  std::lock_guard lock(mu_);
  const std::string_view trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return std::unexpected(base::Error("snapshot id is required"));
  // Also keeps the snapshot that a pending live apply would roll back to.
  if (auto record = LoadUnlessPending(store_, ctx); !record) {
    return std::unexpected(record.error());
  }
  // What frees room goes through on a full file system: it writes a few pages.
  auto deleted = ThroughReserve(storage_, kSmallReserveUse, [&] {
    return store_.DeleteSnapshot(ctx, trimmed,
                                 {std::string(actor), "config.snapshot.delete",
                                  base::Sprintf("deleted snapshot %s", trimmed)});
  });
  if (!deleted) return std::unexpected(SnapshotLookupError(deleted.error(), trimmed));
  return {};
}

std::expected<std::vector<store::AuditRecord>, base::Error> Lifecycle::ListAudit(
    const base::Context& ctx, int64_t limit) const {
  auto records = store_.ListAudit(ctx, limit);
  if (!records) return std::unexpected(records.error());
  return SanitizedAuditRecords(std::move(*records));
}

RollbackOutcome Lifecycle::Rollback(const base::Context& ctx, std::string_view snapshot_id,
                                    std::string_view actor, std::string_view reason) {
  std::lock_guard lock(mu_);
  const std::string id(base::TrimSpace(snapshot_id));
  const std::string clean_reason = NormalizeMutationReason(reason);
  RollbackOutcome out;

  auto snapshot = store_.LoadSnapshot(ctx, id);
  if (!snapshot) return {{}, SnapshotLoadError(snapshot.error(), id)};
  // The store hands its snapshots out normalised: the runtime form is made of that document
  // itself, and the answer and the commit use it from there.
  out.result.config = runtime_form_.RuntimeConfigOfNormal(std::move(snapshot->config));
  const config::Config& desired = out.result.config;
  // The runtime form is normal: checked as it is, not through another copy.
  if (auto valid = validate::JoinErrors(validate::ConfigNormalized(desired, desired.dns)); !valid) {
    return {{}, base::Errorf("snapshot config is not valid: %w", valid.error())};
  }
  // Shared with the store, which keeps the record it decoded last: read, never copied.
  auto loaded = store_.LoadSharedConfigRecord(ctx);
  if (!loaded) return {{}, loaded.error()};
  out.result.snapshot = snapshot->snapshot;
  const std::optional<store::ConfigRecord>& record = **loaded;
  if (record && record->state == store::kConfigPendingConfirmation) {
    out.error = kErrPendingLiveApply;
    return out;
  }

  // In Linux mode the host runs the live configuration only: a stored one that was never
  // applied is no base, and the plan builds everything. A dry run plans from what is stored.
  const config::Config* live = LiveConfigFromRecord(record);
  const bool live_mode = deps_.executor->Mode() == apply::kModeLinux;
  const bool has_base = live_mode ? live != nullptr : record.has_value();
  const config::Config none;
  const config::Config& stored = record ? record->config : none;
  // Borrowed from `record`, which outlives the plan.
  const config::Config& plan_base = live_mode ? (live ? *live : none) : stored;

  // Both normal already: checked as they are, without two normalised copies.
  if (auto transition = validate::JoinErrors(
          validate::ConfigTransitionNormalized(stored, desired, record.has_value()));
      !transition) {
    out.error = base::Errorf("%w: %s", kErrInvalidConfig, transition.error().Text());
    return out;
  }
  // The snapshot's decoding and the checks left their blocks free in the heaps' lists, where
  // the plan's large texts cannot reuse them: their pages go back first.
  json::ReleaseThreadMemory();
  // Both normal (the record as the store hands it out, the runtime form of the snapshot),
  // and the transition checked is this one: a live base is the stored record, and without
  // a base there is nothing to check.
  auto plan = normal_planner_(plan_base, desired, has_base);
  if (!plan) {
    out.result.plan = std::move(plan.error().partial_plan);
    out.error =
        base::Errorf("%w: compile rollback apply plan: %v", kErrInvalidConfig, plan.error().error);
    return out;
  }
  // Executed from where the answer reads it.
  const compile::ApplyPlan& planned = out.result.plan.emplace(std::move(*plan));
  if (auto safe = safety_.EnsureLiveApplySafe(desired); !safe) {
    out.error = safe.error();
    return out;
  }
  auto run = ExecuteRollbackPlan(ctx, planned, kRollbackAction, out.result);
  if (!run) {
    out.error = run.error();
    return out;
  }
  if (run->error) {
    out.error = RestoreAfterFailedRollback(run->ctx, out.result, live, actor, *run->error);
    return out;
  }
  out.error = CommitRollback(run->ctx,
                             {.expected_revision = ExpectedUpdatedAtForCommit(record),
                              .snapshot_reason = SnapshotReason("pre-rollback", clean_reason),
                              .audit = {std::string(actor), std::string(kRollbackAction),
                                        RollbackAuditSummary(snapshot->snapshot.id, clean_reason)},
                              .failure_action = kRollbackFailedAction,
                              .fallback = live ? *live : none,
                              .fallback_allowed = live != nullptr,
                              .base = std::move(*loaded)},
                             out.result);
  return out;
}

base::Error Lifecycle::RestoreAfterFailedRollback(const base::Context& ctx, RollbackResult& result,
                                                  const config::Config* live,
                                                  std::string_view actor,
                                                  const base::Error& run_err) {
  static constexpr RestoreTexts kTexts{"rollback network apply failed: %w",
                                       "; restore plan compile failed: %v",
                                       "; restore apply failed: %v"};
  RestoreOutcome outcome{result.restore_plan, result.restore_execution};
  const config::Config none;
  return PutHostBack(
      ctx, kTexts, result.config,
      RestoreTargetAfterFailure(ctx, live ? *live : none, live != nullptr),
      [&] { return AuditApplyFailure(ctx, actor, kRollbackFailedAction, run_err); }, run_err,
      outcome);
}

}  // namespace corvane::service
