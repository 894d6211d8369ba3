// How the WAN checks' runtime plans reach the host: one plan at a time with the
// configuration plans (the execution lock, whose turn a runtime plan gets first), the state
// of what the plan installed settled before the next plan can run, and one way of recording
// and auditing every outcome. And what a configuration plan resets of that state.
#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/normalize.h"
#include "router/apply/executor.h"
#include "router/compile/plan.h"
#include "router/service/audit/summaries.h"
#include "router/service/core/execution_lock.h"
#include "router/service/core/runtime.h"
#include "router/service/core/telemetry.h"
#include "router/service/errors.h"
#include "router/service/wan/health.h"
#include "router/service/wan/wan.h"
#include "router/store/config_store.h"
#include "router/validate/validate.h"

namespace corvane::service {

std::expected<config::Config, base::Error> NormalizedValidWANConfig(const config::Config& cfg) {
  config::Config normal = config::Normalize(cfg);
  if (auto valid = validate::JoinErrors(validate::Config(normal)); !valid) {
    return std::unexpected(base::Errorf("%w: %s", kErrInvalidConfig, valid.error().Text()));
  }
  return normal;
}

apply::Execution WAN::ExecuteWANRuntimePlan(
    const base::Context& ctx, const compile::ApplyPlan& plan,
    const std::function<void(const std::optional<base::Error>&)>& settle) {
  // A configuration plan may run for a while; the task still ends with its context.
  std::optional<ExecutionLock::Turn> turn = execution_->ForRuntime(ctx);
  if (!turn) {
    apply::Execution none;
    none.result.mode = deps_.executor->Mode();
    none.result.steps.emplace();
    none.error = ctx.Err().value_or(base::kCanceled);
    return none;
  }
  apply::Execution run = deps_.executor->Execute(ctx, plan);
  // Settled before the turn goes, so that a configuration plan's reset always comes after.
  settle(run.error);
  return run;
}

WANRuntimeRun WAN::ApplyWANRuntimePlan(
    const base::Context& ctx, std::string_view actor, const compile::ApplyPlan& plan,
    const WANRuntimeTexts& texts, std::string_view summary,
    const std::function<void(const std::optional<base::Error>&)>& settle) {
  WANRuntimeRun out;
  if (plan.steps.empty()) {
    if (auto audited = store_.AppendAudit(ctx, actor, texts.observed_action, summary); !audited) {
      out.error = audited.error();
    }
    return out;
  }
  apply::Execution run = ExecuteWANRuntimePlan(ctx, plan, settle);
  telemetry_.RecordExecution(texts.record_action, run.result);
  out.result = apply::SanitizeResult(run.result);
  if (run.error) {
    // The plan's failure is what the caller needs to see; a failed audit of it is not.
    (void)store_.AppendAudit(ctx, actor, texts.failed_action,
                             MutationFailureAuditSummary(texts.failed_summary, run.error));
    out.error = std::move(run.error);
    return out;
  }
  if (auto audited = store_.AppendAudit(ctx, actor, texts.apply_action, summary); !audited) {
    out.error = audited.error();
  }
  return out;
}

void WAN::ResetWANRuntimeView() {
  // A configuration plan sets each failover member at its base metric and each
  // load-balance group's full route. A member's degraded route stays behind until the
  // next cycle, which removes it or makes it the effective one again.
  {
    std::lock_guard lock(failover_mu_);
    for (auto& [key, state] : wan_->failover) {
      const int64_t effective = state.effective_metric;
      if (effective != 0 && effective != state.candidate.base_metric) {
        const WANMemberCandidate& c = state.candidate.member;
        wan_->failover_leftovers[key] = WANFailoverLeftover{
            .group_id = c.group_id, .route = {c.network_id, c.interface, c.gateway, effective}};
      }
      state.effective_metric = 0;
    }
  }
  std::lock_guard lock(load_balance_mu_);
  std::vector<const WANLoadBalanceMemberState*> states;
  states.reserve(wan_->load_balance.size());
  for (const auto& [key, state] : wan_->load_balance) states.push_back(&state);
  for (auto& [group, route] : WANLoadBalancePrunedRoutes(states)) {
    wan_->load_balance_leftovers[group] = std::move(route);
  }
  for (auto& [key, state] : wan_->load_balance) {
    state.active = true;
    state.effective_weight = 0;
  }
}

}  // namespace corvane::service
