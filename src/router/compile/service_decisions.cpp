/*
 * Answers the questions about the live and the wanted configuration on which the transition's
 * service steps depend: what was managed before, whether the host must forward, which interfaces
 * lost their shaper or tunnel, and what the mesh policy step carries and says. The functions only
 * read their arguments and share no state. Those that take has_current return an empty or default
 * result when it is false, so the live document then does not matter.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text_hash.h"
#include "config/normalize.h"
#include "network/sqm/render.h"
#include "router/compile/detail/router_transition.h"

namespace corvane::compile::detail {
namespace {

template <typename List>
bool AnyEnabled(const List& list) {
  return std::ranges::any_of(list, [](const auto& entry) { return entry.enabled; });
}

// One IPv4 prefix is enough. Text that does not parse counts as no address rather than as an
// error.
bool HasIPv4Address(const config::WireGuardInterface& iface) {
  return std::ranges::any_of(iface.addresses, [](const std::string& address) {
    auto prefix = netaddr::ParsePrefix(address);
    return prefix && prefix->Addr().Is4();
  });
}

}  // namespace

WasManaged WasManagedOf(const config::Config& live, bool has_current) {
  WasManaged was;
  if (!has_current) return was;
  was.unbound = live.dns.privacy.transport == "dot" || config::NAT64DNS64Enabled(live.nat.nat64);
  was.ipv6pd = live.ipv6.enabled && live.ipv6.mode == "dhcpv6-pd";
  was.ntp = live.services.ntp.enabled;
  was.mdns = live.dns.mdns.enabled && live.dns.mdns.reflector;
  was.nat64 = live.nat.nat64.enabled;
  was.sqm = AnyEnabled(live.qos.sqm);
  was.vrrp = AnyEnabled(live.ha.vrrp);
  // An enabled sflow exporter does not count here; with no other exporter the flag stays false.
  was.flow_export = std::ranges::any_of(live.telemetry.flow.exporters, [](const auto& e) {
    return e.enabled && e.protocol != "sflow";
  });
  was.intrusion = live.security.intrusion.enabled;
  was.mesh_policy = MeshGatewayPolicyWasManaged(live);
  return was;
}

// Exports or resources count even when the gateway is off, and their own enabled flags are not
// looked at.
bool MeshGatewayPolicyWasManaged(const config::Config& config) {
  const config::MeshSiteGatewayConfig& gateway = config.mesh.site_gateway;
  return gateway.enabled || !gateway.exported_networks.empty() || !gateway.policy.resources.empty();
}

bool NeedsIPv4Forwarding(const config::Config& want) {
  if (want.nat.nat64.enabled) return true;
  bool lan = false;
  bool wan = false;
  for (const config::NetworkConfig& n : want.networks) {
    lan = lan || n.interface.role == "lan" || n.interface.role == "opt";
    wan = wan || n.interface.role == "wan";
  }
  const auto tunnels = std::ranges::count_if(
      want.vpn.wireguard.interfaces,
      [](const config::WireGuardInterface& i) { return i.enabled && HasIPv4Address(i); });
  // A WAN with a LAN is enough, and so is one IPv4 tunnel with either. A tunnel alone has nowhere
  // to forward to, while two tunnels can forward between each other.
  return (wan && lan) || (tunnels >= 1 && (wan || lan || tunnels >= 2));
}

// NAT64 needs it even with ipv6 disabled, because its clients send IPv6.
bool NeedsIPv6Forwarding(const config::Config& want) {
  return want.ipv6.enabled || want.nat.nat64.enabled;
}

std::vector<std::string> StaleSQMInterfaces(const config::Config& live, const config::Config& want,
                                            bool has_current) {
  std::vector<std::string> stale;
  if (!has_current) return stale;
  base::TextSet kept;
  // The wanted interfaces go in first, so that only live ones missing there remain. With eth1 live
  // and eth2 wanted the result is eth1.
  if (auto desired = sqm::RenderNormalized(want)) {
    for (const sqm::Policy& p : desired->policies) kept.insert(p.interface);
  }
  auto previous = sqm::RenderNormalized(live);
  if (!previous) return stale;
  for (const sqm::Policy& p : previous->policies) {
    // insert both tests and records, so an interface is listed once.
    if (kept.insert(p.interface).second) stale.push_back(p.interface);
  }
  return stale;
}

std::vector<std::string> StaleWireGuardInterfaces(const config::Config& live,
                                                  const config::Config& want, bool has_current) {
  std::vector<std::string> stale;
  if (!has_current) return stale;
  base::TextSet kept;
  for (const config::WireGuardInterface& i : want.vpn.wireguard.interfaces) {
    // Only enabled interfaces are kept, so one that is still present but now disabled is taken
    // down too.
    if (i.enabled && !i.name.empty()) kept.insert(i.name);
  }
  for (const config::WireGuardInterface& i : live.vpn.wireguard.interfaces) {
    if (!i.name.empty() && !kept.contains(i.name)) stale.push_back(i.name);
  }
  return stale;
}

MeshGatewayPolicyPayload MeshGatewayPolicyPayloadOf(const config::Config& want) {
  const config::MeshSiteGatewayConfig& g = want.mesh.site_gateway;
  MeshGatewayPolicyPayload p;
  p.enabled = g.enabled;
  p.emergency_disabled = g.emergency_disabled;
  p.router_gateway_id = g.router_gateway_id;
  p.linked_peer_id = g.linked_peer_id;
  p.mesh_interface = g.mesh_interface;
  p.contract_version = g.policy.contract_version;
  p.desired_policy_version = g.policy.desired_policy_version;
  p.policy_hash = g.policy.policy_hash;
  p.policy_hash_algorithm = g.policy.policy_hash_algorithm;
  for (const config::MeshGatewayNetworkExport& e : g.exported_networks) {
    if (e.enabled && !e.network_id.empty()) p.exported_networks.push_back(e.network_id);
  }
  for (const config::MeshGatewayLANResource& r : g.policy.resources) {
    if (r.enabled) p.resources.push_back(r);
  }
  // Set for a disabled gateway as well.
  p.fail_closed = true;
  return p;
}

// The order decides: off wins over emergency mode, which wins over the resource count. That count
// covers enabled resources only, so a policy whose resources are all disabled reads as a link
// without any.
std::string MeshGatewayPolicyDescription(const MeshGatewayPolicyPayload& payload) {
  if (!payload.enabled) return "clear staged Vantel Mesh Site Gateway policy";
  if (payload.emergency_disabled) {
    return "stage Vantel Mesh Site Gateway policy in emergency-disabled fail-closed mode";
  }
  if (payload.resources.empty()) {
    return "stage Vantel Mesh Site Gateway link without published LAN resources";
  }
  return base::Sprintf(
      "stage Vantel Mesh Site Gateway policy version %d with %d explicit LAN resource(s) "
      "fail-closed",
      payload.desired_policy_version, payload.resources.size());
}

}  // namespace corvane::compile::detail
