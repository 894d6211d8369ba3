// The pure steps of the WAN load-balance check: candidates, activity, plans and audit texts.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "config/config.h"
#include "router/compile/plan.h"
#include "router/service/audit/summaries.h"
#include "router/service/wan/group_members.h"
#include "router/service/wan/load_balance.h"

namespace corvane::service {

// Turns configuration and member health into route payloads, plans and audit texts without
// touching shared state or locks. Candidates from the configuration come back, with health and
// previous activity added, to WANLoadBalanceGroupDecision, whose result feeds both the runtime
// plan and its summary. A second path rebuilds pruned routes from remembered states for the
// cleanup plan and its summary. Both paths list next hops by member index with their base weights,
// so a removal describes the route as it was installed.
std::vector<WANLoadBalanceCandidate> ActiveWANLoadBalanceCandidates(const config::Config& cfg) {
  const WANNetworkLookup networks(cfg);
  std::vector<WANLoadBalanceCandidate> out;
  for (const config::WANLoadBalance& group : cfg.routing.load_balance) {
    if (!group.enabled) continue;
    const int64_t metric = group.metric != 0 ? group.metric : 100;
    for (size_t i = 0; i < group.members.size(); ++i) {
      const config::WANLoadBalanceMember& m = group.members[i];
      std::optional<WANMemberCandidate> member = networks.Candidate(
          cfg, group.id, group.probe_profile, group.probe_targets, m.network_id, m.gateway, i);
      // A skipped member still uses up its index: if the second of three has no usable network,
      // the others keep indexes 0 and 2.
      if (!member) continue;
      out.push_back({.member = std::move(*member),
                     .metric = metric,
                     .base_weight = m.weight != 0 ? m.weight : 1});
    }
  }
  return out;
}

WANLoadBalanceDecision WANLoadBalanceGroupDecision(
    std::string group_id, std::vector<WANLoadBalanceDecisionMember> members) {
  size_t degraded = 0;
  for (const WANLoadBalanceDecisionMember& m : members) {
    if (m.health.degraded) ++degraded;
  }
  // Take A with weight 3 and B with weight 1, both active. When B degrades, 1 of 2 is degraded, so
  // B is pruned with weight 0 and A stays at 3. When A degrades too, 2 of 2 is no longer partly,
  // and both are wanted again, since pruning all would leave no next hop.
  const bool partly = degraded > 0 && degraded < members.size();
  WANLoadBalanceDecision d;
  d.group_id = std::move(group_id);
  // Guards front() on an empty group, which then yields metric 0 and empty payloads.
  d.metric = members.empty() ? 0 : members.front().candidate.metric;
  d.previous.id = d.group_id;
  d.previous.metric = d.metric;
  d.desired.id = d.group_id;
  d.desired.metric = d.metric;
  for (WANLoadBalanceDecisionMember& m : members) {
    m.desired_active = !(partly && m.health.degraded);
    m.active_changed = m.desired_active != m.previous_active;
    m.effective_weight = m.desired_active ? m.candidate.base_weight : 0;
    const WANMemberCandidate& c = m.candidate.member;
    // Carries the base weight even for a member being pruned, because `previous` must list it as a
    // working next hop; the zero goes only into effective_weight.
    const compile::WANLoadBalanceMemberPayload hop{c.network_id, c.interface, c.gateway,
                                                   m.candidate.base_weight};
    if (m.previous_active) d.previous.members.push_back(hop);
    if (m.desired_active) d.desired.members.push_back(hop);
    d.state_changed = d.state_changed || m.state_changed;
    d.nexthops_changed = d.nexthops_changed || m.active_changed;
  }
  // Moved last, as the loop above still reads and fills the members.
  d.members = std::move(members);
  return d;
}

compile::ApplyPlan WANLoadBalanceRuntimePlan(const std::vector<WANLoadBalanceDecision>& decisions,
                                             base::Time at) {
  compile::ApplyPlan plan =
      WANRuntimePlanFrame("routing-load-balance-runtime",
                          "adjust active WAN load-balance nexthops from probe health", at);
  for (const WANLoadBalanceDecision& d : decisions) {
    // A group whose health flipped without moving a next hop gets no step, so the plan can end up
    // empty.
    if (!d.nexthops_changed) continue;
    // The step carries the full list of wanted next hops, not the difference from the previous
    // one.
    compile::ApplyStep ensure = compile::MakeStep<compile::Action::kLoadBalanceEnsure>(
        "ensure active WAN load-balance nexthops for " + d.group_id, d.desired);
    ensure.id = "runtime-load-balance-ensure-" + d.group_id;
    plan.steps.push_back(std::move(ensure));
  }
  return plan;
}

std::string WANLoadBalanceAuditSummary(const std::vector<WANLoadBalanceDecision>& decisions) {
  std::vector<std::string> items;
  bool nexthops = false;
  for (const WANLoadBalanceDecision& d : decisions) {
    if (!d.state_changed && !d.nexthops_changed) continue;
    // One group with changed next hops sets the heading for the whole text, even if other groups
    // listed only had a health flip.
    nexthops = nexthops || d.nexthops_changed;
    for (const WANLoadBalanceDecisionMember& m : d.members) {
      // Activity can change without a flip: when the last healthy member degrades, those pruned
      // earlier return and are listed too.
      if (!m.state_changed && !m.active_changed) continue;
      const std::string_view status =
          m.health.status.empty() ? kWANStatusUnknown : std::string_view(m.health.status);
      items.push_back(base::Sprintf("%s/%s %s %s weight %d", d.group_id,
                                    m.candidate.member.network_id, status,
                                    m.desired_active ? "active" : "pruned", m.effective_weight));
    }
  }
  if (items.empty()) return "active WAN load-balance checked; no nexthop changes required";
  const std::string_view head = nexthops ? "active WAN load-balance adjusted nexthops: "
                                         : "active WAN load-balance state changed: ";
  return NormalizeMutationReason(std::string(head) + JoinTexts(items, ", "));
}

std::map<std::string, compile::WANLoadBalancePayload> WANLoadBalancePrunedRoutes(
    const std::vector<const WANLoadBalanceMemberState*>& states) {
  struct Group {
    std::vector<const WANLoadBalanceMemberState*> active;
    bool pruned = false;
  };
  std::map<std::string, Group> groups;
  for (const WANLoadBalanceMemberState* s : states) {
    Group& g = groups[s->candidate.member.group_id];
    if (s->active) {
      g.active.push_back(s);
    } else {
      g.pruned = true;
    }
  }
  std::map<std::string, compile::WANLoadBalancePayload> out;
  for (auto& [group, g] : groups) {
    // A group with no pruned member still has its full route and is left out. One with no active
    // member has no next hop to name, and front() below needs at least one. With members 0 and 2
    // active and 1 pruned, the route lists 0 and 2.
    if (!g.pruned || g.active.empty()) continue;
    // In member order, as the runtime plan installed the route: a removal names it so.
    std::ranges::stable_sort(g.active, {}, [](const WANLoadBalanceMemberState* s) {
      return s->candidate.member.member_index;
    });
    compile::WANLoadBalancePayload& route = out[group];
    route.id = group;
    route.metric = g.active.front()->candidate.metric;
    for (const WANLoadBalanceMemberState* s : g.active) {
      const WANMemberCandidate& c = s->candidate.member;
      route.members.push_back({c.network_id, c.interface, c.gateway, s->candidate.base_weight});
    }
  }
  return out;
}

compile::ApplyPlan WANLoadBalanceCleanupPlan(
    const std::vector<compile::WANLoadBalancePayload>& leftovers, base::Time at) {
  compile::ApplyPlan plan = WANRuntimePlanFrame("routing-load-balance-cleanup",
                                                "remove WAN load-balance routes left pruned", at);
  for (const compile::WANLoadBalancePayload& route : leftovers) {
    // The payload keeps the metric the route was installed at, so a group that moved to another
    // metric has its old route removed and not its new one.
    compile::ApplyStep step = compile::MakeStep<compile::Action::kLoadBalanceRemove>(
        "remove WAN load-balance nexthops left for " + route.id, route);
    step.id = "runtime-load-balance-cleanup-" + route.id;
    plan.steps.push_back(std::move(step));
  }
  return plan;
}

// CleanUp calls this only with at least one route, so the list after the colon is not empty there.
std::string WANLoadBalanceCleanupAuditSummary(
    const std::vector<compile::WANLoadBalancePayload>& leftovers) {
  std::vector<std::string> items;
  for (const compile::WANLoadBalancePayload& route : leftovers) {
    items.push_back(base::Sprintf("%s metric %d", route.id, route.metric));
  }
  return NormalizeMutationReason("removed WAN load-balance routes left pruned: " +
                                 JoinTexts(items, ", "));
}

}  // namespace corvane::service
