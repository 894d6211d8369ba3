// Checks of the routes a configuration installs: `routing.static_routes` and
// `routing.policy_routes`. They judge each route on its own and against the networks
// through the lookup maps; WAN health groups are in wan_groups.h. Pure; safe from any
// thread.
#pragma once

#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// Judges `normalized.routing.static_routes` in list order under "routing.static_routes[%d]":
// id, destination (IPv4 prefix; a default route and every overlap with an internal network
// are warnings, the overlaps in no defined order), interface, gateway (usable IPv4 address
// of the destination's and the interface's family, reachable from the interface's static
// address), metric, and a duplicate of an earlier route's destination, interface, gateway
// and metric ("%s duplicates static route %q"). Reads network_interfaces,
// interface_owners, interface_prefixes and internal_prefixes of `lookup`.
void ValidateStaticRoutes(const config::Config& normalized, const Lookup& lookup, Result& result);

// Judges `normalized.routing.policy_routes` in list order under "routing.policy_routes[%d]":
// id, source and destination selectors, WAN interface, gateway (given or the selected WAN
// network's own, IPv4 and reachable from the interface's static address), and table and
// priority, each in range and unique. Disabled routes are judged the same. Reads
// internal_prefixes, wireguard_selectors, network_roles, interface_owners, gateways and
// interface_prefixes of `lookup`. Runs after ValidateStaticRoutes in the pass.
void ValidatePolicyRoutes(const config::Config& normalized, const Lookup& lookup, Result& result);

}  // namespace corvane::validate
