// The configuration apply road: review (plan without executing), the reviewed apply, the
// two ends of a single-object change, and their common core. Every change runs in one
// order: prepare and validate without a lock, take mu_, load and check the stored record,
// check the transition, plan, gate, execute, commit on the revision loaded under mu_.

#include "router/service/config/config_apply.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/apply/executor.h"
#include "router/compile/router_transition.h"
#include "router/service/audit/summaries.h"
#include "router/service/config/configuration.h"
#include "router/service/config/decision.h"
#include "router/service/config/prepare.h"
#include "router/service/config/security_feeds.h"
#include "router/service/core/config_in_force.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/core.h"
#include "router/service/core/telemetry.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/live_apply_context.h"
#include "router/service/lifecycle/pending_live_apply.h"
#include "router/service/lifecycle/rollback_steps.h"
#include "router/service/memory/memory.h"
#include "router/service/safety/safety.h"
#include "router/service/storage/storage.h"
#include "router/store/audit.h"
#include "router/store/config_store.h"
#include "router/validate/transition.h"

namespace corvane::service {

namespace {

constexpr std::string_view kDefaultApplyAction = "config.apply";

// Appends what the transition check found; false when it refused.
bool MergeTransition(validate::Result& validation, const validate::Result& transition) {
  validation.errors.insert(validation.errors.end(), transition.errors.begin(),
                           transition.errors.end());
  validation.warnings.insert(validation.warnings.end(), transition.warnings.begin(),
                             transition.warnings.end());
  if (transition.valid) return true;
  validation.valid = false;
  return false;
}

// The transition from the stored record to `prepared`, which preparation left normal. The
// store hands its record out normal, so it is checked as it is rather than through a
// normalised copy of a document that may be megabytes. Merged as MergeTransition does.
bool MergeTransitionFromStored(validate::Result& validation,
                               const std::optional<store::ConfigRecord>& record,
                               const config::Config& prepared) {
  if (!record) return true;
  return MergeTransition(validation,
                         validate::ConfigTransitionNormalized(record->config, prepared, true));
}

void AddCompileError(validate::Result& validation, const base::Error& err) {
  validation.valid = false;
  validation.errors.push_back("compile apply plan: " + err.Text());
}

bool PreconditionHolds(const ApplyPrecondition& precondition,
                       const std::optional<store::ConfigRecord>& record) {
  if (precondition.require_absent && record) return false;
  if (precondition.expected_updated_at) {
    return record && record->updated_at.Equal(*precondition.expected_updated_at);
  }
  return true;
}

// The refusals that the stored record gives before anything is planned: a record other than
// the one the change began from, then a live apply that awaits confirmation.
std::optional<base::Error> RefuseStoredRecord(const ApplyPrecondition& precondition,
                                              const std::optional<store::ConfigRecord>& record,
                                              base::Time now, ApplyResult& result) {
  if (!PreconditionHolds(precondition, record)) return kErrConfigChanged;
  if (record && record->state == store::kConfigPendingConfirmation) {
    result.pending_confirmation = PendingLiveApplyValueFromRecord(now, *record);
    return kErrPendingLiveApply;
  }
  return std::nullopt;
}

}  // namespace

Configuration::Configuration(Core& core, Memory& memory, Storage& room, Safety& safety,
                             Lifecycle& lifecycle)
    : core_(core),
      reads_(core.ConfigReads()),
      runtime_form_(core.RuntimeForm()),
      telemetry_(core.Telemetry()),
      memory_(memory),
      room_(room),
      safety_(safety),
      lifecycle_(lifecycle),
      store_(core.Store()),
      config_in_force_(&core.InForce()),
      mu_(core.ConfigLock()),
      deps_(core.Dependencies()),
      now_(core.Clock()),
      planner_(core.Planner()),
      normal_planner_(core.NormalPlanner()),
      storage_(core.DataStorage()) {}

std::expected<ConfigReview, base::Error> Configuration::CompileConfigReview(
    const base::Context& ctx, const config::Config& cfg) {
  return CompileReview(ctx, cfg, InputForm::kAsGiven);
}

std::expected<ConfigReview, base::Error> Configuration::CompileNormalizedConfigReview(
    const base::Context& ctx, const config::Config& normal) {
  return CompileReview(ctx, normal, InputForm::kNormal);
}

std::expected<ConfigReview, base::Error> Configuration::CompileNormalizedConfigReview(
    const base::Context& ctx, config::Config&& normal) {
  return CompileReview(ctx, std::move(normal), InputForm::kNormal);
}

std::expected<ConfigReview, base::Error> Configuration::CompileReview(const base::Context& ctx,
                                                                      config::Config cfg,
                                                                      InputForm form) {
  PreparedConfig prepared = PrepareAndValidate(ctx, std::move(cfg), form);
  ConfigReview review{.config = std::move(prepared.config),
                      .plan = {},
                      .validation = std::move(prepared.validation),
                      .base = {}};
  if (!review.validation.valid) return review;

  std::lock_guard lock(mu_);
  // The record in force, shared rather than copied: a large document is held once.
  auto loaded = reads_.LoadConfigInForce(ctx);
  if (!loaded) return std::unexpected(loaded.error());
  const std::optional<store::ConfigRecord>& record = **loaded;
  const config::Config none;
  const config::Config& stored = record ? record->config : none;
  if (record)
    review.base = {.present = true, .state = record->state, .updated_at = record->updated_at};

  if (!MergeTransitionFromStored(review.validation, record, review.config)) return review;
  // Always against what is stored, whatever its state and the executor's mode. Both are
  // normal and both checks passed just above.
  auto plan = normal_planner_(stored, review.config, record.has_value());
  if (!plan) {
    AddCompileError(review.validation, plan.error().error);
    review.plan = std::move(plan.error().partial_plan);
    return review;
  }
  review.plan = std::move(*plan);
  return review;
}

ApplyOutcome Configuration::ApplyReviewedConfigWithAudit(const base::Context& ctx,
                                                         const ConfigReviewBase& base,
                                                         config::Config cfg, std::string_view actor,
                                                         std::string_view reason,
                                                         std::string_view action) {
  const std::string clean_reason = NormalizeMutationReason(reason);
  std::string_view clean_action = base::TrimSpace(action);
  if (clean_action.empty()) clean_action = kDefaultApplyAction;
  ApplyPrecondition precondition;
  precondition.whole_document = true;
  if (base.present) {
    precondition.expected_updated_at = base.updated_at;
  } else {
    precondition.require_absent = true;
  }
  return ApplyConfigWithPrecondition(ctx, actor, clean_reason, clean_action, std::move(cfg),
                                     ApplyAuditSummary(clean_reason), precondition);
}

std::expected<MutationBase, base::Error> Configuration::ConfigForMutation(
    const base::Context& ctx) {
  // The record in force, shared: the change's own copy is the only one made. The store hands
  // its record out normal, so the copy needs no normalising.
  auto loaded = reads_.LoadConfigInForce(ctx);
  if (!loaded) return std::unexpected(loaded.error());
  const std::optional<store::ConfigRecord>& record = **loaded;
  if (!record) return MutationBase{config::Default(), std::nullopt};
  return MutationBase{record->config, record->updated_at};
}

ApplyOutcome Configuration::ApplyConfigMutation(const base::Context& ctx,
                                                const std::optional<base::Time>& expected,
                                                std::string_view actor, std::string_view reason,
                                                config::Config cfg, std::string_view action,
                                                std::string_view audit_summary) {
  // Begun on an empty store, the change must still find nothing stored.
  return ApplyConfigWithPrecondition(
      ctx, actor, reason, action, std::move(cfg), audit_summary,
      {.expected_updated_at = expected, .require_absent = !expected.has_value()});
}

ApplyOutcome Configuration::ApplyConfigWithPrecondition(const base::Context& ctx,
                                                        std::string_view actor,
                                                        std::string_view reason,
                                                        std::string_view action, config::Config cfg,
                                                        std::string_view audit_summary,
                                                        const ApplyPrecondition& precondition) {
  const std::string clean_reason = NormalizeMutationReason(reason);
  const std::string clean_summary = NormalizeMutationReason(audit_summary);
  ApplyOutcome out;
  PreparedConfig prepared = PrepareAndValidate(ctx, std::move(cfg), InputForm::kAsGiven);
  out.result.config = std::move(prepared.config);
  out.result.validation = std::move(prepared.validation);
  if (!out.result.validation.valid) {
    out.error = kErrInvalidConfig;
    return out;
  }

  std::lock_guard lock(mu_);
  // The record in force, shared rather than copied: a large document is held once.
  auto loaded = reads_.LoadConfigInForce(ctx);
  if (!loaded) return {{}, loaded.error()};
  const std::optional<store::ConfigRecord>& record = **loaded;
  if (auto refused = RefuseStoredRecord(precondition, record, now_(), out.result)) {
    out.error = std::move(refused);
    return out;
  }
  // Before anything is planned or touches the host: room for the commit, of a posted
  // document's own size (its text made only to be measured, and gone at once).
  const uint64_t posted_bytes =
      precondition.whole_document ? config::EncodeIndented(out.result.config).size() : 0;
  if (auto refused = room_.RefuseWithoutRoom(ctx, StoredChange::kDocument, actor, posted_bytes)) {
    out.error = std::move(refused);
    return out;
  }
  // Borrowed from the record, which `loaded` holds to the end.
  const config::Config* live = LiveConfigFromRecord(record);
  const apply::Mode mode = deps_.executor->Mode();
  const config::Config none;
  const config::Config& stored = record ? record->config : none;
  if (!MergeTransitionFromStored(out.result.validation, record, out.result.config)) {
    out.error = kErrInvalidConfig;
    return out;
  }
  // From here on the configuration of the result, the plan and the commit carries the
  // refreshed rule-source statuses.
  RuleSourceRefreshOutcome refreshed = RefreshIntrusionRuleSourcesForApply(
      ctx, record.has_value(), mode, std::move(out.result.config), stored);
  out.result.config = std::move(refreshed.config);
  if (refreshed.error) {
    out.error = std::move(refreshed.error);
    return out;
  }

  // In Linux mode the host runs the live configuration only: a stored one never confirmed
  // is no base, and the plan builds everything. A dry run plans from what is stored.
  const bool live_mode = mode == apply::kModeLinux;
  const bool has_current = live_mode ? live != nullptr : record.has_value();
  const config::Config& current = live_mode ? (live ? *live : none) : stored;
  // The transition checked above is this one: a live record is the stored one, and without
  // a current side there is nothing to check. Refreshed rule statuses were never normalised.
  const TransitionPlanner& planner = refreshed.statuses_replaced ? planner_ : normal_planner_;
  auto plan = planner(current, out.result.config, has_current);
  // Moved into the result, which runs it: a plan holds rendered files of megabytes.
  out.result.plan = plan ? std::move(*plan) : std::move(plan.error().partial_plan);
  if (!plan) {
    AddCompileError(out.result.validation, plan.error().error);
    out.error = kErrInvalidConfig;
    return out;
  }
  if (auto safe = safety_.EnsureLiveApplySafe(out.result.config); !safe) {
    out.error = safe.error();
    return out;
  }
  out.error = ExecuteAndCommitApply(ctx, *out.result.plan,
                                    {.record = record,
                                     .live = live,
                                     .mode = mode,
                                     .actor = actor,
                                     .action = action,
                                     .reason = clean_reason,
                                     .audit_summary = clean_summary},
                                    out.result);
  if (!out.error) {
    config_in_force_->Forget();
    // The reserve follows the document it must be able to roll back.
    room_.KeepStorageReserve(ctx);
  }
  return out;
}

std::optional<base::Error> Configuration::ExecuteAndCommitApply(const base::Context& ctx,
                                                                const compile::ApplyPlan& plan,
                                                                const ApplyRunInputs& in,
                                                                ApplyResult& result) {
  auto exec_ctx = LiveApplyContext(ctx, in.mode);
  if (!exec_ctx) return exec_ctx.error();
  // The host programs' memory, held through the execution, the commit and any undoing.
  auto programs = memory_.HoldHostProgramMemory(plan, memory::Urgency::kMayRefuse);
  if (!programs) {
    // Refused before anything ran: the answer says so without the plan's megabytes.
    result.plan.reset();
    return programs.error();
  }
  if (auto recorded = lifecycle_.RecordLiveExecutionTarget(*exec_ctx, result.config); !recorded) {
    return recorded.error();
  }
  apply::Execution run = lifecycle_.ExecuteConfigPlan(*exec_ctx, plan);
  result.execution = run.result;
  telemetry_.RecordExecution(in.action, run.result);
  if (run.error) {
    std::optional<config::Config> target;
    if (in.mode == apply::kModeLinux) {
      const config::Config none;
      target = lifecycle_.LatestLivePersistedConfigOrFallback(*exec_ctx, in.live ? *in.live : none,
                                                              in.live != nullptr);
    }
    return FinishFailedApplyExecution(*exec_ctx, result, target, in.actor, in.action, *run.error);
  }
  return CommitApply(*exec_ctx, in, result);
}

std::optional<base::Error> Configuration::CommitApply(const base::Context& exec_ctx,
                                                      const ApplyRunInputs& in,
                                                      ApplyResult& result) {
  const bool confirm = in.mode == apply::kModeLinux && in.live &&
                       !IsIntrusionOnlyConfigChange(*in.live, result.config);
  const std::optional<base::Time> expected = ExpectedUpdatedAtForCommit(in.record);
  const std::string snapshot_reason = SnapshotReason("pre-apply", in.reason);
  std::optional<base::Error> commit_err;
  if (confirm) {
    const base::Time deadline = now_().Add(lifecycle_.LiveApplyConfirmTimeout());
    const store::AuditInput audit{std::string(in.actor), std::string(in.action) + ".pending",
                                  PendingApplyAuditSummary(in.reason, deadline)};
    auto begun = store_.BeginPendingConfig(exec_ctx, result.config, expected, deadline,
                                           snapshot_reason, audit);
    if (!begun) {
      commit_err = begun.error();
    } else if (!begun->written) {
      commit_err = kErrConfigChanged;
    } else {
      result.snapshot = std::move(begun->snapshot);
      result.pending_confirmation = PendingLiveApplyFromRecord(now_(), begun->record);
      lifecycle_.RememberExecutedPendingRecord(begun->record);
      lifecycle_.SchedulePendingLiveApplyWatchdog(begun->record);
    }
  } else {
    const store::AuditInput audit{std::string(in.actor), std::string(in.action),
                                  std::string(in.audit_summary)};
    auto replaced =
        store_.ReplaceConfigIfUnchanged(exec_ctx, result.config, expected, snapshot_reason, audit);
    if (!replaced) {
      commit_err = replaced.error();
    } else if (!replaced->replaced) {
      commit_err = kErrConfigChanged;
    } else {
      result.snapshot = std::move(replaced->snapshot);
    }
  }
  if (!commit_err) {
    // Only a Linux run recorded its targets; elsewhere the copies of both sides, whole
    // documents each, would be made for nothing.
    if (in.mode == apply::kModeLinux) {
      std::vector<config::Config> sides{result.config};
      if (in.live) sides.push_back(*in.live);
      lifecycle_.ForgetLiveExecutionTargets(exec_ctx, std::move(sides));
    }
    return std::nullopt;
  }
  const config::Config none;
  return lifecycle_.HandleApplyCommitFailure(exec_ctx, result, in.live != nullptr, in.actor,
                                             std::string(in.action) + ".failed", result.config,
                                             in.live ? *in.live : none, *commit_err);
}

base::Error Configuration::FinishFailedApplyExecution(
    const base::Context& exec_ctx, ApplyResult& result,
    const std::optional<config::Config>& restore_target, std::string_view actor,
    std::string_view action, const base::Error& run_err) {
  static constexpr Lifecycle::RestoreTexts kTexts{"network apply failed: %w",
                                                  "; rollback plan compile failed: %v",
                                                  "; rollback apply failed: %v", true};
  Lifecycle::RestoreOutcome outcome{result.rollback_plan, result.rollback_execution};
  return lifecycle_.PutHostBack(
      exec_ctx, kTexts, result.config, restore_target,
      [&] {
        return lifecycle_.AuditApplyFailure(exec_ctx, actor, std::string(action) + ".failed",
                                            run_err);
      },
      run_err, outcome);
}

}  // namespace corvane::service
