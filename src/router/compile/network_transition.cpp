/*
 * Turns a live and a desired configuration into one ordered list of steps by comparing sets of
 * text keys. The plan for the desired networks is built first; client stops then go in front of it
 * and removals behind it. CollectDesired gathers the keys to keep in one pass, and the cleanup
 * walks the live networks and emits a step where a key is absent. AddStep takes an id from the
 * current length, so removals appended after the renumbering continue the count.
 */
#include "router/compile/network_transition.h"

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/normalize.h"
#include "router/compile/detail/network_rules.h"
#include "router/compile/detail/normalized_passes.h"
#include "router/compile/network_steps.h"

namespace corvane::compile {
namespace {

using base::Sprintf;
using base::TextSet;
using config::NetworkConfig;

std::string ManagedAddressKey(const NetworkConfig& n) {
  if (n.interface.name.empty() || n.interface.address.empty()) return {};
  return n.interface.name + "|" + n.interface.address;
}

// Has no empty check of its own: both callers ask OwnsDefaultRoute first, which demands a name and
// a gateway.
std::string DefaultRouteKey(const NetworkConfig& n) {
  return n.interface.name + "|" + n.interface.gateway;
}

// A static WAN whose default route the per-network steps ensure.
bool OwnsDefaultRoute(const NetworkConfig& n, const detail::DefaultRouteGroups& groups) {
  const config::InterfaceConfig& i = n.interface;
  // `groups` must be built from the configuration `n` belongs to, because membership is looked up
  // by network id.
  return i.role == "wan" && i.mode == "static" && !i.name.empty() && !i.gateway.empty() &&
         !groups.Manages(n.id);
}

void AppendStaleClientStops(ApplyPlan& plan, const config::Config& current,
                            const config::Config& desired) {
  // One set per mode, so an interface that switches from dhcp to pppoe under the same name still
  // gets its DHCP client stopped.
  TextSet dhcp;
  TextSet pppoe;
  for (const NetworkConfig& n : desired.networks) {
    if (n.interface.role != "wan" || n.interface.name.empty()) continue;
    if (n.interface.mode == "dhcp") dhcp.insert(n.interface.name);
    if (n.interface.mode == "pppoe") pppoe.insert(n.interface.name);
  }
  for (const NetworkConfig& n : current.networks) {
    const config::InterfaceConfig& i = n.interface;
    if (i.role != "wan" || i.name.empty()) continue;
    if (i.mode == "dhcp" && !dhcp.contains(i.name)) {
      plan.AddStep(MakeStep<Action::kDHCPClientStop>(
          Sprintf("stop managed DHCP client on %s", i.name), DHCPClientPayload{n.id, i.name}));
    } else if (i.mode == "pppoe" && !pppoe.contains(i.name)) {
      // Only these two fields are set, so the live network's PPPoE credentials do not travel in a
      // stop step.
      PPPoEClientPayload payload;
      payload.network_id = n.id;
      payload.interface = i.name;
      plan.AddStep(MakeStep<Action::kPPPoEClientStop>(
          Sprintf("stop managed PPPoE client on %s", i.name), std::move(payload)));
    }
  }
}

void PrependStaleClientStops(ApplyPlan& plan, const config::Config& current,
                             const config::Config& desired) {
  ApplyPlan stops;
  AppendStaleClientStops(stops, current, desired);
  if (stops.steps.empty()) return;
  // Both lists were numbered from step-001, so after two stops the old step-001 must become
  // step-003. Only `steps` is replaced; the plan keeps its risk level and other fields.
  stops.steps.insert(stops.steps.end(), std::make_move_iterator(plan.steps.begin()),
                     std::make_move_iterator(plan.steps.end()));
  plan.steps = std::move(stops.steps);
  RenumberSteps(plan);
}

// What the desired configuration keeps; the cleanup removes the rest.
struct DesiredState {
  // Desired interface names of any role and mode; a device whose name is here is not deleted, even
  // if it changes its kind.
  TextSet names;
  TextSet vrf_devices;
  TextSet vrf_members;
  // May hold the empty key of an incomplete network; the lookup skips empty keys, so it matches
  // nothing.
  TextSet static_addresses;
  TextSet default_routes;
  TextSet vlan_devices;
};

DesiredState CollectDesired(const config::Config& desired) {
  DesiredState d;
  const detail::DefaultRouteGroups groups(desired);
  for (const NetworkConfig& n : desired.networks) {
    const config::InterfaceConfig& i = n.interface;
    if (!i.name.empty()) d.names.insert(i.name);
    if (detail::HasVRF(n)) {
      d.vrf_devices.insert(i.vrf->name);
      d.vrf_members.insert(i.name);
    }
    if (i.mode == "static") d.static_addresses.insert(ManagedAddressKey(n));
    if (OwnsDefaultRoute(n, groups)) d.default_routes.insert(DefaultRouteKey(n));
    std::string vlan = ManagedVLANInterfaceName(n);
    if (!vlan.empty()) d.vlan_devices.insert(std::move(vlan));
  }
  return d;
}

// Address, default route and VRF membership of one current network.
void AppendStaleStateSteps(ApplyPlan& plan, const NetworkConfig& n, const DesiredState& d,
                           const detail::DefaultRouteGroups& groups) {
  const config::InterfaceConfig& i = n.interface;
  const std::string address_key = ManagedAddressKey(n);
  // A network that leaves static mode adds no desired key, so its old address is removed even when
  // the interface stays.
  if (i.mode == "static" && !address_key.empty() && !d.static_addresses.contains(address_key)) {
    plan.AddStep(MakeStep<Action::kAddressRemove>(
        Sprintf("remove stale managed address %s from %s", i.address, i.name),
        InterfaceAddressPayload{n.id, i.name, i.role, i.address}));
  }
  if (OwnsDefaultRoute(n, groups) && !d.default_routes.contains(DefaultRouteKey(n))) {
    plan.AddStep(MakeStep<Action::kDefaultRouteRemove>(
        Sprintf("remove stale default route via %s on %s", i.gateway, i.name),
        DefaultRoutePayload{n.id, i.name, i.gateway}));
  }
  // Membership is kept without the VRF's name, so an interface that moves from one VRF to another
  // gets no clear step.
  if (detail::HasVRF(n) && !i.name.empty() && !d.vrf_members.contains(i.name)) {
    InterfaceVRFPayload payload;
    payload.network_id = n.id;
    payload.interface = i.name;
    plan.AddStep(MakeStep<Action::kVRFClear>(Sprintf("clear stale VRF assignment from %s", i.name),
                                             std::move(payload)));
  }
}

// Managed VRF, VLAN, bridge and bond devices of one current network.
void AppendStaleDeviceSteps(ApplyPlan& plan, const NetworkConfig& n, const DesiredState& d,
                            TextSet& deleted_vrfs) {
  const config::InterfaceConfig& i = n.interface;
  // The insert comes last so that a name is recorded only when its step is emitted. With two live
  // networks in VRF blue, the first emits the deletion and the second finds the name present.
  if (detail::HasVRF(n) && !d.vrf_devices.contains(i.vrf->name) && !d.names.contains(i.vrf->name) &&
      deleted_vrfs.insert(i.vrf->name).second) {
    plan.AddStep(MakeStep<Action::kInterfaceDelete>(
        Sprintf("delete stale managed VRF interface %s", i.vrf->name),
        InterfacePayload{n.id, i.vrf->name, "vrf"}));
  }
  std::string vlan = ManagedVLANInterfaceName(n);
  if (!vlan.empty() && !d.vlan_devices.contains(vlan) && !d.names.contains(vlan)) {
    // The text is built before the call because the evaluation order of arguments is unspecified,
    // and `vlan` could already be moved from.
    std::string text = Sprintf("delete stale managed VLAN interface %s", vlan);
    plan.AddStep(MakeStep<Action::kInterfaceDelete>(
        std::move(text), InterfacePayload{n.id, std::move(vlan), i.role}));
  }
  const bool stale_name = !i.name.empty() && !d.names.contains(i.name);
  if (i.bridge.has_value() && stale_name) {
    plan.AddStep(MakeStep<Action::kInterfaceDelete>(
        Sprintf("delete stale managed bridge interface %s", i.name),
        InterfacePayload{n.id, i.name, i.role}));
  }
  if (i.bond.has_value() && stale_name) {
    plan.AddStep(MakeStep<Action::kInterfaceDelete>(
        Sprintf("delete stale managed bond interface %s", i.name),
        InterfacePayload{n.id, i.name, i.role}));
  }
}

void AppendCleanupSteps(ApplyPlan& plan, const config::Config& current,
                        const config::Config& desired) {
  const DesiredState d = CollectDesired(desired);
  const detail::DefaultRouteGroups current_groups(current);
  TextSet deleted_vrfs;
  for (const NetworkConfig& n : current.networks) {
    AppendStaleStateSteps(plan, n, d, current_groups);
    AppendStaleDeviceSteps(plan, n, d, deleted_vrfs);
  }
}

}  // namespace

ApplyPlan NetworkTransitionPlan(const config::Config& current, const config::Config& desired,
                                bool has_current) {
  // Keys are compared as plain text, so both sides must go through the same normalization.
  const config::Config live = has_current ? config::Normalize(current) : config::Config();
  return detail::NetworkTransitionPlanOfNormalized(live, config::Normalize(desired), has_current);
}

namespace detail {

ApplyPlan NetworkTransitionPlanOfNormalized(const config::Config& live, const config::Config& want,
                                            bool has_current, const PlanStamp& stamp) {
  ApplyPlan plan = NetworkPlanOfNormalized(want, stamp);
  if (!has_current) return plan;
  PrependStaleClientStops(plan, live, want);
  AppendCleanupSteps(plan, live, want);
  return plan;
}

}  // namespace detail

}  // namespace corvane::compile
