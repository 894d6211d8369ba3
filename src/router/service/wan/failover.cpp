// The WAN failover check of Service: probe the members, advance their states, and move the
// default routes of degraded members through a runtime plan.
#include "router/service/wan/failover.h"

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

// Runs the WAN failover check by giving the shared group check its steps: find candidates, probe
// them, update their states, clean up and apply. Health and the last applied metric of a member
// stay in `wan_` between checks. An update proposes new metrics, which enter the state after their
// plan has been applied; a failed plan leaves an error text there instead. Routes of members that
// drop out are handed back as leftovers. The methods that touch this state lock failover_mu_
// themselves, so they must be called without it.
constexpr WANRuntimeTexts kFailoverTexts{.record_action = "routing.failover.runtime",
                                         .failed_action = "routing.failover.runtime.failed",
                                         .failed_summary = "active WAN failover adjustment failed",
                                         .apply_action = "routing.failover.runtime.apply",
                                         .observed_action = "routing.failover.runtime.observed"};

// Runtime records and failures share their action names with the adjustment above; the summary and
// the apply and observed actions tell a cleanup apart.
constexpr WANRuntimeTexts kFailoverCleanupTexts{
    .record_action = "routing.failover.runtime",
    .failed_action = "routing.failover.runtime.failed",
    .failed_summary = "WAN failover route cleanup failed",
    .apply_action = "routing.failover.runtime.cleanup",
    .observed_action = "routing.failover.runtime.cleanup"};

// With failover_mu_ held: drops the states whose keys are not in `keep` (all without it)
// and hands back the routes they leave at degraded metrics, reset by a configuration plan
// or not.
std::vector<WANFailoverLeftover> TakePrunedFailoverStates(
    WANHealthState& wan, const std::set<std::string, std::less<>>* keep) {
  std::vector<WANFailoverLeftover> cleanup;
  auto pruned = [&](const std::string& key) { return keep == nullptr || !keep->contains(key); };
  for (auto it = wan.failover.begin(); it != wan.failover.end();) {
    if (!pruned(it->first)) {
      ++it;
      continue;
    }
    const WANFailoverMemberState& s = it->second;
    // A metric of 0 means none was committed, and one equal to the base is the route's normal
    // place, so neither leaves anything to remove. With a base of 100 and a committed 1100, the
    // route at 1100 is handed back. A key that already has a leftover is skipped because the sweep
    // below returns that entry.
    if (s.effective_metric != 0 && s.effective_metric != s.candidate.base_metric &&
        !wan.failover_leftovers.contains(it->first)) {
      const WANMemberCandidate& c = s.candidate.member;
      cleanup.push_back({.group_id = c.group_id,
                         .route = {c.network_id, c.interface, c.gateway, s.effective_metric}});
    }
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
    it = wan.failover.erase(it);
  }
  std::erase_if(wan.failover_leftovers, [&](const auto& entry) {
    if (!pruned(entry.first)) return false;
    cleanup.push_back(entry.second);
    return true;
  });
  return cleanup;
}

}  // namespace

