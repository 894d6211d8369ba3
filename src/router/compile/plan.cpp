/*
 * Holds the plan's out-of-line members and its id arithmetic: AddStep and RenumberSteps both take
 * ids from StepID, so an id states the step's place in the list.
 */
#include "router/compile/plan.h"

#include <string_view>
#include <utility>

#include "base/format.h"

namespace corvane::compile {

ApplyStep::ApplyStep(const ApplyStep&) = default;
ApplyStep::ApplyStep(ApplyStep&&) noexcept = default;
ApplyStep& ApplyStep::operator=(const ApplyStep&) = default;
ApplyStep& ApplyStep::operator=(ApplyStep&&) noexcept = default;
ApplyStep::~ApplyStep() = default;
bool ApplyStep::operator==(const ApplyStep&) const = default;

ApplyPlan::ApplyPlan(const ApplyPlan&) = default;
ApplyPlan::ApplyPlan(ApplyPlan&&) noexcept = default;
ApplyPlan& ApplyPlan::operator=(const ApplyPlan&) = default;
ApplyPlan& ApplyPlan::operator=(ApplyPlan&&) noexcept = default;
ApplyPlan::~ApplyPlan() = default;
bool ApplyPlan::operator==(const ApplyPlan&) const = default;

void ApplyPlan::AddStep(ApplyStep step) {
  // Overwrites any id the step already had; the size is read before the append, so the first step
  // gets 1.
  step.id = StepID(steps.size() + 1);
  steps.push_back(std::move(step));
}

std::string StepID(size_t position) {
  std::string digits = base::Sprintf("%d", position);
  // 7 becomes 007; for 1000 the check keeps the unsigned 3 - size from wrapping around.
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return "step-" + digits;
}

void RenumberSteps(ApplyPlan& plan) {
  for (size_t i = 0; i < plan.steps.size(); ++i) plan.steps[i].id = StepID(i + 1);
}

const ActionInfo* FindAction(std::string_view name) {
  // Exact match; the result points into the table, and callers must handle null.
  for (const ActionInfo& info : kActions) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

}  // namespace corvane::compile
