// Checks that keep network selectors unambiguous and apart: network ids against interface
// names, internal prefixes against WAN interface prefixes, interface groups, and the
// networks on which the management API may be reached. The listen address and gateway
// tests live in selectors.h. Pure apart from appending to the Result; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/netaddr/ip.h"
#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// Selector id to the role words it reaches: a network its own role, a WireGuard interface
// "vpn", an interface group the union of its members' roles.
using SelectorRoleSets = IdMap<IdSet>;

// A network id that is also a key of `interface_owners` (Lookup::interface_owners), its
// own interface name included: one error per such network, in stored order.
void ValidateNetworkSelectorCollisions(const std::vector<config::NetworkConfig>& networks,
                                       const IdMap<std::string>& interface_owners, Result& result);

// One error for every pair of an internal prefix (Lookup::internal_prefixes) and a WAN
// interface prefix (Lookup::wan_prefixes) that overlap, in key order of the two maps.
void ValidateWANInternalPrefixOverlap(const IdMap<netaddr::Prefix>& internal_prefixes,
                                      const IdMap<netaddr::Prefix>& wan_prefixes, Result& result);

// The `interface_groups` under interface_groups[i]: their ids, then their members, which
// must be ids of `group_selectors` (Lookup::interface_selectors: network and enabled
// WireGuard ids), so groups hold no groups or interface names. Returns the ids of the groups
// whose id passed every test; they join the management selector set
// (ManagementSelectorSet) and the firewall rule interface selectors.
[[nodiscard]] IdSet ValidateInterfaceGroups(const std::vector<config::InterfaceGroupConfig>& groups,
                                            const IdSet& group_selectors,
                                            const IdMap<std::string>& interface_owners,
                                            Result& result);

// The role sets of every network (Lookup::network_roles), WireGuard selector
// (Lookup::wireguard_selectors) and interface group of `groups` with a contributing member.
// A group whose id is already a network, WireGuard or earlier group id adds nothing, so
// that a refused group never widens what that id reaches.
[[nodiscard]] SelectorRoleSets ManagementSelectorRoleSets(
    const IdMap<std::string>& network_roles, const WireGuardSelectorMap& wireguard_selectors,
    const std::vector<config::InterfaceGroupConfig>& groups);

// `system.management.networks` under system.management.networks[i], against the
// management selector set (ManagementSelectorSet with the group ids) and the role sets.
// A selector that reaches a WAN network needs `allow_wan`, which always adds a warning.
void ValidateManagementAccess(std::span<const std::string> networks, bool allow_wan,
                              const IdSet& management_selectors, const SelectorRoleSets& roles,
                              Result& result);

}  // namespace corvane::validate
