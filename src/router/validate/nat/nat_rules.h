// The check of the whole `nat` section: outbound rules, 1:1 rules (which register the
// external addresses they claim), port forwards, NPTv6 rules and last the NAT64 translator.
// Ids are unique per rule kind only. Pure; every structure it builds lives for one call.
#pragma once

#include <vector>

#include "config/config.h"
#include "router/validate/firewall/firewall_aliases.h"
#include "router/validate/lookup.h"
#include "router/validate/nat/port_forwards.h"
#include "router/validate/result.h"

namespace corvane::validate {

// Judges `nat.outbound`, `nat.one_to_one`, `nat.forwards`, `nat.nptv6` and `nat.nat64` of
// `normalized`, in this order, appending errors and the warnings for a `to_address` outside
// snat, unprovable IPv6 internal addresses and the NAT64 hints.
// Reads from `lookup`: network_roles, internal_prefixes, interface_addresses,
// interface_assignments and the three WireGuard structures; an address selector is a
// network id, a WireGuard selector id or an address alias id. `aliases` is what
// ValidateFirewallAliases returned and `schedule_ids` what ValidateFirewallSchedules
// returned, so both must run first.
void ValidateNATRules(const Lookup& lookup, const FirewallAliasSets& aliases,
                      const IdSet& schedule_ids, const config::Config& normalized, Result& result);

// The 1:1 section alone (paths "nat.one_to_one[%d]"): appends its messages and returns the
// external addresses that its enabled rules on WAN networks claim, for ValidatePortForwards.
// Reads lookup.network_roles, internal_prefixes, interface_addresses and
// wireguard_forward_prefixes.
[[nodiscard]] OneToOneNATRegistry ValidateOneToOneNATRules(
    const Lookup& lookup, const std::vector<config::OneToOneNATRule>& rules, Result& result);

}  // namespace corvane::validate
