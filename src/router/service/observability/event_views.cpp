// Until the report's routing section offers its monitor builder here, the stream has no
// gateway monitors to report: an empty list, as for a router without WAN gateways.
#include "router/service/observability/event_views.h"

#include "network/routes/routes.h"
#include "observability/metrics/routing.h"
#include "router/config/config.h"

namespace corvane::service {

std::vector<metrics::GatewayMetric> EventGatewayMonitors(const std::vector<routes::Route>& /*routes*/,
                                                         const config::Config& /*cfg*/) {
  return {};
}

}  // namespace corvane::service
