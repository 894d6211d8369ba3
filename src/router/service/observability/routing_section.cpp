// The routing section: static and policy routes, default-route expectations and the WAN
// groups' runtime state.
#include "router/service/observability/routing_section.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "config/normalize.h"
#include "network/routes/routes.h"
#include "router/service/detail/common.h"
#include "router/service/observability/detail/policy_rules.h"
#include "router/service/observability/detail/routing_lookup.h"
#include "router/service/wan/observability_routing.h"
#include "router/service/wan/routing_probe.h"

namespace corvane::service {
namespace {

// Assembles the routing section by deriving the expected routes from the configuration and
// matching them against the observed ones through shared route keys. BuildRoutingMetricsOfNormal
// drives the work: its helpers fill one RoutingMetrics object in turn, adding to its counters and
// to a common list of findings. Order matters, because the configured totals must be set before
// the missing routes are worked out, and the enabled groups counted before the runtime status is
// judged. BuildRoutingMetricsWithRuntime normalises the configuration and then takes the same
// path.
struct ExpectedDefaults {
  std::unordered_set<std::string> keys;        // exactly these routes
  std::unordered_set<std::string> interfaces;  // any default route on these
};

// A member's default route: on its network's interface, via its own gateway or else the
// network's, with `metric`; nothing without a network, interface or gateway.
void ExpectMember(const config::Config& cfg, const std::string& network_id,
                  const std::string& member_gateway, int64_t metric, ExpectedDefaults& out) {
  const config::NetworkConfig* n = detail::FindNetwork(cfg, network_id);
  if (n == nullptr || n->interface.name.empty()) return;
  // The member's own gateway wins over the one on the network's interface.
  const std::string& gateway = member_gateway.empty() ? n->interface.gateway : member_gateway;
  if (gateway.empty()) return;
  out.keys.insert(detail::RouteKey("0.0.0.0/0", n->interface.name, gateway, metric));
}

// Collects what CheckDefaultRoutes accepts. Ungrouped WAN links come first, by mode, then the
// members of enabled groups with their metrics; a grouped network is skipped in the first loop, so
// its plain metric 0 route is not expected on its own account.
ExpectedDefaults ExpectedMainDefaultRoutes(const config::Config& cfg) {
  ExpectedDefaults out;
  const std::unordered_set<std::string> grouped = detail::GroupedNetworkIDs(cfg);
  for (const config::NetworkConfig& n : cfg.networks) {
    const config::InterfaceConfig& link = n.interface;
    if (link.role != "wan" || link.name.empty() || grouped.contains(n.id)) continue;
    // A static link has a configured gateway to match exactly. With dhcp or pppoe the gateway is
    // learnt at run time, so the interface alone is accepted, whatever the gateway and metric.
    if (link.mode == "static" && !link.gateway.empty()) {
      out.keys.insert(detail::RouteKey("0.0.0.0/0", link.name, link.gateway, 0));
    } else if (link.mode == "dhcp" || link.mode == "pppoe") {
      out.interfaces.insert(link.name);
    }
  }
  for (const config::WANFailover& group : cfg.routing.failover) {
    if (!group.enabled) continue;
    for (size_t j = 0; j < group.members.size(); ++j) {
      const config::WANFailoverMember& m = group.members[j];
      // Must give the same value as the failover metric in GatewayMonitorsOfNormalized, or the
      // monitors and the default-route check would disagree about the same member. An explicit
      // metric wins; otherwise the third member, with j = 2, gets three steps.
      const int64_t metric =
          m.metric != 0 ? m.metric : (static_cast<int64_t>(j) + 1) * detail::kMemberMetricStep;
      ExpectMember(cfg, m.network_id, m.gateway, metric, out);
    }
  }
  for (const config::WANLoadBalance& group : cfg.routing.load_balance) {
    if (!group.enabled) continue;
    const int64_t metric = group.metric != 0 ? group.metric : detail::kMemberMetricStep;
    for (const config::WANLoadBalanceMember& m : group.members) {
      ExpectMember(cfg, m.network_id, m.gateway, metric, out);
    }
  }
  return out;
}

// Looks for a default route in the policy route's table on the right interface. The metric is not
// compared, and the gateway only when one is known.
bool PolicyRouteObserved(const std::vector<routes::Route>& routes, const config::Config& cfg,
                         const config::PolicyRoute& pr) {
  // Table 0 means that no table is set, so such a route counts as not observed.
  if (pr.table == 0) return false;
  const std::string interface = detail::InterfaceOfNetworkOrSelf(cfg, pr.interface);
  std::string gateway = pr.gateway;
  if (gateway.empty()) {
    for (const config::NetworkConfig& n : cfg.networks) {
      // The policy route may name either a network id or an interface, so both are tried; the
      // first match supplies the gateway, even an empty one.
      if (n.id == pr.interface || n.interface.name == pr.interface) {
        gateway = n.interface.gateway;
        break;
      }
    }
  }
  for (const routes::Route& r : routes) {
    if (!detail::IsDefaultDestination(r.destination) || !RouteInTable(pr.table, r)) continue;
    if (r.interface != interface) continue;
    // With no gateway in the policy route or its network, any gateway on the interface is
    // accepted.
    if (!gateway.empty() && r.gateway != gateway) continue;
    return true;
  }
  return false;
}

void AppendWord(std::string& out, std::string_view word) {
  if (!out.empty()) out += ' ';
  out += word;
}

// An empty value drops its key as well, so a summary has no dangling "via" or "dev".
void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  AppendWord(out, key);
  AppendWord(out, value);
}

// Zero is treated as unset and left out; use AppendPair with a converted number where a zero has
// to be shown.
void AppendNumber(std::string& out, std::string_view key, int64_t value) {
  if (value != 0) AppendPair(out, key, std::to_string(value));
}

std::string RouteSummary(const routes::Route& r) {
  std::string out = r.destination;
  AppendPair(out, "via", r.gateway);
  AppendPair(out, "dev", r.interface);
  // Goes round AppendNumber on purpose of output: a metric of 0 is printed as "metric 0", since it
  // is part of what identifies the route.
  AppendPair(out, "metric", std::to_string(r.metric));
  AppendPair(out, "table", routes::NormalizeTableText(r.table));
  return out;
}

std::string RuntimeRouteSummary(const metrics::FailoverMemberMetric& m) {
  std::string out = "default";
  AppendPair(out, "via", m.gateway);
  AppendPair(out, "dev", m.interface);
  AppendNumber(out, "base_metric", m.base_metric);
  AppendNumber(out, "effective_metric", m.effective_metric);
  return out;
}

// An inactive member with effective weight 0 reads "active false" and has no effective_weight,
// because AppendNumber omits zero while the active pair is always written.
std::string RuntimeRouteSummary(const metrics::LoadBalanceMemberMetric& m) {
  std::string out = "default";
  AppendPair(out, "via", m.gateway);
  AppendPair(out, "dev", m.interface);
  AppendNumber(out, "metric", m.metric);
  AppendNumber(out, "base_weight", m.base_weight);
  AppendPair(out, "active", m.active ? "true" : "false");
  AppendNumber(out, "effective_weight", m.effective_weight);
  return out;
}

bool DownOrDegraded(const std::string& status) { return status == "down" || status == "degraded"; }

// The worst member decides: one "down" or "degraded" gives "degraded" at once, then "unknown" or
// "warning" gives "warning", then "ok". So "ok" with "unknown" yields "warning", and "ok" with
// "down" yields "degraded". Without members, the number of enabled groups tells "disabled" from
// "unknown". A status outside these words has no effect beside an "ok", and alone gives "unknown".
template <typename Member>
std::string RuntimeStatus(const std::vector<Member>& members, int64_t enabled_groups) {
  if (members.empty()) return enabled_groups == 0 ? "disabled" : "unknown";
  bool warning = false;
  bool ok = false;
  for (const Member& m : members) {
    if (DownOrDegraded(m.status)) return "degraded";
    warning = warning || m.status == "unknown" || m.status == "warning";
    ok = ok || m.status == "ok";
  }
  if (warning) return "warning";
  return ok ? "ok" : "unknown";
}

// Reports every member whose status is not "ok". The member type picks the RuntimeRouteSummary
// overload; both overloads must stay declared above this template, since argument-dependent lookup
// searches the metrics namespace of the member types and not this one.
template <typename Member>
void AppendRuntimeFindings(const std::vector<Member>& members, std::string_view id_prefix,
                           std::string_view what, std::vector<metrics::RoutingFinding>& out) {
  for (const Member& m : members) {
    if (m.status == "ok") continue;
    out.push_back({.id = std::string(id_prefix) + FailoverEventIDPart(m.group_id + "-" + m.network_id),
                   .severity = DownOrDegraded(m.status) ? "error" : "warning",
                   .summary = "active WAN " + std::string(what) + " member " + m.group_id + "/" +
                              m.network_id + " is " + m.status,
                   .route = RuntimeRouteSummary(m),
                   .rule = ""});
  }
}

// Reads static_routes_configured, which the caller must have set already; the enabled policy
// routes are counted here. Disabled policy routes enter neither the enabled nor the missing count.
void CountStaticAndPolicyRoutes(const config::Config& cfg, const std::vector<routes::Route>& routes,
                                metrics::RoutingMetrics& out) {
  // Keys of the main-table routes, built once so that each static route costs a lookup instead of
  // a scan. Destination, interface, gateway and metric all have to agree.
  std::unordered_set<std::string> main_keys;
  main_keys.reserve(routes.size());
  for (const routes::Route& r : routes) {
    if (RouteInMainTable(r)) {
      main_keys.insert(detail::RouteKey(r.destination, r.interface, r.gateway, r.metric));
    }
  }
  // A static route carries no table: only the main table counts.
  for (const config::StaticRoute& sr : cfg.routing.static_routes) {
    const std::string interface = detail::InterfaceOfNetworkOrSelf(cfg, sr.interface);
    if (main_keys.contains(detail::RouteKey(sr.destination, interface, sr.gateway, sr.metric))) {
      ++out.static_routes_observed;
    }
  }
  for (const config::PolicyRoute& pr : cfg.routing.policy_routes) {
    if (!pr.enabled) continue;
    ++out.policy_routes_enabled;
    if (PolicyRouteObserved(routes, cfg, pr)) ++out.policy_routes_observed;
  }
  // With 5 configured and 3 observed, 2 are missing. The lower bound keeps the result from going
  // negative if the configured total was not filled in first.
  out.static_routes_missing =
      std::max<int64_t>(out.static_routes_configured - out.static_routes_observed, 0);
  out.policy_routes_missing =
      std::max<int64_t>(out.policy_routes_enabled - out.policy_routes_observed, 0);
}

// Members are counted as listed in the enabled groups, including any whose network id is not
// found, so the total can exceed the number of expected routes.
void CountGroups(const config::Config& cfg, metrics::RoutingMetrics& out) {
  for (const config::WANFailover& group : cfg.routing.failover) {
    if (!group.enabled) continue;
    ++out.failover_groups_enabled;
    out.failover_members += static_cast<int64_t>(group.members.size());
  }
  for (const config::WANLoadBalance& group : cfg.routing.load_balance) {
    if (!group.enabled) continue;
    ++out.load_balance_groups_enabled;
    out.load_balance_members += static_cast<int64_t>(group.members.size());
  }
}

// Works in one direction only: it reports observed default routes that nobody expects. An expected
// route that is absent adds no finding here; the gateway monitors carry that as a warning.
void CheckDefaultRoutes(const config::Config& cfg, const std::vector<routes::Route>& routes,
                        metrics::RoutingMetrics& out) {
  const ExpectedDefaults expected = ExpectedMainDefaultRoutes(cfg);
  for (const routes::Route& r : routes) {
    if (!detail::IsDefaultDestination(r.destination) || !RouteInMainTable(r)) continue;
    ++out.default_routes_observed;
    // Either an exact key or an accepted interface is enough. A static link's route with another
    // metric fails both tests and is reported, while a dhcp link's route passes with any metric.
    if (expected.keys.contains(detail::RouteKey(r.destination, r.interface, r.gateway, r.metric)) ||
        expected.interfaces.contains(r.interface)) {
      continue;
    }
    ++out.unexpected_default_routes;
    out.findings.push_back(
        {.id = "unexpected-default-route-" + std::to_string(out.unexpected_default_routes),
         .severity = "warning",
         .summary = "unexpected main-table default route is present",
         .route = RouteSummary(r),
         .rule = ""});
  }
}

}  // namespace

