// The network and route passes on configurations that config::Normalize gave already, so
// that one compile normalises each document once. The same steps as the public entries.
#pragma once

#include "config/config.h"
#include "router/compile/plan.h"
#include "router/compile/plan_id.h"

namespace corvane::compile::detail {

// NetworkTransitionPlan of normalized copies; `live` is read only when `has_current`. The
// plan's id and time come from `stamp`.
[[nodiscard]] ApplyPlan NetworkTransitionPlanOfNormalized(
    const config::Config& live, const config::Config& want, bool has_current,
    const PlanStamp& stamp = SystemPlanStamp());

// The four route passes in their order: static, policy, failover, load-balance.
void AppendRouteStepsOfNormalized(ApplyPlan& plan, bool has_current, const config::Config& live,
                                  const config::Config& want);

}  // namespace corvane::compile::detail
