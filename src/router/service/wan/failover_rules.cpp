// The pure steps of the WAN failover check: candidates, metrics, plans and audit texts.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "config/config.h"
#include "router/compile/plan.h"
#include "router/service/audit/summaries.h"
#include "router/service/wan/failover.h"
#include "router/service/wan/group_members.h"

namespace corvane::service {

// Group and member order of the configuration is kept, since the metrics and the step order that
// follow from it must not vary between checks. One lookup serves all groups, and it points into
// `cfg`, so it stays local to this call.
std::vector<WANFailoverCandidate> ActiveWANFailoverCandidates(const config::Config& cfg) {
  const WANNetworkLookup networks(cfg);
  std::vector<WANFailoverCandidate> out;
  for (const config::WANFailover& group : cfg.routing.failover) {
    if (!group.enabled) continue;
    for (size_t i = 0; i < group.members.size(); ++i) {
      const config::WANFailoverMember& m = group.members[i];
      std::optional<WANMemberCandidate> member = networks.Candidate(
          cfg, group.id, group.probe_profile, group.probe_targets, m.network_id, m.gateway, i);
      if (!member) continue;
      // Counted from the configured position, not from `out`, so a skipped member doesn't shift
      // the others: the third member with metric 0 gets 2 * 100 + 100 = 300 even when the second
      // was skipped.
      const int64_t base = m.metric != 0 ? m.metric : static_cast<int64_t>(i) * 100 + 100;
      out.push_back({.member = std::move(*member), .base_metric = base});
    }
  }
  return out;
}

// Needs two passes, because a degraded member's metric depends on the highest base and on how many
// members are degraded. The highest base covers degraded members too. With bases 100 and 200 and
// the first degraded, it moves to 200 + 0 + 10001 = 10201.
void AssignWANFailoverEffectiveMetrics(std::vector<WANFailoverDecisionMember>& members) {
  const auto n = static_cast<int64_t>(members.size());
  int64_t degraded = 0;
  int64_t highest = 0;
  for (const WANFailoverDecisionMember& m : members) {
    if (m.health.degraded) ++degraded;
    highest = std::max(highest, m.candidate.base_metric);
  }
  // With every member degraded there is no healthier one to prefer, so all return to their bases;
  // a group of one therefore never moves.
  const bool partly = degraded > 0 && degraded < n;
  for (WANFailoverDecisionMember& m : members) {
    const int64_t base = m.candidate.base_metric;
    if (!partly || !m.health.degraded) {
      m.effective_metric = base;
      continue;
    }
    // The position in the configured group, which keeps several degraded members on different
    // metrics and in their configured order.
    const int64_t index = m.candidate.member.member_index;
    int64_t b = highest + index + 10001;
    // Bases 60000 and 100 with the first degraded give 70001, which folds to 65535 - 2 + 0 =
    // 65533.
    if (b > kMaxRouteMetric) b = kMaxRouteMetric - n + index;
    // A folded metric can land at or below a high base: base 65535 at index 0 of two folds to
    // 65533, so the member stays at 65535.
    m.effective_metric = b > base ? b : kMaxRouteMetric;
  }
}

// Fills both payloads in the order of `members`, so index i means the same member in all three
// lists; the runtime plan relies on that.
WANFailoverDecision WANFailoverGroupDecision(std::string group_id,
                                             std::vector<WANFailoverDecisionMember> members) {
  WANFailoverDecision d;
  d.group_id = std::move(group_id);
  d.previous.id = d.group_id;
  d.desired.id = d.group_id;
  for (const WANFailoverDecisionMember& m : members) {
    const WANMemberCandidate& c = m.candidate.member;
    d.previous.members.push_back({c.network_id, c.interface, c.gateway, m.previous_metric});
    d.desired.members.push_back({c.network_id, c.interface, c.gateway, m.effective_metric});
    d.state_changed = d.state_changed || m.state_changed;
    d.metrics_changed = d.metrics_changed || m.previous_metric != m.effective_metric;
  }
  // Moved only after the loop, which reads the members by reference.
  d.members = std::move(members);
  return d;
}

// A decision where only a degraded flag flipped adds no steps. When wan goes from 100 to 10201
// beside wan2 at 200, the steps remove wan@100, then ensure wan@10201 and wan2@200.
compile::ApplyPlan WANFailoverRuntimePlan(const std::vector<WANFailoverDecision>& decisions,
                                          base::Time at) {
  compile::ApplyPlan plan = WANRuntimePlanFrame(
      "routing-failover-runtime", "adjust active WAN failover route metrics from probe health", at);
  using compile::Action;
  for (const WANFailoverDecision& d : decisions) {
    if (!d.metrics_changed) continue;
    compile::WANFailoverPayload removed;
    removed.id = d.group_id;
    for (size_t i = 0; i < d.members.size(); ++i) {
      if (d.members[i].previous_metric == d.members[i].effective_metric) continue;
      // Taken from `previous` because the ensure payload carries only the new metrics and so can't
      // name the route to delete.
      removed.members.push_back(d.previous.members[i]);
    }
    compile::ApplyStep remove = compile::MakeStep<Action::kFailoverRemove>(
        "remove previous WAN failover metrics for " + d.group_id, std::move(removed));
    remove.id = "runtime-failover-remove-" + d.group_id;
    compile::ApplyStep ensure = compile::MakeStep<Action::kFailoverEnsure>(
        "ensure active WAN failover metrics for " + d.group_id, d.desired);
    ensure.id = "runtime-failover-ensure-" + d.group_id;
    plan.steps.push_back(std::move(remove));
    plan.steps.push_back(std::move(ensure));
  }
  return plan;
}

std::string WANFailoverAuditSummary(const std::vector<WANFailoverDecision>& decisions) {
  std::vector<std::string> items;
  bool metrics = false;
  for (const WANFailoverDecision& d : decisions) {
    if (!d.state_changed && !d.metrics_changed) continue;
    // One changed metric in any group picks the "adjusted" heading for the whole text, even if
    // other listed members only changed state.
    metrics = metrics || d.metrics_changed;
    for (const WANFailoverDecisionMember& m : d.members) {
      // A member whose flag flipped is listed even at an unchanged metric, as when the second of
      // two degrades and stays at its base of 200.
      if (!m.state_changed && m.previous_metric == m.effective_metric) continue;
      const std::string_view status =
          m.health.status.empty() ? kWANStatusUnknown : std::string_view(m.health.status);
      items.push_back(base::Sprintf("%s/%s %s metric %d", d.group_id, m.candidate.member.network_id,
                                    status, m.effective_metric));
    }
  }
  if (items.empty()) return "active WAN failover checked; no route metric changes required";
  const std::string_view head = metrics ? "active WAN failover adjusted route metrics: "
                                        : "active WAN failover state changed: ";
  return NormalizeMutationReason(std::string(head) + JoinTexts(items, ", "));
}

compile::ApplyPlan WANFailoverCleanupPlan(const std::vector<WANFailoverLeftover>& leftovers,
                                          base::Time at) {
  compile::ApplyPlan plan = WANRuntimePlanFrame(
      "routing-failover-cleanup", "remove WAN failover routes left at degraded metrics", at);
  std::vector<compile::WANFailoverPayload> groups;
  for (const WANFailoverLeftover& l : leftovers) {
    // A linear search over a vector keeps the groups in order of first appearance, where a map
    // would sort them by id.
    auto group = std::ranges::find(groups, l.group_id, &compile::WANFailoverPayload::id);
    if (group == groups.end()) {
      groups.push_back({.id = l.group_id, .probe_profile = {}, .members = {}, .probe_targets = {}});
      // The push may reallocate the vector, so the iterator is taken afresh.
      group = groups.end() - 1;
    }
    group->members.push_back(l.route);
  }
  for (compile::WANFailoverPayload& g : groups) {
    // Built before `g` is moved into the step, after which its id can no longer be relied on.
    std::string id = "runtime-failover-cleanup-" + g.id;
    compile::ApplyStep step = compile::MakeStep<compile::Action::kFailoverRemove>(
        "remove WAN failover metrics left for " + g.id, std::move(g));
    step.id = std::move(id);
    plan.steps.push_back(std::move(step));
  }
  return plan;
}

std::string WANFailoverCleanupAuditSummary(const std::vector<WANFailoverLeftover>& leftovers) {
  std::vector<std::string> items;
  for (const WANFailoverLeftover& l : leftovers) {
    items.push_back(
        base::Sprintf("%s/%s metric %d", l.group_id, l.route.network_id, l.route.metric));
  }
  return NormalizeMutationReason("removed WAN failover routes left at degraded metrics: " +
                                 JoinTexts(items, ", "));
}

}  // namespace corvane::service
