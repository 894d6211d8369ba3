/*
 * Checks the names that select networks, and the overlap of internal with WAN prefixes. A selector
 * may be a network, a WireGuard interface or an interface group, so ids must not clash with each
 * other or with interface names. ValidateInterfaceGroups returns the group ids it accepted.
 * ManagementSelectorRoleSets works out which roles each selector reaches, and
 * ValidateManagementAccess uses such a map to find selectors that lead to a WAN, directly or
 * through a group.
 */
#include "router/validate/network/network_selectors.h"

#include <string>
#include <string_view>

#include "base/format.h"
#include "base/text.h"
#include "router/validate/detail/overlap_limit.h"
#include "router/validate/names.h"

namespace corvane::validate {
namespace {

// The id tests of one group, the first failing one speaking; true when the id passed.
bool CheckGroupID(const std::string& path, const std::string& id, const IdSet& group_selectors,
                  const IdMap<std::string>& interface_owners, const IdSet& earlier,
                  Result& result) {
  // Trimming only decides whether the id is blank; the later tests and the stored id use the text
  // as written.
  if (base::TrimSpace(id).empty()) {
    result.AddErrorFragment(path, ".id is required");
    return false;
  }
  if (!result.Check(path + ".id", ValidateID(id))) return false;
  if (ReservedSelectorID(id)) {
    result.AddErrorMessage(
        base::Sprintf("%s.id %q is reserved for selector wildcard use", path, id));
    return false;
  }
  if (group_selectors.contains(id)) {
    result.AddErrorMessage(base::Sprintf(
        "%s.id must not duplicate configured network or WireGuard selector id %q", path, id));
    return false;
  }
  // interface_owners maps an interface name to the id of the network using it, which the message
  // quotes.
  if (auto owner = interface_owners.find(id); owner != interface_owners.end()) {
    result.AddErrorMessage(
        base::Sprintf("%s.id must not duplicate router network interface name %q used by "
                      "network %q",
                      path, id, owner->second));
    return false;
  }
  // `earlier` holds accepted ids only, so a second group with the same refused id is reported for
  // that fault again, not as a duplicate.
  if (earlier.contains(id)) {
    result.AddErrorMessage(base::Sprintf("duplicate interface group id %q", id));
    return false;
  }
  return true;
}

void CheckGroupMembers(const std::string& path, const config::InterfaceGroupConfig& group,
                       const IdSet& group_selectors, Result& result) {
  if (group.interfaces.empty()) {
    result.AddErrorFragment(path, ".interfaces requires at least one interface selector");
    return;
  }
  // Starts afresh for each group, so two groups may share a member.
  IdSet seen;
  const std::string list_path = path + ".interfaces";
  for (size_t j = 0; j < group.interfaces.size(); ++j) {
    const std::string& member = group.interfaces[j];
    const std::string member_path = IndexPath(list_path, j);
    // One error at most for each member, in this order. Its own id is tested before the lookup,
    // which would otherwise call it unknown. In group "g" with members "lan", "g", "lan" and "x",
    // entry 1 refers to itself, entry 2 is a duplicate and entry 3 is unknown, given that "lan" is
    // configured.
    if (base::TrimSpace(member).empty()) {
      result.AddErrorFragment(member_path, " is required");
    } else if (member == group.id) {
      result.AddErrorFragment(member_path, " must not reference its own interface group");
    } else if (!group_selectors.contains(member)) {
      // group_selectors is the set of network and WireGuard ids, so naming another group as a
      // member ends here: groups do not nest.
      result.AddErrorFragment(member_path,
                              " must reference a configured network or WireGuard interface id");
    } else if (!seen.insert(member).second) {
      result.AddErrorFragment(member_path, " duplicates another interface in this group");
    }
  }
}

}  // namespace

void ValidateNetworkSelectorCollisions(const std::vector<config::NetworkConfig>& networks,
                                       const IdMap<std::string>& interface_owners, Result& result) {
  for (size_t i = 0; i < networks.size(); ++i) {
    const std::string& id = networks[i].id;
    // A blank id cannot be looked up as a name and is passed over here.
    if (id.empty()) continue;
    auto owner = interface_owners.find(id);
    if (owner == interface_owners.end()) continue;
    // The owner is not compared with the network itself, so a network whose id equals its own
    // interface name is reported too.
    result.AddErrorMessage(base::Sprintf(
        "networks[%d].id %q must not duplicate interface name used by network %q; selectors "
        "must be unambiguous",
        i, id, owner->second));
  }
}

void ValidateWANInternalPrefixOverlap(const IdMap<netaddr::Prefix>& internal_prefixes,
                                      const IdMap<netaddr::Prefix>& wan_prefixes, Result& result) {
  if (wan_prefixes.empty()) return;
  PrefixOverlapIndex wans;
  // The WAN prefixes are indexed once and each internal prefix is then looked up against them,
  // instead of comparing every pair here.
  for (const auto& [wan_id, wan] : wan_prefixes) wans.Insert(wan_id, wan);
  for (const auto& [internal_id, internal] : internal_prefixes) {
    detail::ReportOverlaps(
        wans, internal, base::Sprintf("network %q cidr", internal_id), "WAN interface prefixes",
        [&](const std::string& wan_id) {
          return base::Sprintf("network %q cidr overlaps WAN interface prefix on network %q",
                               internal_id, wan_id);
        },
        result);
  }
}

IdSet ValidateInterfaceGroups(const std::vector<config::InterfaceGroupConfig>& groups,
                              const IdSet& group_selectors,
                              const IdMap<std::string>& interface_owners, Result& result) {
  IdSet group_ids;
  for (size_t i = 0; i < groups.size(); ++i) {
    const config::InterfaceGroupConfig& group = groups[i];
    const std::string path = IndexPath("interface_groups", i);
    // A refused id is left out of the returned set, but the group's members are still checked
    // below, so both kinds of error appear in one run.
    if (CheckGroupID(path, group.id, group_selectors, interface_owners, group_ids, result)) {
      group_ids.insert(group.id);
    }
    CheckGroupMembers(path, group, group_selectors, result);
  }
  return group_ids;
}

SelectorRoleSets ManagementSelectorRoleSets(
    const IdMap<std::string>& network_roles, const WireGuardSelectorMap& wireguard_selectors,
    const std::vector<config::InterfaceGroupConfig>& groups) {
  SelectorRoleSets roles;
  // Roles are gathered in sets, so an id that names both a network and a tunnel carries the
  // network's role and "vpn".
  for (const auto& [id, role] : network_roles) roles[id].insert(role);
  for (const auto& entry : wireguard_selectors) roles[entry.first].insert("vpn");
  // A group that repeats a network, tunnel or earlier group id was refused by
  // ValidateInterfaceGroups; it must not widen what that id reaches.
  IdSet taken;
  for (const auto& group : groups) {
    // The insert stands last on purpose: only an id that is not blank and clashes with no network
    // or tunnel is marked as taken. Of two groups with the same id, the first one counts.
    if (group.id.empty() || network_roles.contains(group.id) ||
        wireguard_selectors.contains(group.id) || !taken.insert(group.id).second) {
      continue;
    }
    IdSet reached;
    for (const std::string& member : group.interfaces) {
      // Unknown members add nothing. A group of a WAN network and a tunnel ends up with "wan" and
      // "vpn".
      auto found = roles.find(member);
      if (found != roles.end()) reached.insert(found->second.begin(), found->second.end());
    }
    // A group that reaches nothing gets no entry, so callers must be ready for a failed lookup.
    if (!reached.empty()) roles[group.id].insert(reached.begin(), reached.end());
  }
  return roles;
}

void ValidateManagementAccess(std::span<const std::string> networks, bool allow_wan,
                              const IdSet& management_selectors, const SelectorRoleSets& roles,
                              Result& result) {
  IdSet seen;
  for (size_t i = 0; i < networks.size(); ++i) {
    const std::string& selector = networks[i];
    const std::string path = IndexPath("system.management.networks", i);
    if (base::TrimSpace(selector).empty()) {
      result.AddErrorFragment(path, " is required");
      continue;
    }
    // Without a known selector there are no roles to judge, so the remaining tests are skipped.
    if (!management_selectors.contains(selector)) {
      result.AddErrorFragment(
          path, " must reference a configured network, WireGuard interface, or interface group id");
      continue;
    }
    // No `continue` here: a repeated selector that reaches a WAN gets the WAN error as well.
    if (!seen.insert(selector).second) {
      result.AddErrorFragment(path, " duplicates another management network selector");
    }
    auto reached = roles.find(selector);
    // A single WAN member is enough to make a whole group count as a WAN selector.
    if (!allow_wan && reached != roles.end() && reached->second.contains("wan")) {
      result.AddErrorFragment(path,
                              " references a WAN selector; set system.management.allow_wan only "
                              "for an explicit, understood WAN-management exposure");
    }
  }
  // Depends on the flag alone and is given once, even when no listed selector reaches a WAN or the
  // list is empty.
  if (allow_wan) {
    result.AddWarningMessage(
        "system.management.allow_wan exposes the generated management API allow rule on "
        "WAN-selected networks");
  }
}

}  // namespace corvane::validate
