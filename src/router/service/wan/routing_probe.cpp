/*
 * Resolves the probe settings of a WAN member, tells which routing table a kernel route lies in,
 * and plans the restart of DHCP clients whose interface has lost its default route. For the
 * recovery, a route list and the configuration go into WANDHCPRecoveryCandidates; its result feeds
 * both WANDHCPRecoveryPlan and WANDHCPRecoveryAuditSummary, so passing the same list keeps steps
 * and audit text in agreement. Both table tests rest on TableName, which gives the numeric and the
 * named spelling of a table one form. Nothing is kept between calls, and the plan is returned, not
 * run.
 */
#include "router/service/wan/routing_probe.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>

#include "base/format.h"
#include "base/text.h"
#include "config/config.h"
#include "network/routes/routes.h"
#include "router/compile/network_payloads.h"
#include "router/compile/plan.h"
#include "router/service/audit/summaries.h"

namespace corvane::service {

WANProbeSettings ResolveWANProbeSettings(std::string_view profile_id,
                                         const std::vector<std::string>& group_targets,
                                         std::string_view gateway, const config::Config& cfg) {
  WANProbeSettings s;
  s.probe_profile = std::string(profile_id);
  // The first matching profile wins and later duplicates are ignored. Without a match the struct's
  // defaults stand, and `probe_profile` still names the id that was asked for.
  for (const config::RoutingProbeProfile& profile : cfg.routing.probe_profiles) {
    if (profile.id != profile_id) continue;
    s.failure_threshold = profile.failure_threshold;
    s.recovery_threshold = profile.recovery_threshold;
    s.probe_timeout_ms = profile.timeout_ms;
    s.probe_targets = profile.targets;
    break;
  }
  if (!group_targets.empty()) s.probe_targets = group_targets;
  // The gateway is a last resort, never an addition to existing targets. Without one the list
  // stays empty, so callers must be ready for a member with no targets.
  if (s.probe_targets.empty() && !gateway.empty()) s.probe_targets = {std::string(gateway)};
  // Runs after the profile's values were copied, so a profile with 0 or a negative number falls
  // back just like a missing profile.
  if (s.failure_threshold <= 0) s.failure_threshold = kDefaultWANProbeThreshold;
  if (s.recovery_threshold <= 0) s.recovery_threshold = kDefaultWANProbeThreshold;
  if (s.probe_timeout_ms <= 0) s.probe_timeout_ms = kDefaultWANProbeTimeoutMS;
  // Derived only after the default was applied; set earlier, it would hold 0 ms for a profile
  // whose timeout is 0 and disagree with `probe_timeout_ms`.
  s.probe_timeout = std::chrono::milliseconds(s.probe_timeout_ms);
  return s;
}

std::string WANProbePingWaitSeconds(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) {
    timeout = std::chrono::milliseconds(kDefaultWANProbeTimeoutMS);
  }
  const int64_t second = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
  // Integer division that rounds up: 1500 ms gives (1,500,000,000 + 999,999,999) / 1,000,000,000 =
  // 2, while exactly 4000 ms stays 4.
  const int64_t seconds = (timeout.count() + second - 1) / second;
  return std::to_string(std::max<int64_t>(seconds, 1));
}

namespace {

// Reduces the kernel's reserved numbers to their names so that "254", "main" and an empty table
// compare equal. The match is case-sensitive: "MAIN" stays a table of its own.
std::string TableName(const routes::Route& route) {
  const std::string_view table = base::TrimSpace(route.table);
  if (table.empty() || table == "254") return "main";
  if (table == "253") return "default";
  if (table == "255") return "local";
  return std::string(table);
}

}  // namespace

bool RouteInMainTable(const routes::Route& route) { return TableName(route) == "main"; }

// Compares with the name, not the number, so 253, 254 and 255 never match: a route in "255" reads
// as "local", which differs from "255". Ask for the main table through RouteInMainTable.
bool RouteInTable(int64_t table, const routes::Route& route) {
  return TableName(route) == std::to_string(table);
}

