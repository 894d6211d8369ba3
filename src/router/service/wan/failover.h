// WAN failover: the members of each enabled failover group each have a default route at a
// metric of their own; while some but not all members of a group are degraded, the degraded
// ones move to metrics above every other member's, and back once they recover. The
// records and pure steps of that check; running it (probing, the member states, the
// runtime plan) is the WAN area's, in wan/failover.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "router/compile/route_payloads.h"
#include "router/service/wan/member_health.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::service {

inline constexpr int64_t kMaxRouteMetric = 65535;

struct WANFailoverCandidate {
  WANMemberCandidate member;
  int64_t base_metric = 0;  // the member's metric, or 100 x (position + 1) for 0

  bool operator==(const WANFailoverCandidate&) const = default;
};

struct WANFailoverProbeOutcome {
  WANFailoverCandidate candidate;
  WANProbeOutcome probe;
};

// The remembered state of one member, in memory only.
struct WANFailoverMemberState {
  WANFailoverCandidate candidate;  // the latest
  WANMemberHealth health;
  int64_t effective_metric = 0;  // last applied by a runtime plan; 0 reads as the base metric
  std::string last_apply_error;  // of the latest failed runtime plan
};

struct WANFailoverDecisionMember {
  WANFailoverCandidate candidate;
  int64_t previous_metric = 0;   // the state's effective metric before the cycle, or the base
  int64_t effective_metric = 0;  // wanted now
  WANMemberHealth health;
  bool state_changed = false;  // the degraded flag flipped in this cycle
};

// A member's route that a runtime plan put at a degraded metric and that a configuration
// plan (which sets every member at its base metric) left behind; removed once it is no
// longer wanted, also when the member's group is gone.
struct WANFailoverLeftover {
  std::string group_id;
  compile::WANFailoverMemberPayload route;

  bool operator==(const WANFailoverLeftover&) const = default;
};

struct WANFailoverDecision {
  std::string group_id;
  std::vector<WANFailoverDecisionMember> members;  // by member index
  compile::WANFailoverPayload previous;            // every member at its previous metric
  compile::WANFailoverPayload desired;             // every member at its effective metric
  bool state_changed = false;
  bool metrics_changed = false;
};

// What updating the states from one cycle's outcomes gives: the decisions of the probed
// groups by group id, whether a degraded flag or a metric changed, and the leftover routes
// that are no longer wanted (taken out of the state, to be removed now).
struct WANFailoverUpdate {
  std::vector<WANFailoverDecision> decisions;
  bool changed = false;
  std::vector<WANFailoverLeftover> cleanup;
};

// The members of the enabled failover groups of `cfg` (normalised), in order; a member
// without a network, an interface name or a gateway is skipped but keeps its position.
[[nodiscard]] std::vector<WANFailoverCandidate> ActiveWANFailoverCandidates(
    const config::Config& cfg);

// Sets the effective metrics of one group's members: while some but not all are degraded,
// each degraded one gets M + index + 10001 (M the highest base metric; above 65535 it is
// 65535 - n + index), or 65535 when that is not above its own base; everyone else its base.
void AssignWANFailoverEffectiveMetrics(std::vector<WANFailoverDecisionMember>& members);

// The group's decision from its members (already in member order and with their metrics).
[[nodiscard]] WANFailoverDecision WANFailoverGroupDecision(
    std::string group_id, std::vector<WANFailoverDecisionMember> members);

// "routing-failover-runtime-<ns>": per decision with changed metrics a remove step of the
// changing members at their previous metrics, then an ensure step of every member.
[[nodiscard]] compile::ApplyPlan WANFailoverRuntimePlan(
    const std::vector<WANFailoverDecision>& decisions, base::Time at);

// "active WAN failover adjusted route metrics: g/n status metric m, ..." (or "... state
// changed: ..."), or "active WAN failover checked; no route metric changes required".
[[nodiscard]] std::string WANFailoverAuditSummary(
    const std::vector<WANFailoverDecision>& decisions);

// "routing-failover-cleanup-<ns>": per group, in order of first appearance, one
// "route.failover.remove" step "runtime-failover-cleanup-<g>" of its leftover routes.
[[nodiscard]] compile::ApplyPlan WANFailoverCleanupPlan(
    const std::vector<WANFailoverLeftover>& leftovers, base::Time at);

// "removed WAN failover routes left at degraded metrics: g/n metric m, ...", sanitised.
[[nodiscard]] std::string WANFailoverCleanupAuditSummary(
    const std::vector<WANFailoverLeftover>& leftovers);

}  // namespace corvane::service
