// The route section of a plan: for static routes, policy routes, failover groups and
// load-balance groups in turn, a remove step for each live entry that the desired
// configuration no longer holds in the same resolved form (by signature, see
// route_resolve.h), then an ensure step for each desired entry, changed or not. Static
// routes always count; policy routes and groups only when enabled. Each pass normalizes its
// own copies, appends to `plan` in place and never fails; without `has_current` it appends
// ensure steps only.
#pragma once

#include "config/config.h"
#include "router/compile/plan.h"

namespace corvane::compile {

// Call in this order, each once, with the same arguments.
void AppendStaticRouteSteps(ApplyPlan& plan, bool has_current, const config::Config& current,
                            const config::Config& desired);
void AppendPolicyRouteSteps(ApplyPlan& plan, bool has_current, const config::Config& current,
                            const config::Config& desired);
void AppendWANFailoverSteps(ApplyPlan& plan, bool has_current, const config::Config& current,
                            const config::Config& desired);
void AppendWANLoadBalanceSteps(ApplyPlan& plan, bool has_current, const config::Config& current,
                               const config::Config& desired);

}  // namespace corvane::compile
