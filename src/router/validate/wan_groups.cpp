/*
 * Validates the routing probe profiles, failover groups and load-balance groups of a config,
 * adding each problem to a shared Result and carrying on, so one run can report many.
 * ValidateProbeProfiles comes first, because the id set it returns is what both group validators
 * look probe_profile up in. ValidateFailover then returns a map from WAN network id to the enabled
 * failover group that holds it, and ValidateLoadBalance reads that map to keep a WAN out of both
 * kinds of group. State that spans groups lives in the three entry functions; state for one group
 * lives in the member checks.
 */
#include "router/validate/wan_groups.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "router/validate/endpoints.h"
#include "router/validate/names.h"
#include "router/validate/routing_selectors.h"

namespace corvane::validate {
namespace {

// A missing, malformed or repeated id; only a valid new one is recorded.
void CheckID(const std::string& path, const std::string& id, std::string_view duplicate_format,
             IdSet& ids, Result& result) {
  if (id.empty()) {
    result.AddErrorFragment(path, ".id is required");
    return;
  }
  // Returning here keeps a malformed id out of ids, so a group that names such a profile is also
  // told that the profile is unknown.
  if (!result.Check(path + ".id", ValidateID(id))) return;
  // The first holder keeps the id and each later one is reported, including a third or fourth.
  if (!ids.insert(id).second) result.AddErrorMessage(base::Sprintf(duplicate_format, id));
}

// Targets of one list, compared in canonical form; an invalid one is not compared.
void CheckProbeTargets(const std::string& list_path, const std::vector<std::string>& targets,
                       Result& result) {
  std::unordered_map<std::string, std::string> seen;  // canonical target -> first path
  for (size_t m = 0; m < targets.size(); ++m) {
    std::string path = IndexPath(list_path, m);
    base::Status valid = ValidateProbeTarget(targets[m]);
    if (!valid) {
      result.AddError(path, valid.error());
      // An invalid target must not go on to CanonicalProbeTarget, nor become the first path that a
      // later target is said to duplicate.
      continue;
    }
    // emplace leaves an existing entry alone, so repeats name the first occurrence: with the same
    // target at 0, 1 and 2, both 1 and 2 are reported as duplicates of 0.
    auto [first, inserted] = seen.emplace(CanonicalProbeTarget(targets[m]), path);
    if (!inserted) result.AddErrorMessage(base::Sprintf("%s duplicates %s", path, first->second));
  }
}

// Holds the rules common to failover and load-balance groups. The member count is of raw entries,
// so two entries for one network pass here and are caught by the duplicate check of the member
// loop. A disabled group may have one member or none.
void CheckGroupShape(const std::string& path, bool enabled, size_t members,
                     const std::string& probe_profile, const IdSet& probe_profile_ids,
                     Result& result) {
  if (enabled && members < 2) {
    result.AddErrorFragment(path, ".members requires at least two WAN members when enabled");
  }
  // An empty name means that no profile was chosen, which is allowed.
  if (!probe_profile.empty() && !probe_profile_ids.contains(probe_profile)) {
    result.AddErrorMessage(
        base::Sprintf("%s.probe_profile references unknown routing probe "
                      "profile %q",
                      path, probe_profile));
  }
}

// A network without a role entry is not a WAN, so it makes no claim on behalf of its group.
bool IsWAN(const Lookup& lookup, const std::string& network_id) {
  auto role = lookup.network_roles.find(network_id);
  return role != lookup.network_roles.end() && role->second == "wan";
}

// The member's gateway, or its network's when it names none, judged once it parses: the
// rule of the member itself has already spoken about a given value.
void CheckMemberGateway(const std::string& path, const std::string& network_id,
                        const std::string& gateway, std::string_view ipv6_fragment,
                        const Lookup& lookup, Result& result) {
  // A view is enough, since it points either at the caller's string or at an entry of lookup, and
  // both outlive this call.
  std::string_view effective = gateway;
  if (effective.empty()) {
    if (auto it = lookup.gateways.find(network_id); it != lookup.gateways.end()) {
      effective = it->second;
    }
  }
  auto addr = netaddr::ParseAddr(effective);
  if (!addr.has_value()) return;
  // There is no return after the IPv6 error, so such an address still goes through the
  // reachability check below.
  if (addr->Is6()) result.AddErrorFragment(path, ipv6_fragment);
  // Reachability is judged only for networks with an entry in interface_prefixes; for others there
  // is nothing to compare the gateway with.
  if (auto it = lookup.interface_prefixes.find(network_id); it != lookup.interface_prefixes.end()) {
    ValidateGatewayReachable(*addr, it->second, path + ".gateway", result);
  }
}

void CheckProfile(const std::string& path, const config::RoutingProbeProfile& profile, IdSet& ids,
                  Result& result) {
  CheckID(path, profile.id, "duplicate routing probe profile id %q", ids, result);
  if (!profile.mode.empty() && profile.mode != "icmp") {
    result.AddErrorFragment(path, ".mode must be icmp");
  }
  // Zero means unset and passes even where it lies outside the range: for timeout_ms, 0 and 500
  // are accepted, while 499, 30001 and -1 are errors.
  auto out_of = [](int64_t value, int64_t low, int64_t high) {
    return value != 0 && (value < low || value > high);
  };
  if (out_of(profile.failure_threshold, 1, 10)) {
    result.AddErrorFragment(path, ".failure_threshold must be between 1 and 10");
  }
  if (out_of(profile.recovery_threshold, 1, 10)) {
    result.AddErrorFragment(path, ".recovery_threshold must be between 1 and 10");
  }
  if (out_of(profile.timeout_ms, 500, 30000)) {
    result.AddErrorFragment(path, ".timeout_ms must be between 500 and 30000");
  }
  CheckProbeTargets(path + ".targets", profile.targets, result);
}

using MetricUsers = std::unordered_map<int64_t, std::string>;

// The checks on a member do not depend on each other, so one member can collect several errors.
// members and metrics start empty for each group, while claims is carried from group to group by
// the caller.
void CheckFailoverMembers(const std::string& path, const config::WANFailover& group,
                          const Lookup& lookup, IdMap<std::string>& claims, Result& result) {
  std::unordered_set<std::string> members;
  MetricUsers metrics;  // effective metric -> network id of the member that used it
  for (size_t m = 0; m < group.members.size(); ++m) {
    const config::WANFailoverMember& member = group.members[m];
    const std::string mp = IndexPath(path + ".members", m);
    if (base::Status valid = ValidateFailoverMember(member.network_id, member.gateway,
                                                    lookup.network_roles, lookup.gateways);
        !valid) {
      result.AddError(mp, valid.error());
    }
    // Blank ids are skipped, or two members without an id would be reported as duplicates of one
    // another.
    if (!member.network_id.empty()) {
      // The test within the group comes first, so a WAN listed twice in one group gets this error
      // and not a second one saying that its own group already uses it.
      if (!members.insert(member.network_id).second) {
        result.AddErrorFragment(mp, ".network_id duplicates another member");
      } else if (group.enabled && IsWAN(lookup, member.network_id)) {
        // Only enabled groups claim a WAN, so a disabled group can list the same networks as an
        // active one. The first group keeps the claim and later ones are reported against it.
        auto [owner, inserted] = claims.emplace(member.network_id, group.id);
        if (!inserted) {
          result.AddErrorMessage(base::Sprintf(
              "%s.network_id is already used by enabled failover group %q", mp, owner->second));
        }
      }
    }
    // A metric out of range is reported but not recorded, so it cannot also cause a duplicate
    // error.
    if (member.metric < 0 || member.metric > 65535) {
      result.AddErrorFragment(mp, ".metric must be between 0 and 65535");
    } else {
      // An unset metric follows the member's position: index 0 gets 100, index 1 gets 200. An
      // explicit 200 at index 0 therefore collides with an unset metric at index 1.
      const int64_t effective =
          member.metric == 0 ? 100 * (static_cast<int64_t>(m) + 1) : member.metric;
      auto [user, inserted] = metrics.emplace(effective, member.network_id);
      if (!inserted) {
        result.AddErrorMessage(base::Sprintf("%s.metric duplicates member %q", mp, user->second));
      }
    }
    CheckMemberGateway(mp, member.network_id, member.gateway,
                       ".gateway IPv6 WAN failover is not supported yet", lookup, result);
  }
}

// Carries what earlier load-balance groups have used through one ValidateLoadBalance call.
// Disabled groups add to ids but not to the two maps.
struct LoadBalanceStage {
  IdSet ids;
  MetricUsers metrics;         // effective metric -> id of the enabled group
  IdMap<std::string> members;  // WAN network id -> id of the enabled group
};

// Follows the same course as the failover member check, with a weight in place of the metric and
// one more place to look for a WAN already in use.
void CheckLoadBalanceMembers(const std::string& path, const config::WANLoadBalance& group,
                             const IdMap<std::string>& failover_members, const Lookup& lookup,
                             IdMap<std::string>& claims, Result& result) {
  std::unordered_set<std::string> members;
  for (size_t m = 0; m < group.members.size(); ++m) {
    const config::WANLoadBalanceMember& member = group.members[m];
    const std::string mp = IndexPath(path + ".members", m);
    if (base::Status valid = ValidateLoadBalanceMember(member.network_id, member.gateway,
                                                       lookup.network_roles, lookup.gateways);
        !valid) {
      result.AddError(mp, valid.error());
    }
    if (!member.network_id.empty()) {
      if (!members.insert(member.network_id).second) {
        result.AddErrorFragment(mp, ".network_id duplicates another member");
      } else if (group.enabled && IsWAN(lookup, member.network_id)) {
        // Failover claims are looked up first, and a WAN found there is not claimed here. If two
        // load-balance groups list it, both errors name the failover group.
        if (auto failover = failover_members.find(member.network_id);
            failover != failover_members.end()) {
          result.AddErrorMessage(base::Sprintf(
              "%s.network_id is already used by enabled failover group %q", mp, failover->second));
        } else if (auto [owner, inserted] = claims.emplace(member.network_id, group.id);
                   !inserted) {
          result.AddErrorMessage(base::Sprintf(
              "%s.network_id is already used by enabled load-balance group %q", mp, owner->second));
        }
      }
    }
    // An unset weight counts as 1. Weights may repeat, unlike failover metrics; 256 passes, while
    // 257 and -1 fail.
    const int64_t weight = member.weight == 0 ? 1 : member.weight;
    if (weight < 1 || weight > 256) {
      result.AddErrorFragment(mp, ".weight must be between 1 and 256");
    }
    CheckMemberGateway(mp, member.network_id, member.gateway,
                       ".gateway IPv6 WAN load balancing is not supported yet", lookup, result);
  }
}

void CheckLoadBalanceGroup(const std::string& path, const config::WANLoadBalance& group,
                           const IdSet& probe_profile_ids,
                           const IdMap<std::string>& failover_members, const Lookup& lookup,
                           LoadBalanceStage& stage, Result& result) {
  CheckID(path, group.id, "duplicate load-balance group id %q", stage.ids, result);
  CheckGroupShape(path, group.enabled, group.members.size(), group.probe_profile, probe_profile_ids,
                  result);
  // Unset becomes 100 before the uniqueness test, so two enabled groups that both leave the metric
  // out collide and the second is reported.
  const int64_t metric = group.metric == 0 ? 100 : group.metric;
  // Zero has already been replaced, so testing for below 0 does enforce the lower bound of 1 given
  // in the message.
  if (metric < 0 || metric > 65535) {
    result.AddErrorFragment(path, ".metric must be between 1 and 65535");
  } else if (group.enabled) {
    auto [owner, inserted] = stage.metrics.emplace(metric, group.id);
    if (!inserted) {
      result.AddErrorMessage(
          base::Sprintf("%s.metric duplicates enabled load-balance group %q", path, owner->second));
    }
  }
  // Disabled groups go through the member and target checks too; they only skip the claims on
  // WANs.
  CheckLoadBalanceMembers(path, group, failover_members, lookup, stage.members, result);
  CheckProbeTargets(path + ".probe_targets", group.probe_targets, result);
}

}  // namespace

// The returned set holds each well-formed id, even of a profile with other errors, so a bad
// timeout does not also make the groups using that profile fail with an unknown reference.
IdSet ValidateProbeProfiles(const config::Config& normalized, Result& result) {
  IdSet ids;
  const auto& profiles = normalized.routing.probe_profiles;
  for (size_t i = 0; i < profiles.size(); ++i) {
    CheckProfile(IndexPath("routing.probe_profiles", i), profiles[i], ids, result);
  }
  return ids;
}

// Returns the claims of enabled groups only. Pass the result on to ValidateLoadBalance; with an
// empty map, overlaps between the two kinds would go unnoticed.
IdMap<std::string> ValidateFailover(const config::Config& normalized,
                                    const IdSet& probe_profile_ids, const Lookup& lookup,
                                    Result& result) {
  IdSet ids;
  IdMap<std::string> claims;
  const auto& groups = normalized.routing.failover;
  for (size_t i = 0; i < groups.size(); ++i) {
    const std::string path = IndexPath("routing.failover", i);
    const config::WANFailover& group = groups[i];
    CheckID(path, group.id, "duplicate failover group id %q", ids, result);
    CheckGroupShape(path, group.enabled, group.members.size(), group.probe_profile,
                    probe_profile_ids, result);
    CheckFailoverMembers(path, group, lookup, claims, result);
    CheckProbeTargets(path + ".probe_targets", group.probe_targets, result);
  }
  return claims;
}

void ValidateLoadBalance(const config::Config& normalized, const IdSet& probe_profile_ids,
                         const IdMap<std::string>& failover_members, const Lookup& lookup,
                         Result& result) {
  LoadBalanceStage stage;
  const auto& groups = normalized.routing.load_balance;
  for (size_t i = 0; i < groups.size(); ++i) {
    CheckLoadBalanceGroup(IndexPath("routing.load_balance", i), groups[i], probe_profile_ids,
                          failover_members, lookup, stage, result);
  }
}

}  // namespace corvane::validate
