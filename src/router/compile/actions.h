// The vocabulary of plan steps: the 40 actions, each with its one domain and one payload
// record, and which part of the compiler emits it. The compiler builds steps from this
// table, and the executor's validation and dispatch check steps against it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "router/compile/payload.h"

namespace corvane::compile {

// In the order in which a compiled plan holds them.
enum class Action : uint8_t {
  // The numeric value of an enumerator is its row in kActions, so a new action goes into the same
  // place in both lists and raises kActionCount. This stop and the next are emitted by the network
  // transition, ahead of the per-network steps; its other four actions come after them.
  kDHCPClientStop,
  kPPPoEClientStop,
  // From here to kDHCPClientEnsure are the twelve actions of the per-network steps.
  kNetworkManagerReconcile,
  // Creates the VRF itself, which must exist before kVRFSet can put an interface into it; the two
  // take different payload records.
  kVRFEnsure,
  kBridgeEnsure,
  kBondEnsure,
  kLinkUp,
  // A VLAN sits on a parent link, so the bridge, bond and link actions stand before it.
  kVLANEnsure,
  kVRFSet,
  kMTUEnsure,
  kPPPoEClientEnsure,
  kAddressEnsure,
  // The domain is "routing" although the per-network steps emit it, so the domain cannot be worked
  // out from the producer. It follows kAddressEnsure, because a gateway is normally reachable only
  // through an address on the link.
  kDefaultRouteEnsure,
  kDHCPClientEnsure,
  // The cleanup half of the network transition, four actions up to kInterfaceDelete. Here removal
  // comes after the matching ensure, the other way round from the route pairs below.
  kAddressRemove,
  kDefaultRouteRemove,
  // Takes the same payload record as kVRFSet, so only the action tells joining from leaving.
  kVRFClear,
  // Last of the cleanup, after addresses, default routes and VRF membership have been dealt with.
  kInterfaceDelete,
  // The route passes run from here to kLoadBalanceEnsure as four pairs. In each pair the removal
  // stands first and both actions share one payload record.
  kStaticRouteRemove,
  kStaticRouteEnsure,
  kPolicyRouteRemove,
  kPolicyRouteEnsure,
  kFailoverRemove,
  kFailoverEnsure,
  // Unlike both failover actions, this one is not open to the WAN health task; of the load balance
  // pair only the ensure is.
  kLoadBalanceRemove,
  kLoadBalanceEnsure,
  // The remaining fourteen actions, down to kIntrusionApply, belong to the router transition and
  // have no separate removal action.
  kUnboundApply,
  kIPv6PDApply,
  kNTPApply,
  kDNSMasqApply,
  kMDNSApply,
  kSysctlEnsure,
  kNAT64Apply,
  // Its domain is "network", as is that of kVRRPApply, although both stand among the service
  // steps.
  kSQMApply,
  kVRRPApply,
  kFlowExportApply,
  kWireGuardApply,
  kMeshPolicyStage,
  kNFTablesApply,
  kIntrusionApply,
};

// One more than the value of the last enumerator. Too many rows for it do not compile, but too few
// do: the array is then filled up with zeroed rows that have an empty name.
inline constexpr size_t kActionCount = 40;

// The part of the compiler that emits an action.
enum class Producer : uint8_t {
  kNetworkSteps,       // the per-network steps
  kNetworkTransition,  // stale-client stops and cleanup of the network transition
  // Its rows in kActions are not in one block: two lead the table and four follow the per-network
  // steps.
  kRouteSteps,         // the route passes
  kRouterTransition,   // the service, system and firewall steps of the whole plan
};

// One row of the table, constant for the life of the program. Steps carry the action and domain as
// text, so code that holds a step compares against `name`, while code that holds an Action goes
// through Info.
struct ActionInfo {
  Action action;
  std::string_view name;    // the step's action text
  // Not always the first word of the name: "interface.link.up" is in "network" and
  // "route.static.ensure" in "routing".
  std::string_view domain;  // the step's domain text
  // Several actions may share an index, such as the DHCP client's stop and ensure, so the payload
  // alone does not identify the action.
  size_t payload;           // the index in Payload of the only payload record it takes
  Producer producer;
  // True in five rows: DHCP client stop and ensure, failover remove and ensure, and load balance
  // ensure.
  bool wan_health;  // also used by the WAN health task's runtime plans
};

// Row i must describe the enumerator with value i. Two swapped rows still compile, but each of the
// two actions would then get the other's name, payload and producer.
inline constexpr std::array<ActionInfo, kActionCount> kActions = {{
    {Action::kDHCPClientStop, "interface.dhcp.client.stop", "network",
     kPayloadIndex<DHCPClientPayload>, Producer::kNetworkTransition, true},
    {Action::kPPPoEClientStop, "interface.pppoe.client.stop", "network",
     kPayloadIndex<PPPoEClientPayload>, Producer::kNetworkTransition, false},
    {Action::kNetworkManagerReconcile, "interface.network_manager.reconcile", "network",
     kPayloadIndex<NetworkManagerPayload>, Producer::kNetworkSteps, false},
    {Action::kVRFEnsure, "interface.vrf.ensure", "network", kPayloadIndex<VRFPayload>,
     Producer::kNetworkSteps, false},
    {Action::kBridgeEnsure, "interface.bridge.ensure", "network", kPayloadIndex<BridgePayload>,
     Producer::kNetworkSteps, false},
    {Action::kBondEnsure, "interface.bond.ensure", "network", kPayloadIndex<BondPayload>,
     Producer::kNetworkSteps, false},
    {Action::kLinkUp, "interface.link.up", "network", kPayloadIndex<InterfacePayload>,
     Producer::kNetworkSteps, false},
    {Action::kVLANEnsure, "interface.vlan.ensure", "network", kPayloadIndex<VLANPayload>,
     Producer::kNetworkSteps, false},
    {Action::kVRFSet, "interface.vrf.set", "network", kPayloadIndex<InterfaceVRFPayload>,
     Producer::kNetworkSteps, false},
    {Action::kMTUEnsure, "interface.mtu.ensure", "network", kPayloadIndex<InterfaceMTUPayload>,
     Producer::kNetworkSteps, false},
    {Action::kPPPoEClientEnsure, "interface.pppoe.client.ensure", "network",
     kPayloadIndex<PPPoEClientPayload>, Producer::kNetworkSteps, false},
    {Action::kAddressEnsure, "interface.address.ensure", "network",
     kPayloadIndex<InterfaceAddressPayload>, Producer::kNetworkSteps, false},
    {Action::kDefaultRouteEnsure, "route.default.ensure", "routing",
     kPayloadIndex<DefaultRoutePayload>, Producer::kNetworkSteps, false},
    {Action::kDHCPClientEnsure, "interface.dhcp.client.ensure", "network",
     kPayloadIndex<DHCPClientPayload>, Producer::kNetworkSteps, true},
    {Action::kAddressRemove, "interface.address.remove", "network",
     kPayloadIndex<InterfaceAddressPayload>, Producer::kNetworkTransition, false},
    {Action::kDefaultRouteRemove, "route.default.remove", "routing",
     kPayloadIndex<DefaultRoutePayload>, Producer::kNetworkTransition, false},
    {Action::kVRFClear, "interface.vrf.clear", "network", kPayloadIndex<InterfaceVRFPayload>,
     Producer::kNetworkTransition, false},
    {Action::kInterfaceDelete, "interface.delete", "network", kPayloadIndex<InterfacePayload>,
     Producer::kNetworkTransition, false},
    {Action::kStaticRouteRemove, "route.static.remove", "routing",
     kPayloadIndex<StaticRoutePayload>, Producer::kRouteSteps, false},
    {Action::kStaticRouteEnsure, "route.static.ensure", "routing",
     kPayloadIndex<StaticRoutePayload>, Producer::kRouteSteps, false},
    {Action::kPolicyRouteRemove, "route.policy.remove", "routing",
     kPayloadIndex<PolicyRoutePayload>, Producer::kRouteSteps, false},
    {Action::kPolicyRouteEnsure, "route.policy.ensure", "routing",
     kPayloadIndex<PolicyRoutePayload>, Producer::kRouteSteps, false},
    {Action::kFailoverRemove, "route.failover.remove", "routing",
     kPayloadIndex<WANFailoverPayload>, Producer::kRouteSteps, true},
    {Action::kFailoverEnsure, "route.failover.ensure", "routing",
     kPayloadIndex<WANFailoverPayload>, Producer::kRouteSteps, true},
    {Action::kLoadBalanceRemove, "route.load_balance.remove", "routing",
     kPayloadIndex<WANLoadBalancePayload>, Producer::kRouteSteps, false},
    {Action::kLoadBalanceEnsure, "route.load_balance.ensure", "routing",
     kPayloadIndex<WANLoadBalancePayload>, Producer::kRouteSteps, true},
    {Action::kUnboundApply, "services.unbound.apply", "services", kPayloadIndex<UnboundPayload>,
     Producer::kRouterTransition, false},
    {Action::kIPv6PDApply, "services.ipv6pd.apply", "services", kPayloadIndex<ipv6pd::Artifact>,
     Producer::kRouterTransition, false},
    {Action::kNTPApply, "services.ntp.apply", "services", kPayloadIndex<NTPPayload>,
     Producer::kRouterTransition, false},
    {Action::kDNSMasqApply, "services.dnsmasq.apply", "services", kPayloadIndex<dnsmasq::Artifact>,
     Producer::kRouterTransition, false},
    {Action::kMDNSApply, "services.mdns.apply", "services", kPayloadIndex<MDNSPayload>,
     Producer::kRouterTransition, false},
    {Action::kSysctlEnsure, "system.sysctl.ensure", "system", kPayloadIndex<SysctlPayload>,
     Producer::kRouterTransition, false},
    {Action::kNAT64Apply, "services.nat64.apply", "services", kPayloadIndex<nat64::Artifact>,
     Producer::kRouterTransition, false},
    {Action::kSQMApply, "network.qos.sqm.apply", "network", kPayloadIndex<sqm::Artifact>,
     Producer::kRouterTransition, false},
    {Action::kVRRPApply, "network.ha.vrrp.apply", "network", kPayloadIndex<vrrp::Artifact>,
     Producer::kRouterTransition, false},
    {Action::kFlowExportApply, "telemetry.flow_export.apply", "telemetry",
     kPayloadIndex<flowexport::Artifact>, Producer::kRouterTransition, false},
    {Action::kWireGuardApply, "vpn.wireguard.apply", "vpn", kPayloadIndex<WireGuardPayload>,
     Producer::kRouterTransition, false},
    {Action::kMeshPolicyStage, "mesh.gateway.policy.stage", "mesh",
     kPayloadIndex<MeshGatewayPolicyPayload>, Producer::kRouterTransition, false},
    {Action::kNFTablesApply, "firewall.nftables.apply", "firewall",
     kPayloadIndex<NFTablesPayload>, Producer::kRouterTransition, false},
    {Action::kIntrusionApply, "security.intrusion.apply", "security",
     kPayloadIndex<intrusion::Artifact>, Producer::kRouterTransition, false},
}};

// The table's row of `action`.
[[nodiscard]] constexpr const ActionInfo& Info(Action action) {
  // Indexes without comparing the row's own `action`, so it relies on the table order. The
  // argument must be a declared enumerator; a number of 40 or above cast to Action would be
  // outside the array.
  return kActions[static_cast<size_t>(action)];
}

// The row whose name is `name` exactly; nullptr for a text that is no action.
[[nodiscard]] const ActionInfo* FindAction(std::string_view name);

}  // namespace corvane::compile
