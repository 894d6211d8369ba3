// The entry points of the plan compiler: from the configuration live on the host and
// the wanted one, the whole ordered plan (interface steps, route steps, one step per host
// service, the firewall last but for intrusion detection). Calls the validation and every
// driver's renderer, each document normalised once (or not at all when the caller has
// done both); touches neither the host nor any store.
// As designed, every apply restarts what its plan's WireGuard, VRRP and flow-export steps
// run, changed or not: each WireGuard interface goes down and up, keepalived restarts (a
// VRRP re-election) and so does every softflowd.
#pragma once

#include <expected>

#include "base/error.h"
#include "config/config.h"
#include "router/compile/plan.h"

namespace corvane::compile {

// A compile that failed. `partial_plan` is empty when a validation failed; after a renderer
// failure it holds what was built before (interface and route steps, id, time, the network
// summary and the risk level), which a review shows beside the error.
struct TransitionFailure {
  base::Error error;
  ApplyPlan partial_plan;
};

// The plan from `current` (read only when `has_current`) to `desired`. Errors:
//   "invalid router config: %s"             the desired errors joined with "; "
//   "invalid router config transition: %s"  the transition errors joined the same way
//   "render unbound config: %w", ... "render nftables ruleset: %w"  a renderer's error
// Every compile emits every per-network ensure step and, with a live configuration, a
// WireGuard step. Pure and stateless: any number of compiles may run at once.
[[nodiscard]] std::expected<ApplyPlan, TransitionFailure> RouterTransitionPlan(
    const config::Config& current, const config::Config& desired, bool has_current);

// RouterTransitionPlan of documents that config::Normalize gave already (`current` read only
// when `has_current`), where `desired` and the transition have passed the validation: the
// same plan, or the same renderer error, without the normalised copies and the second
// validation. Documents that would fail it give no validation error here: only callers that
// validated both may use it.
[[nodiscard]] std::expected<ApplyPlan, TransitionFailure> RouterTransitionPlanOfValidNormal(
    const config::Config& current, const config::Config& desired, bool has_current);

}  // namespace corvane::compile
