// What the per-network steps and the network transition share: the default-route groups
// of a configuration and the per-network steps of an already normalized one.
#pragma once

#include <string_view>

#include "base/text_hash.h"
#include "config/config.h"
#include "router/compile/plan.h"
#include "router/compile/plan_id.h"

namespace corvane::compile::detail {

// The network ids that are members of an enabled failover or load-balance group, which
// then owns their default route. Built once per pass.
class DefaultRouteGroups {
 public:
  explicit DefaultRouteGroups(const config::Config& config);
  [[nodiscard]] bool Manages(std::string_view network_id) const {
    return members_.contains(network_id);
  }

 private:
  base::TextSet members_;
};

// Whether the network's interface is placed in a VRF.
[[nodiscard]] inline bool HasVRF(const config::NetworkConfig& n) {
  return n.interface.vrf.has_value() && !n.interface.vrf->name.empty();
}

// NetworkPlanForCurrent of a configuration that is normalized already, its id and time
// taken from `stamp`.
[[nodiscard]] ApplyPlan NetworkPlanOfNormalized(const config::Config& config,
                                                const PlanStamp& stamp = SystemPlanStamp());

}  // namespace corvane::compile::detail
