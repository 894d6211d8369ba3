// The per-network steps of a plan: for each network of a configuration, what makes the
// host's links, virtual devices, VRF membership, MTU, addresses, default routes and client
// processes match it, and the hand-over of WAN interfaces from NetworkManager. Pure: the
// steps depend on the configuration alone (plan id and time aside), and nothing fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "router/compile/plan.h"

namespace corvane::compile {

// A new plan (fresh id, created now, risk "medium") with the per-network steps of the
// normalized `config`, in network order. Without any step its summary is "no WAN/LAN
// interface changes required" and its risk "low". Each NetworkManager hand-over and each
// VRF (name and table) appears once per plan, however many networks share it.
[[nodiscard]] ApplyPlan NetworkPlanForCurrent(const config::Config& config);

// The interface names that NetworkManager must let go of for a WAN network, in order: the
// VLAN parent and the managed VLAN device, then the PPPoE parent of a PPPoE network or the
// interface name otherwise; trimmed, without empty or repeated names. Empty for other roles.
[[nodiscard]] std::vector<std::string> NetworkManagerWANOwnershipTargets(
    const config::NetworkConfig& network);

// The VLAN device that the network manages: empty without a VLAN section; the PPPoE parent
// when the network runs PPPoE over the VLAN; otherwise the interface name.
[[nodiscard]] std::string ManagedVLANInterfaceName(const config::NetworkConfig& network);

// Whether an enabled failover or load-balance group has a member on `network_id`, and so
// owns that network's default route.
[[nodiscard]] bool WANDefaultRouteManagedByDefaultGroup(const config::Config& config,
                                                        std::string_view network_id);

}  // namespace corvane::compile
