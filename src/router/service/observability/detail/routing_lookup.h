// What the routing section's files share: network look-ups, the set of networks that WAN
// groups own, and the route key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace corvane::config {
struct Config;
struct NetworkConfig;
}  // namespace corvane::config
namespace corvane::routes {
struct Route;
}  // namespace corvane::routes
namespace corvane::metrics {
struct GatewayMetric;
}  // namespace corvane::metrics

namespace corvane::service::detail {

// The first network whose id is `id`; null when none.
[[nodiscard]] const config::NetworkConfig* FindNetwork(const config::Config& cfg,
                                                       std::string_view id);

// The interface name of the first network whose id is `text` and whose interface has a name;
// `text` itself when there is none (a route may name a network instead of an interface).
[[nodiscard]] std::string InterfaceOfNetworkOrSelf(const config::Config& cfg,
                                                   std::string_view text);

// The network ids of the members of every enabled failover and load-balance group.
[[nodiscard]] std::unordered_set<std::string> GroupedNetworkIDs(const config::Config& cfg);

// "<destination>|<interface>|<gateway>|<metric>", texts as they stand.
[[nodiscard]] std::string RouteKey(std::string_view destination, std::string_view interface,
                                   std::string_view gateway, int64_t metric);

// "0.0.0.0/0" or "default".
[[nodiscard]] bool IsDefaultDestination(std::string_view destination);

// BuildGatewayMonitors of a configuration that is normalised already.
[[nodiscard]] std::vector<metrics::GatewayMetric> GatewayMonitorsOfNormalized(
    const std::vector<routes::Route>& routes, const config::Config& cfg);

}  // namespace corvane::service::detail
