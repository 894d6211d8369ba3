/*
 * Turns each named network of a normalized configuration into ordered plan steps: first the
 * devices it needs, then link, VRF membership and MTU, then addressing. The order matters because
 * later steps name devices that earlier ones create. One PlanState runs through the whole pass, so
 * a NetworkManager release or a VRF shared by several networks is emitted once. The set of
 * networks owned by failover or load-balance groups is built before the loop and decides who
 * installs a default route. Steps hold copies of the configuration's values, so the plan outlives
 * its input.
 */
#include "router/compile/network_steps.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "base/time.h"
#include "config/normalize.h"
#include "router/compile/detail/network_rules.h"
#include "router/compile/plan_id.h"

namespace corvane::compile {
namespace {

using base::Sprintf;
using config::NetworkConfig;

// What lives for one compilation: hand-overs and VRFs already in the plan.
struct PlanState {
  // A reference, so the groups object has to outlive this state.
  const detail::DefaultRouteGroups& groups;
  // Keyed by interface name alone: the first network to name an interface supplies the id, role
  // and mode of the release step.
  base::TextSet handed_over;
  base::TextSet vrfs;  // VRF name, "|", table
};

// Only a truly empty mode takes the default. A blank such as " " gets it because normalization has
// already reduced it to empty.
std::string BondMode(const config::BondConfig& bond) {
  return bond.mode.empty() ? "active-backup" : bond.mode;
}

// Only 0 takes the default of 100; -5 passes through unchanged.
int64_t BondMIIMonitorMS(const config::BondConfig& bond) {
  return bond.miimon_ms == 0 ? 100 : bond.miimon_ms;
}

std::string NetworkVRFName(const NetworkConfig& n) {
  return n.interface.vrf.has_value() ? n.interface.vrf->name : std::string();
}

// Rows: NetworkManager hand-over, VRF, bridge, bond, VLAN parent and device.
void AppendDeviceSteps(ApplyPlan& plan, const NetworkConfig& n, PlanState& state) {
  const config::InterfaceConfig& i = n.interface;
  // Empty for networks that are not WAN. The loop variable is a mutable reference so that the name
  // can be moved into the payload.
  for (std::string& target : NetworkManagerWANOwnershipTargets(n)) {
    if (!state.handed_over.insert(target).second) continue;
    // The text is built before the payload because argument evaluation order is unspecified and
    // the payload moves target away.
    std::string text = Sprintf("release NetworkManager ownership for WAN interface %s", target);
    plan.AddStep(MakeStep<Action::kNetworkManagerReconcile>(
        std::move(text), NetworkManagerPayload{n.id, std::move(target), i.role, i.mode, false}));
  }
  // HasVRF has to come first, as it guards the reads of i.vrf. The key for table 100 of blue is
  // "blue|100", so the same name with another table gives a second step. PPPoE networks pass here
  // too, although their membership is left to the client.
  if (detail::HasVRF(n) && state.vrfs.insert(Sprintf("%s|%d", i.vrf->name, i.vrf->table)).second) {
    plan.AddStep(MakeStep<Action::kVRFEnsure>(
        Sprintf("ensure VRF %s uses routing table %d", i.vrf->name, i.vrf->table),
        VRFPayload{n.id, i.vrf->name, i.vrf->table}));
  }
  if (i.bridge.has_value()) {
    plan.AddStep(MakeStep<Action::kBridgeEnsure>(
        Sprintf("ensure bridge %s exists with %d member(s)", i.name, i.bridge->members.size()),
        BridgePayload{n.id, i.name, i.role, i.bridge->members, i.bridge->stp,
                      i.bridge->vlan_filtering, i.bridge->vlans}));
  }
  if (i.bond.has_value()) {
    plan.AddStep(MakeStep<Action::kBondEnsure>(
        Sprintf("ensure bond %s exists with %d member(s)", i.name, i.bond->members.size()),
        BondPayload{n.id, i.name, i.role, i.bond->members, BondMode(*i.bond),
                    BondMIIMonitorMS(*i.bond)}));
  }
  if (i.vlan.has_value()) {
    const std::string& parent = i.vlan->parent;
    // Not deduplicated: two VLANs on eth0 bring eth0 up twice, once for each network.
    plan.AddStep(MakeStep<Action::kLinkUp>(
        Sprintf("bring VLAN parent %s link up for network %s", parent, n.id),
        InterfacePayload{n.id, parent, "parent"}));
    std::string device = ManagedVLANInterfaceName(n);
    std::string text = Sprintf("ensure VLAN interface %s exists on %s with VLAN ID %d", device,
                               parent, i.vlan->id);
    plan.AddStep(MakeStep<Action::kVLANEnsure>(
        std::move(text), VLANPayload{n.id, std::move(device), parent, i.vlan->id}));
  }
}

// Rows: PPPoE parent link, VRF membership, the interface's own link and MTU.
void AppendLinkSteps(ApplyPlan& plan, const NetworkConfig& n) {
  const config::InterfaceConfig& i = n.interface;
  const bool pppoe = i.mode == "pppoe";
  // With PPPoE over a VLAN this parent is the VLAN device, which the device steps have already
  // created.
  if (pppoe && i.pppoe.has_value() && !i.pppoe->parent.empty()) {
    plan.AddStep(MakeStep<Action::kLinkUp>(
        Sprintf("bring PPPoE parent %s link up for WAN network %s", i.pppoe->parent, n.id),
        InterfacePayload{n.id, i.pppoe->parent, "parent"}));
  }
  if (pppoe) return;  // the client creates the PPP link and takes VRF and MTU with it
  if (detail::HasVRF(n)) {
    plan.AddStep(
        MakeStep<Action::kVRFSet>(Sprintf("assign %s to VRF %s", i.name, i.vrf->name),
                                  InterfaceVRFPayload{n.id, i.name, i.vrf->name, i.vrf->table}));
  }
  plan.AddStep(
      MakeStep<Action::kLinkUp>(Sprintf("bring %s link up for %s network %s", i.name, i.role, n.id),
                                InterfacePayload{n.id, i.name, i.role}));
  // Zero and negative values both mean no MTU step.
  if (i.mtu > 0) {
    plan.AddStep(MakeStep<Action::kMTUEnsure>(Sprintf("ensure %s MTU is %d", i.name, i.mtu),
                                              InterfaceMTUPayload{n.id, i.name, i.role, i.mtu}));
  }
}

// Rows: one addressing step by mode (PPPoE client, static address and default route, DHCP).
void AppendAddressingSteps(ApplyPlan& plan, const NetworkConfig& n, const PlanState& state) {
  const config::InterfaceConfig& i = n.interface;
  if (i.mode == "pppoe") {
    // PPPoE mode without its section has no parent or credentials to use, so the network gets no
    // addressing step.
    if (!i.pppoe.has_value()) return;
    const config::PPPoEConfig& p = *i.pppoe;
    plan.AddStep(MakeStep<Action::kPPPoEClientEnsure>(
        Sprintf("ensure PPPoE client is running on %s over %s", i.name, p.parent),
        PPPoEClientPayload{n.id, i.name, p.parent, NetworkVRFName(n), p.username, p.password,
                           p.service_name, p.ac_name, i.mtu, !state.groups.Manages(n.id)}));
    return;
  }
  if (i.mode == "static") {
    if (!i.address.empty()) {
      plan.AddStep(MakeStep<Action::kAddressEnsure>(
          Sprintf("ensure %s has static address %s", i.name, i.address),
          InterfaceAddressPayload{n.id, i.name, i.role, i.address}));
    }
    // The route follows the address because its gateway is normally reached through that address's
    // subnet. An empty address does not suppress the route.
    if (i.role == "wan" && !i.gateway.empty() && !state.groups.Manages(n.id)) {
      plan.AddStep(MakeStep<Action::kDefaultRouteEnsure>(
          Sprintf("ensure default route via %s on %s", i.gateway, i.name),
          DefaultRoutePayload{n.id, i.name, i.gateway}));
    }
    return;
  }
  // A LAN in dhcp mode falls through without an addressing step, and so does an unknown mode.
  if (i.mode == "dhcp" && i.role == "wan") {
    plan.AddStep(MakeStep<Action::kDHCPClientEnsure>(
        Sprintf("ensure DHCP client is running on WAN interface %s", i.name),
        DHCPClientPayload{n.id, i.name}));
  }
}

// Keeps first-seen order, which a set would lose. The linear search is cheap, as one network
// offers at most three candidates.
void AddCandidate(std::vector<std::string>& out, std::string_view candidate) {
  const std::string_view name = base::TrimSpace(candidate);
  if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) return;
  out.emplace_back(name);
}

}  // namespace