bool MainDefaultRouteForInterfacePresent(const std::vector<routes::Route>& routes,
                                         std::string_view interface) {
  return std::ranges::any_of(routes, [&](const routes::Route& r) {
    return (r.destination == "0.0.0.0/0" || r.destination == "default") && RouteInMainTable(r) &&
           r.interface == interface;
  });
}

std::vector<WANDHCPRecoveryCandidate> WANDHCPRecoveryCandidates(
    const std::vector<routes::Route>& routes, const config::Config& cfg) {
  // Members of enabled groups carry routes with metrics of their own; their checks see to them.
  std::set<std::string, std::less<>> grouped;
  // One set serves both kinds of group, so membership in either enabled group is enough to exclude
  // a network. Members of a disabled group remain candidates.
  for (const config::WANFailover& group : cfg.routing.failover) {
    if (!group.enabled) continue;
    for (const config::WANFailoverMember& m : group.members) grouped.insert(m.network_id);
  }
  for (const config::WANLoadBalance& group : cfg.routing.load_balance) {
    if (!group.enabled) continue;
    for (const config::WANLoadBalanceMember& m : group.members) grouped.insert(m.network_id);
  }
  std::vector<WANDHCPRecoveryCandidate> out;
  for (const config::NetworkConfig& n : cfg.networks) {
    const config::InterfaceConfig& link = n.interface;
    // Exact, case-sensitive comparisons, which is why the configuration must be normalised first.
    // The name must not be empty because the route lookup and the step ids are built on it.
    if (link.role != "wan" || link.mode != "dhcp" || link.name.empty()) continue;
    if (grouped.contains(n.id)) continue;
    if (MainDefaultRouteForInterfacePresent(routes, link.name)) continue;
    out.push_back({.network_id = n.id, .interface = link.name});
  }
  // Makes the order of plan steps and audit text independent of the order of networks in the
  // configuration.
  std::ranges::sort(out, [](const WANDHCPRecoveryCandidate& a, const WANDHCPRecoveryCandidate& b) {
    return std::tie(a.interface, a.network_id) < std::tie(b.interface, b.network_id);
  });
  return out;
}

compile::ApplyPlan WANDHCPRecoveryPlan(const std::vector<WANDHCPRecoveryCandidate>& candidates,
                                       base::Time at) {
  compile::ApplyPlan plan;
  plan.id = base::Sprintf("network-wan-dhcp-recovery-%d", at.UnixNanos());
  plan.created_at = at;
  plan.summary = "restart DHCP clients for WAN interfaces missing main default routes";
  plan.risk_level = "medium";
  plan.requires_ack = false;
  using compile::Action;
  for (const WANDHCPRecoveryCandidate& c : candidates) {
    const compile::DHCPClientPayload payload{.network_id = c.network_id, .interface = c.interface};
    compile::ApplyStep stop = compile::MakeStep<Action::kDHCPClientStop>(
        "stop managed DHCP client on WAN interface " + c.interface, payload);
    stop.id = "wan-dhcp-stop-" + c.interface;
    compile::ApplyStep ensure = compile::MakeStep<Action::kDHCPClientEnsure>(
        "restart DHCP client on WAN interface " + c.interface, payload);
    ensure.id = "wan-dhcp-ensure-" + c.interface;
    // Each stop is directly followed by its own ensure: for eth2 and eth3 the steps are stop eth2,
    // ensure eth2, stop eth3, ensure eth3. No candidates give a plan without steps.
    plan.steps.push_back(std::move(stop));
    plan.steps.push_back(std::move(ensure));
  }
  return plan;
}

std::string WANDHCPRecoveryAuditSummary(const std::vector<WANDHCPRecoveryCandidate>& candidates) {
  std::string items;
  for (const WANDHCPRecoveryCandidate& c : candidates) {
    if (!items.empty()) items += ", ";
    items += c.network_id + "/" + c.interface;
  }
  return NormalizeMutationReason("restarted WAN DHCP clients missing default routes: " + items);
}

}  // namespace corvane::service
