// The runtime-state apply of the refreshers: a configuration whose change is state the
// system keeps itself (feed and rule statuses, resolved alias values) goes on the host over
// the live one and is stored without a snapshot, without confirmation and keeping the
// stored state. Its plan leaves out the restarting steps the host already runs unchanged.

#include <mutex>
#include <string>
#include <utility>

#include "base/format.h"
#include "router/apply/executor.h"
#include "router/compile/router_transition.h"
#include "router/service/audit/summaries.h"
#include "router/service/config/config_apply.h"
#include "router/service/config/configuration.h"
#include "router/service/config/prepare.h"
#include "router/service/core/runtime_form.h"
#include "router/service/core/telemetry.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/live_apply_context.h"
#include "router/service/lifecycle/pending_live_apply.h"
#include "router/service/lifecycle/steps_in_force.h"
#include "router/service/memory/memory.h"
#include "router/service/safety/safety.h"
#include "router/service/storage/storage.h"
#include "router/store/config_store.h"
#include "router/validate/transition.h"

namespace corvane::service {

ApplyOutcome Configuration::ApplyRuntimeStateConfigIfUnchanged(
    const base::Context& ctx, base::Time expected_updated_at, std::string_view actor,
    const config::Config& cfg, std::string_view action, std::string_view summary) {
  const std::string clean_summary = NormalizeMutationReason(summary);
  ApplyOutcome out;
  ApplyResult& result = out.result;
  PreparedConfig prepared = PrepareAndValidate(ctx, cfg, InputForm::kAsGiven);
  result.config = std::move(prepared.config);
  result.validation = std::move(prepared.validation);
  if (!result.validation.valid) {
    out.error = kErrInvalidConfig;
    return out;
  }

  std::lock_guard lock(mu_);
  auto loaded = store_.LoadConfigRecord(ctx);
  if (!loaded) return {{}, loaded.error()};
  if (!*loaded || !(*loaded)->updated_at.Equal(expected_updated_at)) {
    out.error = kErrConfigChanged;
    return out;
  }
  const store::ConfigRecord& record = **loaded;
  if (record.state == store::kConfigPendingConfirmation) {
    result.pending_confirmation = PendingLiveApplyValueFromRecord(now_(), record);
    out.error = kErrPendingLiveApply;
    return out;
  }
  if (record.state != store::kConfigConfirmed && record.state != store::kConfigReconciled) {
    out.error = base::Errorf("%w: runtime state update requires a confirmed or reconciled config",
                             kErrInvalidConfig);
    return out;
  }
  if (auto refused = room_.RefuseWithoutRoom(ctx, StoredChange::kRuntimeState, actor)) {
    out.error = std::move(refused);
    return out;
  }

  const validate::Result transition =
      validate::ConfigTransition(record.config, result.config, true);
  for (const std::string& err : transition.errors) result.validation.AddErrorMessage(err);
  for (const std::string& warning : transition.warnings) {
    result.validation.AddWarningMessage(warning);
  }
  if (!transition.valid) {
    out.error = kErrInvalidConfig;
    return out;
  }
  // From the live configuration in both modes: only a live one is ever updated here.
  auto compiled = planner_(record.config, result.config, true);
  if (!compiled) {
    result.plan = compiled.error().partial_plan;
    result.validation.AddErrorMessage("compile apply plan: " + compiled.error().error.Text());
    out.error = kErrInvalidConfig;
    return out;
  }
  // Nobody asked for a WireGuard, keepalived or softflowd restart: a step the host already
  // runs as it is stays out.
  result.plan = lifecycle_.StepsInForce().WithoutUnchanged(std::move(*compiled));
  const compile::ApplyPlan& plan = *result.plan;
  if (auto safe = safety_.EnsureLiveApplySafe(result.config); !safe) {
    out.error = safe.error();
    return out;
  }
  const apply::Mode mode = deps_.executor->Mode();
  auto exec_ctx = LiveApplyContext(ctx, mode);
  if (!exec_ctx) {
    out.error = exec_ctx.error();
    return out;
  }

  auto programs = memory_.HoldHostProgramMemory(plan, memory::Urgency::kMayRefuse);
  if (!programs) {
    out.error = programs.error();
    return out;
  }
  if (auto recorded = lifecycle_.RecordLiveExecutionTarget(*exec_ctx, result.config); !recorded) {
    out.error = recorded.error();
    return out;
  }
  apply::Execution run = lifecycle_.ExecuteConfigPlan(*exec_ctx, plan);
  result.execution = run.result;
  telemetry_.RecordExecution(action, run.result);
  if (run.error) {
    // Back to what the host ran before, with the daemon's own listen address imposed as on
    // every other restore: the stored record alone may name another management address.
    std::optional<config::Config> target;
    if (mode == apply::kModeLinux) target = runtime_form_.RuntimeConfig(record.config);
    out.error = FinishFailedApplyExecution(*exec_ctx, result, target, actor, action, *run.error);
    return out;
  }

  auto updated = store_.UpdateConfigRuntimeStateIfUnchanged(
      *exec_ctx, result.config, record.updated_at,
      {std::string(actor), std::string(action), clean_summary});
  if (updated && *updated) {
    lifecycle_.ForgetLiveExecutionTargets(*exec_ctx, {record.config, result.config});
    room_.KeepStorageReserve(*exec_ctx);
    return out;
  }
  out.error = lifecycle_.HandleApplyCommitFailure(
      *exec_ctx, result, true, actor, std::string(action) + ".failed", result.config, record.config,
      updated ? kErrConfigChanged : updated.error());
  return out;
}

}  // namespace corvane::service
