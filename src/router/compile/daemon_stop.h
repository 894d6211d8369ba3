// The plan that takes away the daemons a plan starts, and nothing else: for a change that
// failed where no configuration is in force, so that no process it started stays. Pure.
#pragma once

#include "router/compile/plan.h"

namespace corvane::compile {

// Each supervised daemon's step of `plan` (the resolver, DHCPv6-PD, the time service,
// dnsmasq, the mDNS reflector, NAT64, VRRP, flow export, intrusion detection) with its
// payload disabled, in the reverse order, with ids of their new positions; the plan's id,
// time and summary kept. Links, addresses, routes, WireGuard and the firewall have no step
// in it. A disabled payload's apply stops its daemon where one runs and runs nothing where
// none does.
[[nodiscard]] ApplyPlan DaemonStopPlan(const ApplyPlan& plan);

}  // namespace corvane::compile
