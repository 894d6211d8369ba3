// The WAN load-balance check of Service: the failover check's steps on the load-balance
// groups, with next hops pruned and restored instead of metrics moved.
#include "router/service/wan/load_balance.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "config/config.h"
#include "router/apply/executor.h"
#include "router/compile/plan.h"
#include "router/service/core/runtime.h"
#include "router/service/wan/group_check.h"
#include "router/service/wan/health.h"
#include "router/service/wan/wan.h"

namespace corvane::service {

namespace {

// Keeps the remembered state of load-balance members in step with probe results and with the
// routes applied. RunWANLoadBalanceCheck hands RunWANGroupCheck a Steps object whose callbacks
// find candidates, probe them, update the states into decisions, clean up old routes and apply the
// new ones. Update only decides; a member's activity and weight are recorded by
// CommitWANLoadBalanceRoutes once the plan succeeded, while a failure leaves them as they were.
// Each state method takes load_balance_mu_ for itself, so the caller must not hold it, nor may it
// be held when the apply callback runs.
constexpr WANRuntimeTexts kLoadBalanceTexts{
    .record_action = "routing.load_balance.runtime",
    .failed_action = "routing.load_balance.runtime.failed",
    .failed_summary = "active WAN load-balance adjustment failed",
    .apply_action = "routing.load_balance.runtime.apply",
    .observed_action = "routing.load_balance.runtime.observed"};

constexpr WANRuntimeTexts kLoadBalanceCleanupTexts{
    .record_action = "routing.load_balance.runtime",
    .failed_action = "routing.load_balance.runtime.failed",
    .failed_summary = "WAN load-balance route cleanup failed",
    .apply_action = "routing.load_balance.runtime.cleanup",
    .observed_action = "routing.load_balance.runtime.cleanup"};

// With load_balance_mu_ held: drops the states whose keys are not in `keep` (all without
// it) and hands back the pruned routes no longer wanted: those of groups that vanish with a
// member out of their route, and those a configuration plan left behind, unless the group
// is still here at that metric (the plan then replaced it with the full route). `metrics`
// holds this cycle's groups with their metrics.
std::vector<compile::WANLoadBalancePayload> TakePrunedLoadBalanceStates(
    WANHealthState& wan, const std::set<std::string, std::less<>>* keep,
    const std::map<std::string, int64_t, std::less<>>& metrics) {
  std::vector<const WANLoadBalanceMemberState*> gone;
  for (const auto& [key, state] : wan.load_balance) {
    // Only groups without any candidate in this cycle count as gone. A member dropped from a group
    // that remains loses its state below but causes no removal.
    if (!metrics.contains(state.candidate.member.group_id)) gone.push_back(&state);
  }
  std::vector<compile::WANLoadBalancePayload> cleanup;
  for (auto& [group, route] : WANLoadBalancePrunedRoutes(gone)) {
    // A leftover of the same group is handed back by the loop below, since a group missing from
    // `metrics` always passes its test. Skipping it here keeps one removal per group.
    if (!wan.load_balance_leftovers.contains(group)) cleanup.push_back(std::move(route));
  }
  // Must come after the pruned routes are built, because `gone` points into this map.
  std::erase_if(wan.load_balance,
                [&](const auto& entry) { return keep == nullptr || !keep->contains(entry.first); });
  for (auto& [group, route] : wan.load_balance_leftovers) {
    const auto metric = metrics.find(group);
    // With a leftover at metric 100, a group still at 100 needs no removal, while a group now at
    // 200 has its route at 100 removed.
    if (metric == metrics.end() || metric->second != route.metric) {
      cleanup.push_back(std::move(route));
    }
  }
  // Cleared whether handed back or not, so each leftover is considered once.
  wan.load_balance_leftovers.clear();
  return cleanup;
}

}  // namespace

WANCheckRun<WANLoadBalanceDecision> WAN::RunWANLoadBalanceCheck(const base::Context& ctx,
                                                                std::string_view actor) {
  // Returns an empty run before the configuration is read or a member probed.
  if (deps_.executor->Mode() != apply::kModeLinux) return {};
  // Being local to a WAN method, it may use WAN's private members. It holds references, so it must
  // not outlive this call.
  struct Steps {
    using Decision = WANLoadBalanceDecision;
    using Outcome = WANLoadBalanceProbeOutcome;
    static std::vector<WANLoadBalanceCandidate> Candidates(const config::Config& cfg) {
      return ActiveWANLoadBalanceCandidates(cfg);
    }
    base::Time Now() const { return s.now_(); }
    WANProbeOutcome Probe(base::Time at, const WANLoadBalanceCandidate& c) const {
      return ProbeWANMember(ctx, *s.deps_.diagnostics_runner, at, c.member,
                            WANCheckKind::kLoadBalance);
    }
    WANLoadBalanceUpdate Update(const std::vector<Outcome>& outcomes) const {
      return s.UpdateWANLoadBalanceStates(outcomes);
    }
    std::vector<compile::WANLoadBalancePayload> PruneAll() const {
      return s.PruneWANLoadBalanceStates();
    }
    // One attempt, as for the failover routes.
    std::optional<base::Error> CleanUp(
        const std::vector<compile::WANLoadBalancePayload>& leftovers) const {
      // Without leftovers no plan is applied, so a normal cycle leaves no trace of a cleanup.
      if (leftovers.empty()) return std::nullopt;
      // The callback is empty because the entries these routes came from were already dropped when
      // they were taken; there is nothing to commit or mark.
      return s
          .ApplyWANRuntimePlan(ctx, actor, WANLoadBalanceCleanupPlan(leftovers, s.now_()),
                               kLoadBalanceCleanupTexts,
                               WANLoadBalanceCleanupAuditSummary(leftovers),
                               [](const std::optional<base::Error>&) {})
          .error;
    }
    WANRuntimeRun Apply(const std::vector<Decision>& decisions, base::Time at) const {
      // All decisions are passed on, but the plan gets steps only for those whose next hops
      // change.
      return s.ApplyWANRuntimePlan(ctx, actor, WANLoadBalanceRuntimePlan(decisions, at),
                                   kLoadBalanceTexts, WANLoadBalanceAuditSummary(decisions),
                                   [&](const std::optional<base::Error>& err) {
                                     if (err) {
                                       s.MarkWANLoadBalanceApplyError(decisions, *err);
                                     } else {
                                       s.CommitWANLoadBalanceRoutes(decisions);
                                     }
                                   });
    }
    WAN& s;
    const base::Context& ctx;
    std::string_view actor;
  };
  return RunWANGroupCheck(Steps{.s = *this, .ctx = ctx, .actor = actor},
                          WANCheckConfig(reads_, ctx));
}

WANLoadBalanceUpdate WAN::UpdateWANLoadBalanceStates(
    const std::vector<WANLoadBalanceProbeOutcome>& outcomes) {
  std::lock_guard lock(load_balance_mu_);
  std::map<std::string, WANLoadBalanceMemberState>& states = wan_->load_balance;
  std::set<std::string, std::less<>> seen;
  std::map<std::string, int64_t, std::less<>> metrics;
  std::map<std::string, std::vector<WANLoadBalanceDecisionMember>> groups;
  for (const WANLoadBalanceProbeOutcome& o : outcomes) {
    const WANMemberCandidate& c = o.candidate.member;
    std::string key = WANMemberKey(c.group_id, c.network_id);
    // A member without a state was a next hop of the route the configuration installed.
    auto [it, fresh] = states.try_emplace(key);
    WANLoadBalanceMemberState& state = it->second;
    seen.insert(std::move(key));
    // Candidates take their metric from the group, so the first member's serves for the whole
    // group.
    metrics.try_emplace(c.group_id, o.candidate.metric);
    const bool previous_active = fresh || state.active;
    // Still the activity as last applied. If the plan fails, the next cycle finds the same
    // difference between previous and desired and decides the change again.
    state.active = previous_active;
    // Read before the health advances, which updates the state in place; afterwards a flip could
    // no longer be seen.
    const bool was_degraded = state.health.degraded;
    state.candidate = o.candidate;
    AdvanceWANMemberHealth(state.health, o.probe, c.probe, WANCheckKind::kLoadBalance);
    // Desired activity, weight and active_changed are placeholders here;
    // WANLoadBalanceGroupDecision fills them in once it has the whole group.
    groups[c.group_id].push_back({.candidate = o.candidate,
                                  .previous_active = previous_active,
                                  .desired_active = previous_active,
                                  .effective_weight = 0,
                                  .health = state.health,
                                  .state_changed = state.health.degraded != was_degraded,
                                  .active_changed = false});
  }
  WANLoadBalanceUpdate out;
  // Needs the complete `seen` and `metrics`, so it follows the loop; run earlier, it would drop
  // members not yet visited.
  out.cleanup = TakePrunedLoadBalanceStates(*wan_, &seen, metrics);
  for (auto& [group, members] : groups) {
    // The payloads list next hops in this order, which must match the order
    // WANLoadBalancePrunedRoutes uses for a later removal.
    std::ranges::stable_sort(members, {}, [](const WANLoadBalanceDecisionMember& m) {
      return m.candidate.member.member_index;
    });
    WANLoadBalanceDecision d = WANLoadBalanceGroupDecision(group, std::move(members));
    // A flip alone counts as a change: when both members of a group degrade in the same cycle, the
    // flags change but the route keeps both next hops.
    out.changed = out.changed || d.state_changed || d.nexthops_changed;
    out.decisions.push_back(std::move(d));
  }
  return out;
}

void WAN::CommitWANLoadBalanceRoutes(const std::vector<WANLoadBalanceDecision>& decisions) {
  std::lock_guard lock(load_balance_mu_);
  for (const WANLoadBalanceDecision& d : decisions) {
    for (const WANLoadBalanceDecisionMember& m : d.members) {
      auto it = wan_->load_balance.find(WANMemberKey(d.group_id, m.candidate.member.network_id));
      // The lock was released since the update, so the state may have been dropped meanwhile; it
      // is skipped rather than created again.
      if (it == wan_->load_balance.end()) continue;
      it->second.active = m.desired_active;
      it->second.effective_weight = m.effective_weight;
      it->second.last_apply_error.clear();
    }
  }
}

void WAN::MarkWANLoadBalanceApplyError(const std::vector<WANLoadBalanceDecision>& decisions,
                                       const base::Error& err) {
  std::lock_guard lock(load_balance_mu_);
  for (const WANLoadBalanceDecision& d : decisions) {
    // Groups whose next hops stayed had no step in the plan, so its error is not theirs. In the
    // others every member gets it, as they share one route.
    if (!d.nexthops_changed) continue;
    for (const WANLoadBalanceDecisionMember& m : d.members) {
      auto it = wan_->load_balance.find(WANMemberKey(d.group_id, m.candidate.member.network_id));
      if (it != wan_->load_balance.end()) it->second.last_apply_error = err.Text();
    }
  }
}

std::vector<compile::WANLoadBalancePayload> WAN::PruneWANLoadBalanceStates() {
  std::lock_guard lock(load_balance_mu_);
  // Without keys to keep and with no metrics, every group counts as gone: all states and leftovers
  // are dropped, and each pruned route is handed back. Members seen later start afresh as active.
  return TakePrunedLoadBalanceStates(*wan_, nullptr, {});
}

}  // namespace corvane::service
