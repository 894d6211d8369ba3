// WAN load balancing: each enabled load-balance group is one weighted multipath default
// route at the group's metric, a next hop per member. While some but not all members of a
// group are degraded, the degraded ones are pruned from the route, and put back once they
// recover (or once every member is degraded). The records and pure steps of that check;
// running it is the WAN area's, in wan/load_balance.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/time.h"
#include "router/compile/route_payloads.h"
#include "router/service/wan/member_health.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::service {

struct WANLoadBalanceCandidate {
  WANMemberCandidate member;
  int64_t metric = 0;       // the group's metric, or 100 for 0
  int64_t base_weight = 0;  // the member's weight, or 1 for 0

  bool operator==(const WANLoadBalanceCandidate&) const = default;
};

struct WANLoadBalanceProbeOutcome {
  WANLoadBalanceCandidate candidate;
  WANProbeOutcome probe;
};

// The remembered state of one member, in memory only. A fresh state is active.
struct WANLoadBalanceMemberState {
  WANLoadBalanceCandidate candidate;  // the latest
  WANMemberHealth health;
  bool active = true;            // a next hop of the group's route as last applied
  int64_t effective_weight = 0;  // last applied: the base weight, 0 when pruned; 0 until then
  std::string last_apply_error;
};

struct WANLoadBalanceDecisionMember {
  WANLoadBalanceCandidate candidate;
  bool previous_active = true;
  bool desired_active = true;
  int64_t effective_weight = 0;  // the base weight when desired active, else 0
  WANMemberHealth health;
  bool state_changed = false;   // the degraded flag flipped in this cycle
  bool active_changed = false;  // desired differs from previous
};

struct WANLoadBalanceDecision {
  std::string group_id;
  int64_t metric = 0;
  std::vector<WANLoadBalanceDecisionMember> members;  // by member index
  compile::WANLoadBalancePayload previous;            // the members active before
  compile::WANLoadBalancePayload desired;             // the members to be active now
  bool state_changed = false;
  bool nexthops_changed = false;
};

// The load-balance twin of WANFailoverUpdate.
struct WANLoadBalanceUpdate {
  std::vector<WANLoadBalanceDecision> decisions;
  bool changed = false;
  std::vector<compile::WANLoadBalancePayload> cleanup;
};

// The members of the enabled load-balance groups of `cfg` (normalised), as the failover
// candidates are found.
[[nodiscard]] std::vector<WANLoadBalanceCandidate> ActiveWANLoadBalanceCandidates(
    const config::Config& cfg);

// The group's decision from its members (in member order, each with its previous activity
// and health): while some but not all are degraded, the degraded ones are to be pruned,
// else every member is to be active.
[[nodiscard]] WANLoadBalanceDecision WANLoadBalanceGroupDecision(
    std::string group_id, std::vector<WANLoadBalanceDecisionMember> members);

// "routing-load-balance-runtime-<ns>": per decision with changed next hops one
// "route.load_balance.ensure" step of the members to be active.
[[nodiscard]] compile::ApplyPlan WANLoadBalanceRuntimePlan(
    const std::vector<WANLoadBalanceDecision>& decisions, base::Time at);

// "active WAN load-balance adjusted nexthops: g/n status active|pruned weight w, ..." (or
// "... state changed: ..."), or "active WAN load-balance checked; no nexthop changes
// required".
[[nodiscard]] std::string WANLoadBalanceAuditSummary(
    const std::vector<WANLoadBalanceDecision>& decisions);

// The routes, by group, of the groups among `states` that have a member out of their route
// as last applied: the group's metric with its active members in member order.
[[nodiscard]] std::map<std::string, compile::WANLoadBalancePayload> WANLoadBalancePrunedRoutes(
    const std::vector<const WANLoadBalanceMemberState*>& states);

// A group's pruned route that a configuration plan left behind (it did not ensure the
// group at that metric, so the group is gone or moved): "routing-load-balance-cleanup-<ns>"
// with one "route.load_balance.remove" step "runtime-load-balance-cleanup-<g>" per route.
[[nodiscard]] compile::ApplyPlan WANLoadBalanceCleanupPlan(
    const std::vector<compile::WANLoadBalancePayload>& leftovers, base::Time at);

// "removed WAN load-balance routes left pruned: g metric m, ...", sanitised.
[[nodiscard]] std::string WANLoadBalanceCleanupAuditSummary(
    const std::vector<compile::WANLoadBalancePayload>& leftovers);

}  // namespace corvane::service
