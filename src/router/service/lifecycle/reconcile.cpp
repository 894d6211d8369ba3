#include "router/service/lifecycle/reconcile.h"
#include "router/service/core/runtime_form.h"
#include "router/service/core/telemetry.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/normalize.h"
#include "router/apply/executor.h"
#include "router/compile/router_transition.h"
#include "router/service/audit/summaries.h"
#include "router/service/config/decision.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/live_apply_context.h"
#include "router/service/memory/memory.h"
#include "router/service/safety/safety.h"
#include "router/service/storage/storage.h"
#include "router/store/config_store.h"
#include "router/validate/validate.h"

namespace corvane::service {

namespace {

constexpr std::string_view kReconcileSkippedAction = "config.reconcile.skipped";
constexpr std::string_view kReconcileReason = "reconciled persisted router config on startup";

// Why a stored state is not reconciled; empty for the live states.
std::string_view SkipReason(const store::ConfigState& state) {
  if (state == store::kConfigInitialized)
    return "persisted config is initialized but not confirmed";
  if (state == store::kConfigPendingConfirmation) {
    return "persisted config is pending live apply confirmation";
  }
  return {};
}

}  // namespace

std::expected<std::vector<compile::ApplyPlan>, compile::TransitionFailure>
Lifecycle::FullConfigPlans(const config::Config& from, const std::vector<config::Config>& leftovers,
                           const config::Config& target) {
  std::vector<compile::ApplyPlan> plans;
  // Each plan applies the whole target, so one from every leftover is all it takes. One
  // whose transition no longer compiles (a device's kind changed since, say) is left out:
  // its own objects then stay as they did before the targets were recorded.
  for (const config::Config& leftover : leftovers) {
    if (auto plan = planner_(leftover, target, true)) plans.push_back(std::move(*plan));
  }
  if (!plans.empty()) return plans;
  auto plan = planner_(from, target, true);
  if (!plan) return std::unexpected(std::move(plan.error()));
  plans.push_back(std::move(*plan));
  return plans;
}

std::expected<base::Context, base::Error> Lifecycle::ExecuteFullConfigPlan(
    const base::Context& ctx, std::string_view actor, const config::Config& from,
    const std::vector<config::Config>& leftovers, ReconcileResult& result) {
  auto refuse = [&](const base::Error& err) {
    return std::unexpected(WithAuditFailure(err, AuditReconcilePreflightFailure(ctx, actor, err)));
  };
  if (auto valid = validate::JoinErrors(result.validation); !valid) {
    return refuse(base::Errorf("%w: %s", kErrInvalidConfig, valid.error().Text()));
  }
  if (auto safe = safety_.EnsureLiveApplySafe(result.config); !safe) return refuse(safe.error());
  // With a current side the plan puts every managed part on the host again, and removes
  // what only that side has.
  auto plans = FullConfigPlans(from, leftovers, result.config);
  if (!plans) {
    result.plan = std::move(plans.error().partial_plan);
    result.validation.AddErrorMessage("compile apply plan: " + plans.error().error.Text());
    return refuse(
        base::Errorf("%w: compile apply plan: %v", kErrInvalidConfig, plans.error().error));
  }
  result.plan = plans->front();
  auto exec_ctx = LiveApplyContext(ctx, deps_.executor->Mode());
  if (!exec_ctx) return refuse(exec_ctx.error());
  if (auto recorded = RecordLiveExecutionTarget(*exec_ctx, result.config); !recorded) {
    return refuse(recorded.error());
  }

  for (const compile::ApplyPlan& plan : *plans) {
    result.plan = plan;
    // The reconcile puts the host right: its host programs are counted, never refused.
    auto programs = memory_.HoldHostProgramMemory(plan, memory::Urgency::kMustRun);
    if (!programs) return std::unexpected(programs.error());
    apply::Execution run = ExecuteConfigPlan(*exec_ctx, plan);
    result.execution = run.result;
    telemetry_.RecordExecution(kReconcileAction, run.result);
    if (!run.error) continue;
    // A caller that went away (the daemon stopping) ends quietly; the next start reconciles.
    if (auto done = ctx.Err()) return std::unexpected(*done);
    auto audit = AuditApplyFailure(*exec_ctx, actor, kReconcileFailedAction, *run.error);
    return std::unexpected(
        WithAuditFailure(base::Errorf("startup reconcile failed: %w", *run.error), audit));
  }
  return std::move(*exec_ctx);
}

std::expected<std::vector<config::Config>, base::Error> Lifecycle::LeftoverTargets(
    const base::Context& ctx, const config::Config& stored) {
  std::vector<config::Config> leftovers;
  if (deps_.executor->Mode() != apply::kModeLinux) return leftovers;
  auto targets = store_.ListLiveExecutionTargets(ctx);
  if (!targets) {
    return std::unexpected(base::Errorf("list live execution targets: %w", targets.error()));
  }
  const config::Config normal = config::Normalize(stored);
  for (config::Config& target : *targets) {
    if (!CanonicalConfigEqual(target, normal)) leftovers.push_back(std::move(target));
  }
  return leftovers;
}

ReconcileOutcome Lifecycle::ReconcileCurrentConfig(const base::Context& ctx, std::string_view actor,
                                                   std::string_view reason) {
  std::lock_guard lock(mu_);
  ReconcileOutcome out;
  auto refuse = [&](const base::Error& err) {
    out.error = WithAuditFailure(err, AuditReconcilePreflightFailure(ctx, actor, err));
    return out;
  };
  auto loaded = store_.LoadConfigRecord(ctx);
  if (!loaded) return refuse(loaded.error());
  if (!*loaded) return out;
  out.present = true;
  const store::ConfigRecord& record = **loaded;
  ReconcileResult& result = out.result;
  // What the stored configuration's apply materialised is stored with it: no preparation.
  result.config = runtime_form_.RuntimeConfig(record.config);
  result.state = record.state;
  result.validation = validate::Config(result.config);

  if (std::string_view skip = SkipReason(record.state); !skip.empty()) {
    result.skipped = true;
    result.reason = std::string(skip);
    if (record.state == store::kConfigPendingConfirmation) SchedulePendingLiveApplyWatchdog(record);
    if (auto audit = store_.AppendAudit(ctx, actor, kReconcileSkippedAction, result.reason);
        !audit) {
      out.error = base::Errorf("append startup reconcile skip audit: %w", audit.error());
    }
    return out;
  }
  if (record.state != store::kConfigConfirmed && record.state != store::kConfigReconciled) {
    return refuse(base::Errorf("unsupported config state %q", record.state));
  }

  // A live execution killed before its commit left the host between the stored
  // configuration and its target: planned from each such target, what only it put on the
  // host goes. Without one, the configuration as both sides.
  auto leftovers = LeftoverTargets(ctx, result.config);
  if (!leftovers) return refuse(leftovers.error());
  auto exec_ctx = ExecuteFullConfigPlan(ctx, actor, result.config, *leftovers, result);
  if (!exec_ctx) {
    out.error = exec_ctx.error();
    return out;
  }
  std::string summary = NormalizeMutationReason(reason);
  if (summary.empty()) summary = kReconcileReason;
  // Also on a full file system, from the reserve: it rewrites the record.
  auto marked = ThroughReserve(
      storage_, [&] { return room_.ReserveFor(ctx, StoredChange::kRuntimeState); },
      [&] {
        return store_.MarkConfigReconciledIfUnchanged(
            *exec_ctx, record.updated_at,
            {std::string(actor), std::string(kReconcileAction), summary});
      });
  if (marked && *marked) {
    result.state = std::string(store::kConfigReconciled);
    leftovers->push_back(result.config);
    ForgetLiveExecutionTargets(*exec_ctx, std::move(*leftovers));
    return out;
  }
  out.error = HandleReconcileCommitFailure(
      *exec_ctx, result, actor, marked ? kErrConfigChanged : marked.error(), result.config);
  return out;
}

}  // namespace corvane::service
