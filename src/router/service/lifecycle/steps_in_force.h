// What this process last put on the host for the steps of long-lived services whose change
// drops what they carry: the WireGuard step (tunnels), the VRRP step (a re-election) and
// the flow-export step (every softflowd's flows). A runtime-state apply (the refreshes)
// leaves such a step out when the host already runs exactly it, so that refreshing a feed
// or an alias neither drops tunnels nor moves virtual addresses, and runs none of their
// commands (their managers leave a service on its unchanged file running, but look first).
// Safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "router/compile/plan.h"

namespace corvane::service {

// The WireGuard, VRRP and flow-export actions.
[[nodiscard]] bool IsRestartingAction(std::string_view action);

class RestartingStepsInForce {
 public:
  // After a complete run of `plan`: its restarting steps are what the host now runs (the
  // others stay as they were, as the plan did not touch them).
  void Executed(const compile::ApplyPlan& plan);
  // After a run that stopped: what the host runs is no longer known.
  void Forget();
  // `plan` without each restarting step equal (but for its id) to the one in force, the
  // steps renumbered; the plan itself when none is left out.
  [[nodiscard]] compile::ApplyPlan WithoutUnchanged(compile::ApplyPlan plan) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, compile::ApplyStep, std::less<>> in_force_;  // by action, no id
};

}  // namespace corvane::service
