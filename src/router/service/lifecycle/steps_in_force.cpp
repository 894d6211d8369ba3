#include "router/service/lifecycle/steps_in_force.h"

#include <utility>
#include <vector>

#include "router/compile/actions.h"

namespace corvane::service {

bool IsRestartingAction(std::string_view action) {
  using compile::Action;
  return action == compile::Info(Action::kWireGuardApply).name ||
         action == compile::Info(Action::kVRRPApply).name ||
         action == compile::Info(Action::kFlowExportApply).name;
}

void RestartingStepsInForce::Executed(const compile::ApplyPlan& plan) {
  std::lock_guard lock(mu_);
  for (const compile::ApplyStep& step : plan.steps) {
    if (!IsRestartingAction(step.action)) continue;
    compile::ApplyStep kept = step;
    kept.id.clear();
    in_force_.insert_or_assign(step.action, std::move(kept));
  }
}

void RestartingStepsInForce::Forget() {
  std::lock_guard lock(mu_);
  in_force_.clear();
}

compile::ApplyPlan RestartingStepsInForce::WithoutUnchanged(compile::ApplyPlan plan) const {
  std::lock_guard lock(mu_);
  std::vector<compile::ApplyStep> kept;
  kept.reserve(plan.steps.size());
  bool left_out = false;
  for (compile::ApplyStep& step : plan.steps) {
    if (IsRestartingAction(step.action)) {
      auto in_force = in_force_.find(step.action);
      if (in_force != in_force_.end()) {
        std::string id = std::exchange(step.id, {});
        const bool same = step == in_force->second;
        step.id = std::move(id);
        if (same) {
          left_out = true;
          continue;
        }
      }
    }
    kept.push_back(std::move(step));
  }
  plan.steps = std::move(kept);
  if (left_out) compile::RenumberSteps(plan);
  return plan;
}

}  // namespace corvane::service