namespace detail {

DefaultRouteGroups::DefaultRouteGroups(const config::Config& config) {
  // Disabled groups claim nothing. A network in several groups is stored once, and lookups compare
  // the id exactly, without trimming.
  for (const config::WANFailover& g : config.routing.failover) {
    if (!g.enabled) continue;
    for (const config::WANFailoverMember& m : g.members) members_.insert(m.network_id);
  }
  for (const config::WANLoadBalance& g : config.routing.load_balance) {
    if (!g.enabled) continue;
    for (const config::WANLoadBalanceMember& m : g.members) members_.insert(m.network_id);
  }
}

ApplyPlan NetworkPlanOfNormalized(const config::Config& config, const PlanStamp& stamp) {
  ApplyPlan plan;
  plan.id = NewPlanID(stamp.random, stamp.clock);
  plan.created_at = stamp.clock.Now();
  plan.summary = "configure WAN/LAN interface and route state";
  plan.risk_level = "medium";
  const DefaultRouteGroups groups(config);
  // Fresh for each plan, so deduplication does not carry over from one compile to the next.
  PlanState state{groups, {}, {}};
  for (const NetworkConfig& n : config.networks) {
    // Skips the whole network, including any VLAN, bridge or VRF section it has.
    if (n.interface.name.empty()) continue;
    AppendDeviceSteps(plan, n, state);
    AppendLinkSteps(plan, n);
    AppendAddressingSteps(plan, n, state);
  }
  if (plan.steps.empty()) {
    plan.summary = "no WAN/LAN interface changes required";
    plan.risk_level = "low";
  }
  return plan;
}

}  // namespace detail

