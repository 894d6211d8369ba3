// The gateway monitors and the default-route test.
#include <string>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "config/normalize.h"
#include "network/routes/routes.h"
#include "router/service/detail/common.h"
#include "router/service/observability/detail/routing_lookup.h"
#include "router/service/observability/network_sections.h"
#include "router/service/observability/routing_section.h"
#include "router/service/wan/routing_probe.h"

namespace corvane::service {
namespace {

// Turns configured WAN gateways into monitor records and marks each by whether the observed routes
// hold a matching default route. GatewayMonitorsOfNormalized first gathers the candidate routes,
// then passes plain WAN networks, failover members and load-balance members, in that order, to one
// builder. The builder's key set spans the three passes, so a repeat of the same network,
// interface, gateway and metric keeps the id and probe settings of its first appearance.
// BuildGatewayMonitors differs only in normalising the configuration beforehand.
struct MonitorBuilder {
  const config::Config& cfg;
  std::vector<routes::Route> candidates;
  std::unordered_set<std::string> made;
  std::vector<metrics::GatewayMetric> out;

  void Add(std::string id, const std::string& network_id, const std::string& interface,
           const std::string& gateway, int64_t metric, std::string_view profile,
           const std::vector<std::string>& group_targets) {
    if (interface.empty() || gateway.empty()) return;
    // The metric is part of the key, so one network listed in two groups with different metrics
    // gets two monitors. The key is recorded before the probe settings are resolved, which spares
    // a repeat that work.
    if (!made.insert(detail::RouteKey(network_id, interface, gateway, metric)).second) return;
    const WANProbeSettings probe = ResolveWANProbeSettings(profile, group_targets, gateway, cfg);
    metrics::GatewayMetric m;
    m.id = std::move(id);
    m.network_id = network_id;
    m.interface = interface;
    m.gateway = gateway;
    m.metric = metric;
    m.status = "ok";
    m.probe_profile = probe.probe_profile;
    m.probe_targets = probe.probe_targets;
    m.failure_threshold = probe.failure_threshold;
    m.recovery_threshold = probe.recovery_threshold;
    m.probe_timeout_ms = probe.probe_timeout_ms;
    if (!DefaultRoutePresent(candidates, interface, gateway, metric)) {
      m.status = "warning";
      m.reasons.emplace_back("default route is not present");
    }
    out.push_back(std::move(m));
  }
};

}  // namespace

std::vector<metrics::GatewayMetric> BuildGatewayMonitors(const std::vector<routes::Route>& routes,
                                                         const config::Config& cfg) {
  return detail::GatewayMonitorsOfNormalized(routes, config::Normalize(cfg));
}

std::vector<metrics::GatewayMetric> detail::GatewayMonitorsOfNormalized(
    const std::vector<routes::Route>& routes, const config::Config& cfg) {
  MonitorBuilder b{.cfg = cfg, .candidates = {}, .made = {}, .out = {}};
  for (const routes::Route& r : routes) {
    // Add tests each gateway against this list, so it has to be complete before the first Add call
    // below.
    if (r.destination == "0.0.0.0/0") b.candidates.push_back(r);
  }
  const std::unordered_set<std::string> grouped = detail::GroupedNetworkIDs(cfg);
  for (const config::NetworkConfig& n : cfg.networks) {
    // A network in an enabled group is left to the group passes, which give its monitor the
    // group's metric and probe settings instead of metric 0 and an empty profile.
    if (n.interface.role != "wan" || n.interface.gateway.empty() || grouped.contains(n.id)) continue;
    b.Add("gateway-" + n.id, n.id, n.interface.name, n.interface.gateway, 0, "", {});
  }
  for (const config::WANFailover& group : cfg.routing.failover) {
    if (!group.enabled) continue;
    for (size_t j = 0; j < group.members.size(); ++j) {
      const config::WANFailoverMember& m = group.members[j];
      const config::NetworkConfig* n = detail::FindNetwork(cfg, m.network_id);
      if (n == nullptr) continue;
      const std::string& gateway = m.gateway.empty() ? n->interface.gateway : m.gateway;
      // An unset metric follows the member's position: the first gets one step, the second two. A
      // member skipped for an unknown network still uses up its position, so the later ones do not
      // shift.
      const int64_t metric =
          m.metric != 0 ? m.metric : (static_cast<int64_t>(j) + 1) * detail::kMemberMetricStep;
      b.Add("failover-" + group.id + "-" + m.network_id, m.network_id, n->interface.name, gateway,
            metric, group.probe_profile, group.probe_targets);
    }
  }
  for (const config::WANLoadBalance& group : cfg.routing.load_balance) {
    if (!group.enabled) continue;
    // One metric serves the whole group, unlike failover, where position ranks the members.
    const int64_t metric = group.metric != 0 ? group.metric : detail::kMemberMetricStep;
    for (const config::WANLoadBalanceMember& m : group.members) {
      const config::NetworkConfig* n = detail::FindNetwork(cfg, m.network_id);
      if (n == nullptr) continue;
      const std::string& gateway = m.gateway.empty() ? n->interface.gateway : m.gateway;
      b.Add("load-balance-" + group.id + "-" + m.network_id, m.network_id, n->interface.name,
            gateway, metric, group.probe_profile, group.probe_targets);
    }
  }
  // A member of a local object is not moved implicitly on return; without the move the vector
  // would be copied.
  return std::move(b.out);
}

}  // namespace corvane::service
