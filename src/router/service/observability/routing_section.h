// The routing section of the observability report: what the configuration says the routes,
// policy rules and WAN groups should be, compared with what the host's readers observe and
// with the WAN health task's member states; and the gateway monitors that the event stream
// also uses. Pure functions of their arguments, safe from any thread; reading the host is
// the report's.
#pragma once

#include <optional>
#include <vector>

#include "observability/metrics/routing.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config
namespace corvane::routes {
struct Route;
struct Rule;
}  // namespace corvane::routes

namespace corvane::service {

// The section for `cfg` (normalised here), the observed `routes` (empty when the route
// reader failed), the member snapshots of the WAN health task and the observed policy
// `rules`: nullopt when the rule reader failed or had no list, which leaves the rule
// members at zero with policy_rules_status "unknown". Findings come in this order: missing
// policy rules, unexpected policy rules, failover members, load-balance members,
// unexpected default routes.
[[nodiscard]] metrics::RoutingMetrics BuildRoutingMetricsWithRuntime(
    const config::Config& cfg, const std::vector<routes::Route>& routes,
    const std::vector<metrics::FailoverMemberMetric>& failover,
    const std::vector<metrics::LoadBalanceMemberMetric>& load_balance,
    const std::optional<std::vector<routes::Rule>>& rules);
// The same for a configuration normalised already.
[[nodiscard]] metrics::RoutingMetrics BuildRoutingMetricsOfNormal(
    const config::Config& normal, const std::vector<routes::Route>& routes,
    const std::vector<metrics::FailoverMemberMetric>& failover,
    const std::vector<metrics::LoadBalanceMemberMetric>& load_balance,
    const std::optional<std::vector<routes::Rule>>& rules);

// One monitor per WAN gateway of `cfg` (normalised here): plain WAN networks outside the
// enabled groups ("gateway-<network>"), then the enabled failover ("failover-<group>-<network>")
// and load-balance ("load-balance-<group>-<network>") members; a repeat of network,
// interface, gateway and metric is made once. "warning" with "default route is not present"
// when no main-table "0.0.0.0/0" route of `routes` matches it. Empty when there is none.
[[nodiscard]] std::vector<metrics::GatewayMetric> BuildGatewayMonitors(
    const std::vector<routes::Route>& routes, const config::Config& cfg);

}  // namespace corvane::service