// The normalized configuration is needed only until the call returns, since the steps own their
// strings and lists.
ApplyPlan NetworkPlanForCurrent(const config::Config& config) {
  return detail::NetworkPlanOfNormalized(config::Normalize(config));
}

std::vector<std::string> NetworkManagerWANOwnershipTargets(const NetworkConfig& network) {
  std::vector<std::string> out;
  const config::InterfaceConfig& i = network.interface;
  // The role is trimmed here because callers may pass a network that was not normalized, such as
  // one with role " wan ".
  if (base::TrimSpace(i.role) != "wan") return out;
  if (i.vlan.has_value()) {
    AddCandidate(out, i.vlan->parent);
    AddCandidate(out, ManagedVLANInterfaceName(network));
  }
  // A section with an empty parent yields no name here, while PPPoE mode without a section falls
  // back to the interface name.
  if (i.mode == "pppoe" && i.pppoe.has_value()) {
    AddCandidate(out, i.pppoe->parent);
  } else {
    AddCandidate(out, i.name);
  }
  return out;
}

std::string ManagedVLANInterfaceName(const NetworkConfig& network) {
  const config::InterfaceConfig& i = network.interface;
  if (!i.vlan.has_value()) return {};
  // For ppp0 running over eth0.7 the VLAN device is eth0.7. With an empty parent the interface
  // name is used instead.
  if (i.mode == "pppoe" && i.pppoe.has_value() && !i.pppoe->parent.empty()) {
    return i.pppoe->parent;
  }
  return i.name;
}

bool WANDefaultRouteManagedByDefaultGroup(const config::Config& config,
                                          std::string_view network_id) {
  // Builds the full set for a single lookup, so a loop over networks should keep one
  // DefaultRouteGroups.
  return detail::DefaultRouteGroups(config).Manages(network_id);
}

}  // namespace corvane::compile
