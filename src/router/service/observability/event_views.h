// The gateway monitors as the event collection reads them: the one view of the stream that
// belongs to the routing section of the report. One seam, so that the collection reads the
// monitors as the report builds them.
#pragma once

#include <vector>

namespace corvane::config {
struct Config;
}  // namespace corvane::config
namespace corvane::metrics {
struct GatewayMetric;
}  // namespace corvane::metrics
namespace corvane::routes {
struct Route;
}  // namespace corvane::routes

namespace corvane::service {

// The gateway monitors of the routes and the configuration.
[[nodiscard]] std::vector<metrics::GatewayMetric> EventGatewayMonitors(
    const std::vector<routes::Route>& routes, const config::Config& cfg);

}  // namespace corvane::service
