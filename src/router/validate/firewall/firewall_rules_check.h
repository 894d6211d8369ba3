// The firewall section's own settings: the two default policies and the list of rules.
// Aliases, groups, schedules, profile policies and interface groups are judged by their
// own checks; a rule reaches them only through the id sets those checks return. Pure;
// safe from any thread.
#pragma once

#include <vector>

#include "config/firewall.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// `firewall.default_wan_in` (deny, reject or allow; allow also warns that it is unsafe)
// and `firewall.default_lan_out` (allow, deny or reject).
void ValidateFirewallDefaultPolicies(const config::FirewallConfig& firewall, Result& result);

// Each of `firewall.rules` ("firewall.rules[i]"): a valid, unique id ("duplicate firewall
// rule id %q"), direction, action, protocol, the interface or interfaces (ids of
// `interface_selectors`: networks, enabled WireGuard interfaces, interface groups; never
// interface names), source and destination (ValidateAddressSelector over
// `address_selectors`, an alias id of `address_aliases` passing too), ports (only with
// tcp, udp or tcp_udp; ids of `port_aliases` or port ranges), schedule and group
// (ids of `schedules` and `rule_groups`). Errors only; `enabled` is not read, so a disabled
// rule is judged like any other.
void ValidateFirewallRules(const std::vector<config::FirewallRule>& rules,
                           const IdSet& address_selectors, const IdSet& address_aliases,
                           const IdSet& port_aliases, const IdSet& rule_groups,
                           const IdSet& schedules, const IdSet& interface_selectors,
                           Result& result);

}  // namespace corvane::validate