metrics::RoutingMetrics BuildRoutingMetricsWithRuntime(
    const config::Config& raw, const std::vector<routes::Route>& routes,
    const std::vector<metrics::FailoverMemberMetric>& failover,
    const std::vector<metrics::LoadBalanceMemberMetric>& load_balance,
    const std::optional<std::vector<routes::Rule>>& rules) {
  return BuildRoutingMetricsOfNormal(config::Normalize(raw), routes, failover, load_balance, rules);
}

metrics::RoutingMetrics BuildRoutingMetricsOfNormal(
    const config::Config& cfg, const std::vector<routes::Route>& routes,
    const std::vector<metrics::FailoverMemberMetric>& failover,
    const std::vector<metrics::LoadBalanceMemberMetric>& load_balance,
    const std::optional<std::vector<routes::Rule>>& rules) {
  metrics::RoutingMetrics out;
  // Takes the normalised configuration directly; BuildGatewayMonitors would normalise it a second
  // time.
  out.gateway_monitors = detail::GatewayMonitorsOfNormalized(routes, cfg);
  out.static_routes_configured = static_cast<int64_t>(cfg.routing.static_routes.size());
  out.policy_routes_configured = static_cast<int64_t>(cfg.routing.policy_routes.size());
  out.failover_groups_configured = static_cast<int64_t>(cfg.routing.failover.size());
  out.load_balance_groups_configured = static_cast<int64_t>(cfg.routing.load_balance.size());
  CountStaticAndPolicyRoutes(cfg, routes, out);
  // An empty list is not the same as no list: with an empty one, each enabled policy route is
  // reported as missing its rule, while without one nothing is compared.
  if (rules) {
    detail::ApplyPolicyRuleMetrics(*rules, out, cfg);
  } else {
    out.policy_rules_status = "unknown";
  }
  // Has to run before the two RuntimeStatus calls, which use the enabled counts to tell "disabled"
  // from "unknown".
  CountGroups(cfg, out);
  out.failover_runtime = failover;
  out.load_balance_runtime = load_balance;
  out.failover_status = RuntimeStatus(failover, out.failover_groups_enabled);
  out.load_balance_status = RuntimeStatus(load_balance, out.load_balance_groups_enabled);
  // Findings are appended in call order, and the policy rule findings are already in the list.
  // Moving these calls or the default-route check would change the order promised in the header.
  AppendRuntimeFindings(failover, "failover-runtime-", "failover", out.findings);
  AppendRuntimeFindings(load_balance, "load-balance-runtime-", "load-balance", out.findings);
  CheckDefaultRoutes(cfg, routes, out);
  return out;
}

}  // namespace corvane::service
