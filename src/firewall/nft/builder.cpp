// newBuilder: the render state's maps, built once per render in a fixed order.
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "config/firewall_rules.h"
#include "firewall/nft/detail/builder.h"

namespace corvane::nft::detail {

// Gathers the interface name, then the VRF name if one is set, each with its config path. Blank
// names are dropped, so the result can be empty.
std::vector<Ident> RouterAccessInterfacesForNetwork(const config::NetworkConfig& network,
                                                    size_t index) {
  std::vector<Ident> out;
  auto add = [&](std::string_view name, std::string path) {
    name = base::TrimSpace(name);
    if (name.empty()) return;
    // The first entry of a name wins: when interface and VRF are both "lan0", one entry remains
    // and it carries the interface.name path.
    for (const auto& have : out) {
      if (have.text == name) return;
    }
    out.push_back({std::string(name), std::move(path)});
  };
  add(network.interface.name, base::Sprintf("networks[%d].interface.name", index));
  if (network.interface.vrf) {
    add(network.interface.vrf->name, base::Sprintf("networks[%d].interface.vrf.name", index));
  }
  return out;
}

std::string WireGuardInterfaceCIDR(const config::WireGuardInterface& wg) {
  for (bool want_v4 : {true, false}) {
    for (const auto& address : wg.addresses) {
      auto prefix = netaddr::ParsePrefix(base::TrimSpace(address));
      if (prefix && prefix->Addr().Is4() == want_v4) return prefix->Masked().String();
    }
  }
  return "";
}

NetworkRef NetworkRefFor(const config::NetworkConfig& network, size_t index) {
  return NetworkRef{
      .id = network.id,
      .role = network.interface.role,
      .interface = {network.interface.name, base::Sprintf("networks[%d].interface.name", index)},
      .router_interfaces = RouterAccessInterfacesForNetwork(network, index),
      .cidr = network.cidr,
      .profile = {network.profile, base::Sprintf("networks[%d].profile", index)}};
}

NetworkRef WireGuardRefFor(const config::WireGuardInterface& wg, size_t index) {
  // The name is used as it stands, both as the interface and as the sole router interface;
  // BuildNetworks has already skipped entries whose name is empty.
  Ident name{wg.name, base::Sprintf("vpn.wireguard.interfaces[%d].name", index)};
  return NetworkRef{.id = wg.id,
                    .role = "vpn",
                    .interface = name,
                    .router_interfaces = {name},
                    .cidr = WireGuardInterfaceCIDR(wg),
                    .profile = {wg.profile.empty() ? "vpn" : wg.profile,
                                base::Sprintf("vpn.wireguard.interfaces[%d].profile", index)}};
}

// A later entry replaces an earlier one with the same id, so an enabled WireGuard interface
// displaces a network that shares its id.
Map<NetworkRef> BuildNetworks(const config::Config& cfg) {
  Map<NetworkRef> networks;
  for (size_t i = 0; i < cfg.networks.size(); ++i) {
    networks.insert_or_assign(cfg.networks[i].id, NetworkRefFor(cfg.networks[i], i));
  }
  const auto& wgs = cfg.vpn.wireguard.interfaces;
  for (size_t i = 0; i < wgs.size(); ++i) {
    const auto& wg = wgs[i];
    // Skipped entries still advance the index: with the first interface disabled, the second keeps
    // the path "vpn.wireguard.interfaces[1].name".
    if (!wg.enabled || wg.id.empty() || wg.name.empty()) continue;
    networks.insert_or_assign(wg.id, WireGuardRefFor(wg, i));
  }
  return networks;
}

// Resolves each member as a network id, so WireGuard ids work too. Unknown members are passed over
// without an error.
Map<std::vector<Ident>> BuildInterfaceGroups(const std::vector<config::InterfaceGroupConfig>& groups,
                                             const Map<NetworkRef>& networks) {
  Map<std::vector<Ident>> out;
  for (const auto& group : groups) {
    if (group.id.empty()) continue;
    for (const auto& member : group.interfaces) {
      auto it = networks.find(base::TrimSpace(member));
      if (it == networks.end() || it->second.interface.text.empty()) continue;
      // The map entry is created only once a member has resolved, so a group with no usable member
      // is absent from the result. Groups that share an id are merged into one list.
      auto& names = out[group.id];
      bool listed = false;
      for (const auto& have : names) listed = listed || have.text == it->second.interface.text;
      if (!listed) names.push_back(it->second.interface);
    }
  }
  return out;
}

// Unlike an interface group, an alias whose ports are all blank still gets an entry, an empty one,
// and a repeated id replaces the earlier list. Port texts are not checked here.
Map<std::vector<Ident>> BuildPortAliasSets(const std::vector<config::PortAlias>& aliases) {
  Map<std::vector<Ident>> out;
  for (size_t i = 0; i < aliases.size(); ++i) {
    if (aliases[i].id.empty()) continue;
    std::vector<Ident> ports;
    const auto& list = aliases[i].ports;
    for (size_t j = 0; j < list.size(); ++j) {
      std::string_view port = base::TrimSpace(list[j]);
      if (port.empty()) continue;
      ports.push_back(
          {std::string(port), base::Sprintf("firewall.aliases.ports[%d].ports[%d]", i, j)});
    }
    out.insert_or_assign(aliases[i].id, std::move(ports));
  }
  return out;
}

// The first step that fails ends the build and its error is returned unchanged. The result points
// to the given config instead of copying it, so the config must outlive the builder.
std::expected<Builder, base::Error> NewBuilder(const config::Config& normalized) {
  Builder b;
  b.cfg = &normalized;
  b.networks = BuildNetworks(normalized);
  auto reputation = BuildIPReputationSets(normalized.security.ip_reputation);
  if (!reputation) return std::unexpected(reputation.error());
  b.ip_reputation = std::move(*reputation);
  auto schedules = BuildFirewallScheduleExpressions(normalized.firewall.schedules);
  if (!schedules) return std::unexpected(schedules.error());
  b.schedules = std::move(*schedules);
  auto policies = config::ResolveFirewallProfilePolicies(normalized.firewall.profile_policies);
  if (!policies) return std::unexpected(policies.error());
  for (auto& [id, policy] : *policies) b.profile_policies.emplace(id, std::move(policy));
  b.address_aliases = BuildAddressAliasSets(normalized.firewall.aliases.addresses);
  b.port_aliases = BuildPortAliasSets(normalized.firewall.aliases.ports);
  // Needs b.networks, which must therefore be filled before this step.
  b.interface_groups = BuildInterfaceGroups(normalized.interface_groups, b.networks);
  b.reflection_sources = BuildReflectionSources(normalized);
  for (const auto& group : normalized.firewall.groups) {
    if (!group.id.empty() && !group.enabled) b.disabled_groups.insert(group.id);
  }
  return b;
}

}  // namespace corvane::nft::detail