WANCheckRun<WANFailoverDecision> WAN::RunWANFailoverCheck(const base::Context& ctx,
                                                          std::string_view actor) {
  // In other modes the check ends before any probe and returns an empty run.
  if (deps_.executor->Mode() != apply::kModeLinux) return {};
  // The step set that RunWANGroupCheck is called with. It holds references to the service, the
  // context and the actor's text, so it must not outlive this call.
  struct Steps {
    using Decision = WANFailoverDecision;
    using Outcome = WANFailoverProbeOutcome;
    static std::vector<WANFailoverCandidate> Candidates(const config::Config& cfg) {
      return ActiveWANFailoverCandidates(cfg);
    }
    base::Time Now() const { return s.now_(); }
    WANProbeOutcome Probe(base::Time at, const WANFailoverCandidate& c) const {
      return ProbeWANMember(ctx, *s.deps_.diagnostics_runner, at, c.member,
                            WANCheckKind::kFailover);
    }
    WANFailoverUpdate Update(const std::vector<Outcome>& outcomes) const {
      return s.UpdateWANFailoverStates(outcomes);
    }
    std::vector<WANFailoverLeftover> PruneAll() const { return s.PruneWANFailoverStates(); }
    // One attempt: the route sits above every other member's metric, and a member whose
    // device is gone took its routes with it.
    std::optional<base::Error> CleanUp(const std::vector<WANFailoverLeftover>& leftovers) const {
      if (leftovers.empty()) return std::nullopt;
      return s
          .ApplyWANRuntimePlan(ctx, actor, WANFailoverCleanupPlan(leftovers, s.now_()),
                               kFailoverCleanupTexts, WANFailoverCleanupAuditSummary(leftovers),
                               [](const std::optional<base::Error>&) {})
          .error;
    }
    WANRuntimeRun Apply(const std::vector<Decision>& decisions, base::Time at) const {
      // The callback receives the result of the plan, and this is where the proposed metrics are
      // either committed or marked as failed.
      return s.ApplyWANRuntimePlan(ctx, actor, WANFailoverRuntimePlan(decisions, at),
                                   kFailoverTexts, WANFailoverAuditSummary(decisions),
                                   [&](const std::optional<base::Error>& err) {
                                     if (err) {
                                       s.MarkWANFailoverApplyError(decisions, *err);
                                     } else {
                                       s.CommitWANFailoverMetrics(decisions);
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

// Folds one round of probes into the states and works out the metrics each group should have. It
// does not write those metrics to the states: that waits for CommitWANFailoverMetrics, so a failed
// apply cannot pass for a done one.
WANFailoverUpdate WAN::UpdateWANFailoverStates(
    const std::vector<WANFailoverProbeOutcome>& outcomes) {
  std::lock_guard lock(failover_mu_);
  std::map<std::string, WANFailoverMemberState>& states = wan_->failover;
  std::set<std::string, std::less<>> seen;
  std::map<std::string, std::vector<WANFailoverDecisionMember>> groups;
  for (const WANFailoverProbeOutcome& o : outcomes) {
    const WANMemberCandidate& c = o.candidate.member;
    std::string key = WANMemberKey(c.group_id, c.network_id);
    // A member seen for the first time gets a fresh state here.
    WANFailoverMemberState& state = states[key];
    // The key is moved away, so the state lookup has to come before this line.
    seen.insert(std::move(key));
    // Until a metric has been committed, the member's route is taken to be at its base metric.
    const int64_t previous =
        state.effective_metric != 0 ? state.effective_metric : o.candidate.base_metric;
    // Read before the health advances, since the change is found by comparing the flag before and
    // after.
    const bool was_degraded = state.health.degraded;
    state.candidate = o.candidate;
    AdvanceWANMemberHealth(state.health, o.probe, o.candidate.member.probe,
                           WANCheckKind::kFailover);
    // The effective metric of 0 is a placeholder until the whole group is known and
    // AssignWANFailoverEffectiveMetrics runs.
    groups[c.group_id].push_back({.candidate = o.candidate,
                                  .previous_metric = previous,
                                  .effective_metric = 0,
                                  .health = state.health,
                                  .state_changed = state.health.degraded != was_degraded});
  }
  WANFailoverUpdate out;
  // Pruning waits until all outcomes are in `seen`; any earlier, members still to come would lose
  // their health history.
  out.cleanup = TakePrunedFailoverStates(*wan_, &seen);
  std::map<std::string, int64_t, std::less<>> wanted;  // member key -> effective metric
  for (auto& [group, members] : groups) {
    // Members are put in their configured order before metrics are assigned, so the order of the
    // probe outcomes does not matter.
    std::ranges::stable_sort(members, {}, [](const WANFailoverDecisionMember& m) {
      return m.candidate.member.member_index;
    });
    AssignWANFailoverEffectiveMetrics(members);
    for (const WANFailoverDecisionMember& m : members) {
      // Noted before the members are moved into the decision below.
      wanted[WANMemberKey(group, m.candidate.member.network_id)] = m.effective_metric;
    }
    WANFailoverDecision d = WANFailoverGroupDecision(group, std::move(members));
    out.changed = out.changed || d.state_changed || d.metrics_changed;
    out.decisions.push_back(std::move(d));
  }
  // A leftover that is this cycle's wanted metric becomes the effective one at the commit.
  std::erase_if(wan_->failover_leftovers, [&](const auto& entry) {
    const auto want = wanted.find(entry.first);
    // Cleaning up a leftover at the wanted metric would remove the very route this cycle asks for.
    // Leftovers at another metric, or without a wanted one, go to cleanup.
    if (want != wanted.end() && want->second == entry.second.route.metric) return false;
    out.cleanup.push_back(entry.second);
    return true;
  });
  return out;
}

// Called once the plan has been applied, with the decisions it was built from.
void WAN::CommitWANFailoverMetrics(const std::vector<WANFailoverDecision>& decisions) {
  std::lock_guard lock(failover_mu_);
  for (const WANFailoverDecision& d : decisions) {
    for (const WANFailoverDecisionMember& m : d.members) {
      const std::string key = WANMemberKey(d.group_id, m.candidate.member.network_id);
      // Looks the member up without creating it, so one pruned since the update does not come
      // back.
      if (auto it = wan_->failover.find(key); it != wan_->failover.end()) {
        it->second.effective_metric = m.effective_metric;
        it->second.last_apply_error.clear();
      }
      if (auto it = wan_->failover_leftovers.find(key);
          it != wan_->failover_leftovers.end() && it->second.route.metric == m.effective_metric) {
        wan_->failover_leftovers.erase(it);
      }
    }
  }
}

// Leaves effective_metric alone, so the next update still starts from the last metric that was
// applied, and the next successful commit clears the text.
void WAN::MarkWANFailoverApplyError(const std::vector<WANFailoverDecision>& decisions,
                                    const base::Error& err) {
  std::lock_guard lock(failover_mu_);
  for (const WANFailoverDecision& d : decisions) {
    for (const WANFailoverDecisionMember& m : d.members) {
      auto it = wan_->failover.find(WANMemberKey(d.group_id, m.candidate.member.network_id));
      if (it != wan_->failover.end()) it->second.last_apply_error = err.Text();
    }
  }
}

std::vector<WANFailoverLeftover> WAN::PruneWANFailoverStates() {
  std::lock_guard lock(failover_mu_);
  // Without a set to keep, every state and leftover goes, and a member that returns later starts
  // with a fresh health record.
  return TakePrunedFailoverStates(*wan_, nullptr);
}

}  // namespace corvane::service
