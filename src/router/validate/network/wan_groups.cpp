/*
 * Checks the probe profiles, failover groups and load-balance groups of a normalized configuration
 * and appends each finding to the Result, going on after an error so that one run reports as much
 * as it can. The three exported functions build on each other: the profile ids returned by the
 * first are needed by the other two, and the network claims returned by the failover pass are
 * needed by the load-balance pass. Duplicates are found by emplacing into maps, where the first
 * user keeps the entry and later ones are reported against it.
 */
#include "router/validate/network/wan_groups.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "router/validate/detail/list_entries.h"
#include "router/validate/endpoints.h"
#include "router/validate/network/routing_selectors.h"

namespace corvane::validate {
namespace {

using detail::CheckEntryID;
using detail::CheckField;
using detail::EntryPath;
using detail::SeenIDs;

// Targets of one list, compared in canonical form; an invalid one is not compared.
void CheckProbeTargets(EntryPath& owner, std::string_view list,
                       const std::vector<std::string>& targets, Result& result) {
  std::unordered_map<std::string, size_t> seen;  // canonical target -> first index
  EntryPath path(owner, list);
  for (size_t m = 0; m < targets.size(); ++m) {
    path.Reset(m);
    if (!CheckField(path, "", ValidateProbeTarget(targets[m]), result)) continue;
    // emplace leaves an existing entry alone, so with three equal targets the second and the third
    // are both reported as duplicates of index 0.
    auto [first, inserted] = seen.emplace(CanonicalProbeTarget(targets[m]), m);
    if (!inserted) {
      // A second path object is needed because the message names two indexes at once and `path`
      // already stands at the later one.
      EntryPath first_path(owner, list, first->second);
      result.AddErrorMessage(base::Sprintf("%s duplicates %s", path.Get(), first_path.Get()));
    }
  }
}

// Shared by failover and load-balance groups. The count is of listed entries, valid or not;
// repeated and unknown networks are reported by the member checks. A disabled group may have fewer
// than two members, but its probe profile reference is checked all the same.
void CheckGroupShape(EntryPath& path, bool enabled, size_t members,
                     const std::string& probe_profile, const IdSet& probe_profile_ids,
                     Result& result) {
  if (enabled && members < 2) {
    result.AddErrorFragment(path.Get(), ".members requires at least two WAN members when enabled");
  }
  if (!probe_profile.empty() && !probe_profile_ids.contains(probe_profile)) {
    result.AddErrorMessage(base::Sprintf(
        "%s.probe_profile references unknown routing probe profile %q", path.Get(), probe_profile));
  }
}

// An unknown or empty id yields false, so only real WAN networks can be claimed by a group.
bool IsWAN(const Lookup& lookup, std::string_view network_id) {
  auto role = lookup.network_roles.find(network_id);
  return role != lookup.network_roles.end() && role->second == "wan";
}

// The member's gateway, or its network's when it names none, judged once it parses: the
// rule of the member itself has already spoken about a given value.
void CheckMemberGateway(EntryPath& path, const std::string& network_id, const std::string& gateway,
                        std::string_view ipv6_fragment, const Lookup& lookup, Result& result) {
  // A view into either the member's own string or the lookup's, both of which outlive this call;
  // nothing is copied.
  std::string_view effective = gateway;
  if (effective.empty()) {
    if (auto it = lookup.gateways.find(network_id); it != lookup.gateways.end()) {
      effective = it->second;
    }
  }
  if (effective.empty()) return;
  auto addr = netaddr::ParseAddr(effective);
  if (!addr.has_value()) return;
  // An IPv6 gateway does not end the check: the reachability test below still runs and may add its
  // own finding.
  if (addr->Is6()) result.AddErrorFragment(path.Get(), ipv6_fragment);
  // Reachability can be judged only for networks with an entry in interface_prefixes; for others
  // the step is skipped.
  if (auto it = lookup.interface_prefixes.find(network_id); it != lookup.interface_prefixes.end()) {
    ValidateGatewayReachable(*addr, it->second, path.With(".gateway"), result);
  }
}

void CheckProfile(EntryPath& path, const config::RoutingProbeProfile& profile, SeenIDs& ids,
                  Result& result) {
  // Comes first and feeds `ids`, which ValidateProbeProfiles hands on, so a profile with a bad
  // mode or threshold can still be referenced without a second error about an unknown profile.
  CheckEntryID(path, profile.id, "duplicate routing probe profile id %q", ids, result);
  if (!profile.mode.empty() && profile.mode != "icmp") {
    result.AddErrorFragment(path.Get(), ".mode must be icmp");
  }
  // Zero means not set and passes although it lies below each lower bound. Both bounds are
  // inclusive: for timeout_ms 0, 500 and 30000 pass, 499 and 30001 do not.
  auto out_of = [](int64_t value, int64_t low, int64_t high) {
    return value != 0 && (value < low || value > high);
  };
  if (out_of(profile.failure_threshold, 1, 10)) {
    result.AddErrorFragment(path.Get(), ".failure_threshold must be between 1 and 10");
  }
  if (out_of(profile.recovery_threshold, 1, 10)) {
    result.AddErrorFragment(path.Get(), ".recovery_threshold must be between 1 and 10");
  }
  if (out_of(profile.timeout_ms, 500, 30000)) {
    result.AddErrorFragment(path.Get(), ".timeout_ms must be between 500 and 30000");
  }
  CheckProbeTargets(path, ".targets", profile.targets, result);
}

using MetricUsers = std::unordered_map<int64_t, std::string_view>;

// `members` and `metrics` start afresh for each group, while `claims` is carried through all
// groups, which is how a network used by two enabled groups is noticed.
void CheckFailoverMembers(EntryPath& path, const config::WANFailover& group, const Lookup& lookup,
                          IdMap<std::string>& claims, Result& result) {
  SeenIDs members;
  MetricUsers metrics;  // effective metric -> network id of the member that used it
  EntryPath mp(path, ".members");
  for (size_t m = 0; m < group.members.size(); ++m) {
    const config::WANFailoverMember& member = group.members[m];
    mp.Reset(m);
    // The outcome is ignored on purpose of the flow below: duplicates, metric and gateway are
    // still checked for a member that was refused.
    CheckField(mp, "",
               ValidateFailoverMember(member.network_id, member.gateway, lookup.network_roles,
                                      lookup.gateways),
               result);
    if (!member.network_id.empty()) {
      // The repeat within the group is tested before the claim. Otherwise the second mention would
      // find the claim of its own group and be reported as used by that group.
      if (!members.insert(member.network_id).second) {
        result.AddErrorFragment(mp.Get(), ".network_id duplicates another member");
      } else if (group.enabled && IsWAN(lookup, member.network_id)) {
        // Only enabled groups claim, so a disabled group may list a network that is in use
        // elsewhere. The first group in list order stays the owner named in later errors.
        auto [owner, inserted] = claims.emplace(member.network_id, group.id);
        if (!inserted) {
          result.AddErrorMessage(
              base::Sprintf("%s.network_id is already used by enabled failover group %q", mp.Get(),
                            owner->second));
        }
      }
    }
    if (member.metric < 0 || member.metric > 65535) {
      result.AddErrorFragment(mp.Get(), ".metric must be between 0 and 65535");
    } else {
      // Zero takes a metric from the position: 100 for the first member, 200 for the second.
      // Derived and written values share one map, so a first member with 200 collides with a
      // second member left at 0.
      const int64_t effective =
          member.metric == 0 ? 100 * (static_cast<int64_t>(m) + 1) : member.metric;
      // The map keeps a view of network_id, which stays valid because the configuration outlives
      // this call. Metrics out of range never get here and so cause no duplicate error.
      auto [user, inserted] = metrics.emplace(effective, member.network_id);
      if (!inserted) {
        result.AddErrorMessage(
            base::Sprintf("%s.metric duplicates member %q", mp.Get(), user->second));
      }
    }
    CheckMemberGateway(mp, member.network_id, member.gateway,
                       ".gateway IPv6 WAN failover is not supported yet", lookup, result);
  }
}

// What the load-balance groups share among themselves. One instance must serve the whole list,
// since a fresh one per group would hide each clash between groups.
struct LoadBalanceStage {
  SeenIDs ids;
  MetricUsers metrics;         // effective metric -> id of the enabled group
  IdMap<std::string> members;  // WAN network id -> id of the enabled group
};

void CheckLoadBalanceMembers(EntryPath& path, const config::WANLoadBalance& group,
                             const IdMap<std::string>& failover_members, const Lookup& lookup,
                             IdMap<std::string>& claims, Result& result) {
  SeenIDs members;
  EntryPath mp(path, ".members");
  for (size_t m = 0; m < group.members.size(); ++m) {
    const config::WANLoadBalanceMember& member = group.members[m];
    mp.Reset(m);
    CheckField(mp, "",
               ValidateLoadBalanceMember(member.network_id, member.gateway, lookup.network_roles,
                                         lookup.gateways),
               result);
    if (!member.network_id.empty()) {
      if (!members.insert(member.network_id).second) {
        result.AddErrorFragment(mp.Get(), ".network_id duplicates another member");
      } else if (group.enabled && IsWAN(lookup, member.network_id)) {
        // Failover claims are looked at first, and a network found there is not entered in
        // `claims`. Two load-balance groups using it are therefore both told about the failover
        // group.
        if (auto failover = failover_members.find(member.network_id);
            failover != failover_members.end()) {
          result.AddErrorMessage(
              base::Sprintf("%s.network_id is already used by enabled failover group %q", mp.Get(),
                            failover->second));
        } else if (auto [owner, inserted] = claims.emplace(member.network_id, group.id);
                   !inserted) {
          result.AddErrorMessage(
              base::Sprintf("%s.network_id is already used by enabled load-balance group %q",
                            mp.Get(), owner->second));
        }
      }
    }
    // Zero stands for the default weight 1, so the lower bound catches just the negative values;
    // 256 still passes.
    const int64_t weight = member.weight == 0 ? 1 : member.weight;
    if (weight < 1 || weight > 256) {
      result.AddErrorFragment(mp.Get(), ".weight must be between 1 and 256");
    }
    CheckMemberGateway(mp, member.network_id, member.gateway,
                       ".gateway IPv6 WAN load balancing is not supported yet", lookup, result);
  }
}

void CheckLoadBalanceGroup(EntryPath& path, const config::WANLoadBalance& group,
                           const IdSet& probe_profile_ids,
                           const IdMap<std::string>& failover_members, const Lookup& lookup,
                           LoadBalanceStage& stage, Result& result) {
  CheckEntryID(path, group.id, "duplicate load-balance group id %q", stage.ids, result);
  CheckGroupShape(path, group.enabled, group.members.size(), group.probe_profile, probe_profile_ids,
                  result);
  // Zero becomes 100 before the range test, so `metric < 0` already refuses everything below 1.
  // The default takes part in the duplicate test: enabled groups with 0 and 100 clash.
  const int64_t metric = group.metric == 0 ? 100 : group.metric;
  if (metric < 0 || metric > 65535) {
    // Just enabled groups with a metric in range enter the map, so a disabled group can keep the
    // metric of an active one.
    result.AddErrorFragment(path.Get(), ".metric must be between 1 and 65535");
  } else if (group.enabled) {
    auto [owner, inserted] = stage.metrics.emplace(metric, group.id);
    if (!inserted) {
      result.AddErrorMessage(base::Sprintf("%s.metric duplicates enabled load-balance group %q",
                                           path.Get(), owner->second));
    }
  }
  CheckLoadBalanceMembers(path, group, failover_members, lookup, stage.members, result);
  CheckProbeTargets(path, ".probe_targets", group.probe_targets, result);
}

}  // namespace

// Must run before the two group checks, which take the returned ids as the known profiles.
IdSet ValidateProbeProfiles(const config::Config& normalized, Result& result) {
  SeenIDs ids;
  const auto& profiles = normalized.routing.probe_profiles;
  EntryPath path("routing.probe_profiles");
  for (size_t i = 0; i < profiles.size(); ++i) {
    path.Reset(i);
    CheckProfile(path, profiles[i], ids, result);
  }
  return IdSet(ids.begin(), ids.end());
}

// Returns each WAN network claimed by an enabled failover group with the id of the first such
// group. Pass the map on to ValidateLoadBalance, which refuses those networks to its own enabled
// groups.
IdMap<std::string> ValidateFailover(const config::Config& normalized,
                                    const IdSet& probe_profile_ids, const Lookup& lookup,
                                    Result& result) {
  SeenIDs ids;
  IdMap<std::string> claims;
  const auto& groups = normalized.routing.failover;
  EntryPath path("routing.failover");
  for (size_t i = 0; i < groups.size(); ++i) {
    path.Reset(i);
    const config::WANFailover& group = groups[i];
    CheckEntryID(path, group.id, "duplicate failover group id %q", ids, result);
    CheckGroupShape(path, group.enabled, group.members.size(), group.probe_profile,
                    probe_profile_ids, result);
    CheckFailoverMembers(path, group, lookup, claims, result);
    CheckProbeTargets(path, ".probe_targets", group.probe_targets, result);
  }
  return claims;
}

// failover_members must come from ValidateFailover on the same configuration; with an empty map,
// overlaps between the two kinds of group go unreported.
void ValidateLoadBalance(const config::Config& normalized, const IdSet& probe_profile_ids,
                         const IdMap<std::string>& failover_members, const Lookup& lookup,
                         Result& result) {
  LoadBalanceStage stage;
  const auto& groups = normalized.routing.load_balance;
  EntryPath path("routing.load_balance");
  for (size_t i = 0; i < groups.size(); ++i) {
    path.Reset(i);
    CheckLoadBalanceGroup(path, groups[i], probe_profile_ids, failover_members, lookup, stage,
                          result);
  }
}

}  // namespace corvane::validate
