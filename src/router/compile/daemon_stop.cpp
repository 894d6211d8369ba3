/*
 * Derives a stop plan from a given plan: walks its steps backwards, keeps those that run daemons,
 * and adds a copy of each with its payload switched off. The source plan is not changed.
 */
#include "router/compile/daemon_stop.h"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

namespace corvane::compile {
namespace {

constexpr std::array kDaemonActions = {
    Action::kUnboundApply, Action::kIPv6PDApply,     Action::kNTPApply,
    Action::kDNSMasqApply, Action::kMDNSApply,       Action::kNAT64Apply,
    Action::kVRRPApply,    Action::kFlowExportApply, Action::kIntrusionApply};

bool IsDaemonStep(const ApplyStep& step) {
  // Steps carry their action as text, so the comparison is by table name.
  return std::ranges::any_of(kDaemonActions,
                             [&](Action action) { return Info(action).name == step.action; });
}

}  // namespace

ApplyPlan DaemonStopPlan(const ApplyPlan& plan) {
  ApplyPlan out;
  out.id = plan.id;
  out.created_at = plan.created_at;
  out.summary = plan.summary;
  out.risk_level = plan.risk_level;
  for (auto it = plan.steps.rbegin(); it != plan.steps.rend(); ++it) {
    if (!IsDaemonStep(*it)) continue;
    ApplyStep step = *it;
    // The rest of the payload stays: paths and names say which daemon it is.
    std::visit(
        [](auto& payload) {
          // Decided at compile time for each payload type; one without an `enabled` member passes
          // through unchanged.
          if constexpr (requires { payload.enabled = false; }) payload.enabled = false;
        },
        step.payload);
    step.description = "stop what the failed change started for " + step.action;
    // Added in reverse, so what the plan started last is stopped first.
    out.AddStep(std::move(step));
  }
  return out;
}

}  // namespace corvane::compile
