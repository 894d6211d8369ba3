// The plan compiler as the service's areas hold it, apart from the core that owns it, so that
// an area's header names it without including the core's.
#pragma once

#include <expected>
#include <functional>

namespace corvane::config {
struct Config;
}  // namespace corvane::config
namespace corvane::compile {
struct ApplyPlan;
struct TransitionFailure;
}  // namespace corvane::compile

namespace corvane::service {

// The plan compiler as the service calls it: compile::RouterTransitionPlan unless a test
// put another in (core/seams.h), and compile::RouterTransitionPlanOfValidNormal where both
// documents are normal and validated, the transition included.
using TransitionPlanner =
    std::function<std::expected<compile::ApplyPlan, compile::TransitionFailure>(
        const config::Config& current, const config::Config& desired, bool has_current)>;

}  // namespace corvane::service
