// One step of a Linux run: its action picks the applier, its payload gives the arguments.
#include <string>
#include <vector>

#include "base/format.h"
#include "dhcpdns/dnsmasq/render.h"
#include "dhcpdns/ipv6pd/artifact.h"
#include "ids/intrusion/applier.h"
#include "network/nat64/applier.h"
#include "network/sqm/applier.h"
#include "network/vrrp/applier.h"
#include "observability/flowexport/applier.h"
#include "router/apply/detail/payload.h"
#include "router/apply/executor.h"
#include "router/compile/actions.h"
#include "router/compile/plan.h"
#include "vpn/wireguard/config_set.h"

namespace corvane::apply {
namespace {

using base::Fail;

// The payload as record T, then the slot (null: fails with `missing`), then the call.
template <typename T, typename Slot, typename Call>
base::Status Dispatch(const compile::ApplyStep& step, Slot* slot, std::string_view missing,
                      Call call) {
  // The payload is tested before the slot, so a step with the wrong record reports that even when
  // its applier is absent too. The pointer leads into step, and the call ends before Dispatch
  // returns, so the record is not copied here.
  auto payload = detail::StepPayload<T>(step);
  if (!payload) return std::unexpected(payload.error());
  if (slot == nullptr) return Fail(std::string(missing));
  return call(*slot, **payload);
}

// The braces fill BridgeOptions by position, so the values must keep the order of its fields. The
// VLAN list starts empty and gets one entry per payload VLAN, in payload order.
BridgeOptions BridgeOptionsOf(const compile::BridgePayload& p) {
  BridgeOptions options{p.interface, p.members, p.stp, p.vlan_filtering, {}};
  options.vlans.reserve(p.vlans.size());
  for (const config::BridgeVLANConfig& vlan : p.vlans) {
    options.vlans.push_back(BridgeVLANOptions{vlan.id, vlan.tagged, vlan.untagged, vlan.pvid});
  }
  return options;
}

// Gives one next hop per member in payload order; no members give an empty list. Ensure and remove
// both build their list here, so the same payload describes the same route to both.
std::vector<WeightedDefaultRouteNexthop> NexthopsOf(const compile::WANLoadBalancePayload& p) {
  std::vector<WeightedDefaultRouteNexthop> nexthops;
  nexthops.reserve(p.members.size());
  for (const compile::WANLoadBalanceMemberPayload& m : p.members) {
    nexthops.push_back(WeightedDefaultRouteNexthop{m.interface, m.gateway, m.weight});
  }
  return nexthops;
}

// Per member: the metric route first, then the plain default route through the same next
// hop goes. The first failure ends the step; earlier members keep their change.
base::Status EnsureFailover(const base::Context& ctx, RouteApplier& routes,
                            const compile::WANFailoverPayload& p) {
  // Adding before removing means a member is not left without a default route between the two
  // calls. With wan0 at metric 100 and wan1 at 200, a failed add for wan1 leaves wan0 converted
  // and wan1's plain route untouched.
  for (const compile::WANFailoverMemberPayload& m : p.members) {
    if (base::Status s = routes.EnsureDefaultRouteWithMetric(ctx, m.interface, m.gateway, m.metric);
        !s) {
      return s;
    }
    if (base::Status s = routes.RemoveDefaultRoute(ctx, m.interface, m.gateway); !s) return s;
  }
  return {};
}

base::Status RemoveFailover(const base::Context& ctx, RouteApplier& routes,
                            const compile::WANFailoverPayload& p) {
  // Takes away the metric routes alone; the plain default routes that EnsureFailover removed are
  // not put back. A failure stops the loop, so the members after it keep their routes.
  for (const compile::WANFailoverMemberPayload& m : p.members) {
    if (base::Status s = routes.RemoveDefaultRouteWithMetric(ctx, m.interface, m.gateway, m.metric);
        !s) {
      return s;
    }
  }
  return {};
}

}  // namespace

// Runs one step: the action text is looked up, the switch picks the record type and the applier
// slot, and Dispatch checks both before making the call. The applier's status is returned as it
// is, with no retry or undo here.
base::Status Executor::ExecuteStep(const base::Context& ctx, const compile::ApplyStep& step) const {
  using compile::Action;
  // Never the payload: it may hold the PPPoE password and WireGuard keys.
  logger_->Debug("executing apply step",
                 {{"id", step.id}, {"domain", step.domain}, {"action", step.action}});
  // An unknown action ends here, before its payload is read or an applier is touched.
  const compile::ActionInfo* info = compile::FindAction(step.action);
  if (info == nullptr) return std::unexpected(base::Errorf("unsupported action %q", step.action));
  const Appliers& a = appliers_;
  // This and the route slot may be null; Dispatch tests them, so the cases below must not use them
  // directly.
  InterfaceApplier* ifs = a.interfaces;
  RouteApplier* routes = a.routes;
  // There is no default label, which lets a compiler warn when a new Action has no case. Each case
  // returns, so none falls through to the next.
  switch (info->action) {
    case Action::kInterfaceDelete:
      return Dispatch<compile::InterfacePayload>(step, ifs, "", [&](auto& s, const auto& p) {
        return s.DeleteInterface(ctx, p.interface);
      });
    case Action::kLinkUp:
      return Dispatch<compile::InterfacePayload>(
          step, ifs, "", [&](auto& s, const auto& p) { return s.SetLinkUp(ctx, p.interface); });
    case Action::kVRFEnsure:
      return Dispatch<compile::VRFPayload>(step, ifs, "", [&](auto& s, const auto& p) {
        return s.EnsureVRF(ctx, VRFOptions{p.interface, p.table});
      });
    case Action::kVRFSet:
      return Dispatch<compile::InterfaceVRFPayload>(step, ifs, "", [&](auto& s, const auto& p) {
        return s.SetInterfaceVRF(ctx, p.interface, p.vrf);
      });
    case Action::kVRFClear:
      return Dispatch<compile::InterfaceVRFPayload>(step, ifs, "", [&](auto& s, const auto& p) {
        // Only the interface is passed on; the payload's vrf plays no part in a clear.
        return s.ClearInterfaceVRF(ctx, p.interface);
      });
    case Action::kBridgeEnsure:
      return Dispatch<compile::BridgePayload>(step, ifs, "", [&](auto& s, const auto& p) {
        return s.EnsureBridge(ctx, BridgeOptionsOf(p));
      });
    case Action::kBondEnsure:
      return Dispatch<compile::BondPayload>(step, ifs, "", [&](auto& s, const auto& p) {
        return s.EnsureBond(ctx, BondOptions{p.interface, p.members, p.mode, p.miimon_ms});
      });
    case Action::kVLANEnsure:
      return Dispatch<compile::VLANPayload>(step, ifs, "", [&](auto& s, const auto& p) {
        // The parent comes first here, whereas PPPoEOptions below takes the interface before the
        // parent.
        return s.EnsureVLAN(ctx, p.parent, p.interface, p.id);
      });
    case Action::kMTUEnsure:
      return Dispatch<compile::InterfaceMTUPayload>(step, ifs, "", [&](auto& s, const auto& p) {
        return s.EnsureMTU(ctx, p.interface, p.mtu);
      });
    case Action::kAddressEnsure:
      return Dispatch<compile::InterfaceAddressPayload>(step, ifs, "", [&](auto& s, const auto& p) {
        return s.EnsureAddress(ctx, p.interface, p.address);
      });
    // Ensure and remove share a record type, as other such pairs below do, so the payload test
    // cannot tell them apart: the action alone decides whether the address is added or removed.
    case Action::kAddressRemove:
      return Dispatch<compile::InterfaceAddressPayload>(step, ifs, "", [&](auto& s, const auto& p) {
        return s.RemoveAddress(ctx, p.interface, p.address);
      });
    case Action::kDHCPClientEnsure:
      return Dispatch<compile::DHCPClientPayload>(step, ifs, "", [&](auto& s, const auto& p) {
        return s.EnsureDHCPClient(ctx, p.interface);
      });
    case Action::kDHCPClientStop:
      return Dispatch<compile::DHCPClientPayload>(step, ifs, "", [&](auto& s, const auto& p) {
        return s.StopDHCPClient(ctx, p.interface);
      });
    case Action::kPPPoEClientEnsure:
      return Dispatch<compile::PPPoEClientPayload>(step, ifs, "", [&](auto& s, const auto& p) {
        // Filled by position, with the user name right before the password, so a change to the
        // order of the fields in PPPoEOptions must be matched here.
        return s.EnsurePPPoEClient(
            ctx, PPPoEOptions{p.interface, p.parent, p.vrf, p.username, p.password, p.service_name,
                              p.ac_name, p.mtu, p.default_route});
      });
    case Action::kPPPoEClientStop:
      return Dispatch<compile::PPPoEClientPayload>(step, ifs, "", [&](auto& s, const auto& p) {
        // Stopping needs the interface alone, though the record is the one that also carries the
        // credentials.
        return s.StopPPPoEClient(ctx, p.interface);
      });
    case Action::kNetworkManagerReconcile:
      return Dispatch<compile::NetworkManagerPayload>(step, ifs, "", [&](auto& s, const auto& p) {
        // NetworkManager support is an optional extra of the interface applier. Casting the
        // address gives null when it is absent, where casting the reference would throw.
        auto* nm = dynamic_cast<NetworkManagerApplier*>(&s);
        // Without that support the step succeeds and changes nothing. The type is written out
        // because the lambda's return type is deduced, which a bare {} would not allow.
        if (nm == nullptr) return base::Status{};
        return nm->ReconcileNetworkManager(
            ctx, NetworkManagerOptions{p.interface, p.role, p.mode, p.managed});
      });
    case Action::kDefaultRouteEnsure:
      return Dispatch<compile::DefaultRoutePayload>(step, routes, "", [&](auto& s, const auto& p) {
        return s.EnsureDefaultRoute(ctx, p.interface, p.gateway);
      });
    case Action::kDefaultRouteRemove:
      return Dispatch<compile::DefaultRoutePayload>(step, routes, "", [&](auto& s, const auto& p) {
        return s.RemoveDefaultRoute(ctx, p.interface, p.gateway);
      });
    case Action::kStaticRouteEnsure:
      return Dispatch<compile::StaticRoutePayload>(step, routes, "", [&](auto& s, const auto& p) {
        return s.EnsureStaticRoute(ctx, p.destination, p.interface, p.gateway, p.metric);
      });
    case Action::kStaticRouteRemove:
      return Dispatch<compile::StaticRoutePayload>(step, routes, "", [&](auto& s, const auto& p) {
        // Takes the same four values as the ensure, metric included, so a remove step must carry
        // the values the route was made with.
        return s.RemoveStaticRoute(ctx, p.destination, p.interface, p.gateway, p.metric);
      });
    case Action::kPolicyRouteEnsure:
      return Dispatch<compile::PolicyRoutePayload>(step, routes, "", [&](auto& s, const auto& p) {
        return s.EnsurePolicyRoute(ctx, p.source, p.destination, p.interface, p.gateway, p.table,
                                   p.priority);
      });
    case Action::kPolicyRouteRemove:
      return Dispatch<compile::PolicyRoutePayload>(step, routes, "", [&](auto& s, const auto& p) {
        // A policy route is removed by its selectors, table and priority; interface and gateway
        // are not passed, so a remove step can leave them unset.
        return s.RemovePolicyRoute(ctx, p.source, p.destination, p.table, p.priority);
      });
    case Action::kFailoverEnsure:
      return Dispatch<compile::WANFailoverPayload>(
          step, routes, "", [&](auto& s, const auto& p) { return EnsureFailover(ctx, s, p); });
    case Action::kFailoverRemove:
      return Dispatch<compile::WANFailoverPayload>(
          step, routes, "", [&](auto& s, const auto& p) { return RemoveFailover(ctx, s, p); });
    case Action::kLoadBalanceEnsure:
      return Dispatch<compile::WANLoadBalancePayload>(
          step, routes, "", [&](auto& s, const auto& p) {
            // All members go into one call, unlike failover, which makes two calls per member.
            // Members weighted 3 and 1 become two next hops of one default route at p.metric.
            return s.EnsureWeightedDefaultRoute(ctx, p.metric, NexthopsOf(p));
          });
    case Action::kLoadBalanceRemove:
      return Dispatch<compile::WANLoadBalancePayload>(
          step, routes, "", [&](auto& s, const auto& p) {
            return s.RemoveWeightedDefaultRoute(ctx, p.metric, NexthopsOf(p));
          });
    case Action::kSysctlEnsure:
      return Dispatch<compile::SysctlPayload>(step, a.sysctls, "", [&](auto& s, const auto& p) {
        return s.EnsureSysctl(ctx, p.key, p.value);
      });
    case Action::kNFTablesApply:
      return Dispatch<compile::NFTablesPayload>(step, a.firewall, "", [&](auto& s, const auto& p) {
        return s.ApplyRuleset(ctx, p.ruleset);
      });
    case Action::kDNSMasqApply:
      return Dispatch<dnsmasq::Artifact>(step, a.dnsmasq, "", [&](auto& s, const auto& p) {
        // An applier that also handles sets gets the whole artifact. Any other gets just the
        // enabled flag and the main config text, so whatever else the artifact holds does not
        // reach it.
        if (auto* set = dynamic_cast<DNSMasqSetApplier*>(&s)) return set->ApplyDNSMasqSet(ctx, p);
        return s.ApplyDNSMasq(ctx, p.enabled, p.config.str());
      });
    case Action::kUnboundApply:
      return Dispatch<compile::UnboundPayload>(
          step, a.unbound, "linux apply mode requires unbound applier",
          [&](auto& s, const auto& p) { return s.ApplyUnbound(ctx, p.enabled, p.config); });
    case Action::kIPv6PDApply:
      return Dispatch<ipv6pd::Artifact>(
          step, a.ipv6pd, "linux apply mode requires IPv6 DHCPv6-PD applier",
          [&](auto& s, const auto& p) { return s.ApplyIPv6PD(ctx, p); });
    case Action::kNTPApply:
      return Dispatch<compile::NTPPayload>(
          step, a.ntp, "linux apply mode requires NTP applier",
          [&](auto& s, const auto& p) { return s.ApplyNTP(ctx, p.enabled, p.config); });
    case Action::kMDNSApply:
      return Dispatch<compile::MDNSPayload>(
          step, a.mdns, "linux apply mode requires mDNS applier",
          [&](auto& s, const auto& p) { return s.ApplyMDNS(ctx, p.enabled, p.config); });
    case Action::kNAT64Apply:
      return Dispatch<nat64::Artifact>(
          step, a.nat64, "linux apply mode requires NAT64 applier",
          [&](auto& s, const auto& p) { return s.ApplyNAT64(ctx, p); });
    case Action::kSQMApply:
      return Dispatch<sqm::Artifact>(step, a.sqm, "linux apply mode requires SQM applier",
                                     [&](auto& s, const auto& p) { return s.ApplySQM(ctx, p); });
    case Action::kVRRPApply:
      return Dispatch<vrrp::Artifact>(step, a.vrrp, "linux apply mode requires VRRP applier",
                                      [&](auto& s, const auto& p) { return s.ApplyVRRP(ctx, p); });
    case Action::kFlowExportApply:
      return Dispatch<flowexport::Artifact>(
          step, a.flow_export, "linux apply mode requires flow export applier",
          [&](auto& s, const auto& p) { return s.ApplyFlowExport(ctx, p); });
    case Action::kWireGuardApply:
      return Dispatch<compile::WireGuardPayload>(
          step, a.wireguard, "linux apply mode requires WireGuard applier",
          [&](auto& s, const auto& p) {
            // The configs to apply and the interfaces to disable travel in one call, which leaves
            // their order to the applier.
            return s.ApplyWireGuard(ctx, p.config_set, p.disable_interfaces);
          });
    case Action::kIntrusionApply:
      return Dispatch<intrusion::Artifact>(
          step, a.intrusion, "linux apply mode requires intrusion applier",
          [&](auto& s, const auto& p) { return s.ApplyIntrusion(ctx, p); });
    case Action::kMeshPolicyStage: {
      // Staging only: the payload's type is all there is to check here.
      auto payload = detail::StepPayload<compile::MeshGatewayPolicyPayload>(step);
      if (!payload) return std::unexpected(payload.error());
      // No applier slot is involved, so this succeeds on a matching record and leaves the host as
      // it was.
      return {};
    }
  }
  // Reached when the lookup knows the action but the switch has no case for it, so such a step
  // fails instead of passing as done.
  return std::unexpected(base::Errorf("unsupported action %q", step.action));
}

}  // namespace corvane::apply
