// The interface part of every compiled plan: the per-network steps of the desired
// configuration and, when a configuration is live, the stops of client processes it no
// longer wants (in front of everything) and the removal of the addresses, default routes,
// VRF assignments and managed devices only the live one had (after everything). Pure;
// nothing fails.
#pragma once

#include "config/config.h"
#include "router/compile/plan.h"

namespace corvane::compile {

// Compares by interface name, VRF device name, "name|address" and "name|gateway", never by
// network id. Both configurations are normalized first; `current` is read only when
// `has_current`. Step ids are consecutive from step-001 through the whole plan.
[[nodiscard]] ApplyPlan NetworkTransitionPlan(const config::Config& current,
                                              const config::Config& desired, bool has_current);

}  // namespace corvane::compile
