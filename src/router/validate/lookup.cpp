/*
 * Turns a normalised configuration into the tables that the checks read. Networks go in first, one
 * at a time. The address tables derived from them follow, then devices, policies and WireGuard
 * data, and the selector sets come last because they copy keys gathered earlier. Filling a table
 * never reports a problem: a value that does not parse leaves its entry out. The functions at the
 * end join a finished Lookup with alias or group ids into new sets and leave the Lookup unchanged.
 */
#include "router/validate/lookup.h"

#include <algorithm>
#include <string_view>

#include "base/text.h"
#include "config/firewall_rules.h"
#include "router/validate/addresses.h"
#include "router/validate/detail/checks.h"
#include "router/validate/vpn/wireguard_maps.h"

namespace corvane::validate {
namespace {

// Plain assignment lets a later network overwrite an earlier one, but only where the later one has
// a value. If the second of two networks with id "lan" has no gateway, the first one's gateway
// stays.
void AddNetwork(const config::NetworkConfig& network, Lookup& lookup) {
  const std::string& id = network.id;
  const config::InterfaceConfig& itf = network.interface;
  const std::optional<netaddr::Prefix> address = StaticInterfacePrefix(network);
  if (!itf.name.empty()) {
    lookup.interface_assignments[itf.name] = id;
    if (address) lookup.interface_prefixes[itf.name] = *address;
  }
  // A network without an id still leaves its interface name and static address above; everything
  // below is keyed by the id.
  if (id.empty()) return;
  lookup.network_ids.insert(id);
  if (!itf.role.empty()) lookup.network_roles[id] = itf.role;
  if (!itf.name.empty()) {
    lookup.interface_owners[itf.name] = id;
    lookup.network_interfaces[id] = itf.name;
  }
  if (!itf.gateway.empty()) lookup.gateways[id] = itf.gateway;
  if (auto prefix = InternalNetworkPrefix(network)) lookup.internal_prefixes[id] = *prefix;
  if (address) {
    lookup.interface_prefixes[id] = *address;
    lookup.interface_addresses[id] = address->Addr();
    if (itf.role == detail::kWAN) lookup.wan_prefixes[id] = address->Masked();
  }
}

// After every network is in: an interface_prefixes entry holds the later network's value.
void AddRouterAddresses(const std::vector<config::NetworkConfig>& networks, Lookup& lookup) {
  for (const auto& network : networks) {
    for (const std::string* key : {&network.id, &network.interface.name}) {
      if (key->empty()) continue;
      auto it = lookup.interface_prefixes.find(*key);
      if (it != lookup.interface_prefixes.end()) {
        lookup.router_interface_keys.try_emplace(it->second.Addr(), *key);
      }
    }
  }
  // Two entries per network, read only by the relay check: none when no network relays.
  const bool relays = std::any_of(networks.begin(), networks.end(),
                                  [](const auto& network) { return network.dhcp.relay.enabled; });
  for (size_t i = 0; relays && i < networks.size(); ++i) {
    lookup.relay_reply_targets.try_emplace(networks[i].id, i);
    lookup.relay_reply_targets.try_emplace(networks[i].interface.name, i);
  }
  for (const auto& [id, prefix] : lookup.internal_prefixes) {
    if (!prefix.Addr().Is4() || prefix.Bits() > 30) continue;
    lookup.internal_boundaries.insert(prefix.Masked().Addr());
    if (auto broadcast = IPv4Broadcast(prefix)) lookup.internal_boundaries.insert(*broadcast);
  }
}

// Needs network_ids and wireguard_selectors complete, since it copies their keys.
void AddSelectors(const config::Config& normalized, Lookup& lookup) {
  lookup.interface_selectors = lookup.network_ids;
  for (const auto& entry : lookup.wireguard_selectors)
    lookup.interface_selectors.insert(entry.first);
  lookup.alias_base_selectors = lookup.network_ids;
  for (const auto& wg : normalized.vpn.wireguard.interfaces) {
    std::string_view id = base::TrimSpace(wg.id);
    if (!id.empty()) lookup.alias_base_selectors.emplace(id);
  }
}

}  // namespace

// The mode must match exactly, and an address that fails to parse gives the same empty result as
// another mode.
std::optional<netaddr::Prefix> StaticInterfacePrefix(const config::NetworkConfig& network) {
  if (network.interface.mode != "static") return std::nullopt;
  auto prefix = netaddr::ParsePrefix(network.interface.address);
  if (!prefix.has_value()) return std::nullopt;
  return *prefix;
}

std::optional<netaddr::Prefix> InternalNetworkPrefix(const config::NetworkConfig& network) {
  if (network.interface.role == detail::kWAN) return std::nullopt;
  auto prefix = netaddr::ParsePrefix(network.cidr);
  if (!prefix.has_value() || prefix->Masked() != *prefix) return std::nullopt;
  if (!UsableInternalNetworkPrefix(*prefix)) return std::nullopt;
  return *prefix;
}

// The order of the calls matters: AddRouterAddresses reads what AddNetwork stored for all
// networks, and AddSelectors reads the WireGuard selectors.
Lookup BuildLookup(const config::Config& normalized) {
  Lookup lookup;
  for (const auto& network : normalized.networks) AddNetwork(network, lookup);
  AddRouterAddresses(normalized.networks, lookup);
  for (const auto& device : normalized.devices) {
    if (device.id.empty()) continue;
    lookup.device_ids.insert(device.id);
    lookup.device_identities.insert_or_assign(device.id, device);
  }
  for (const auto& id : config::FirewallProfilePolicyIDs(normalized.firewall.profile_policies)) {
    lookup.profile_policy_ids.insert(id);
  }
  lookup.wireguard_selectors = EnabledWireGuardSelectorPrefixes(normalized);
  lookup.wireguard_listen_ports = EnabledWireGuardListenPorts(normalized);
  lookup.wireguard_forward_prefixes = CollectWireGuardForwardPrefixes(normalized);
  for (const auto& prefix : normalized.ipv6.lan_prefixes) {
    if (prefix.enabled && prefix.router_advertisements) {
      lookup.advertised_ipv6_networks.insert(prefix.network_id);
    }
  }
  AddSelectors(normalized, lookup);
  return lookup;
}

IdSet AddressSelectorSet(const Lookup& lookup, const IdSet& address_alias_ids) {
  IdSet selectors = lookup.network_ids;
  for (const auto& entry : lookup.wireguard_selectors) selectors.insert(entry.first);
  selectors.insert(address_alias_ids.begin(), address_alias_ids.end());
  return selectors;
}

// Must test the same three sources that AddressSelectorSet joins, or the two answers drift apart.
bool IsAddressSelector(const Lookup& lookup, const IdSet& address_alias_ids, std::string_view id) {
  return lookup.network_ids.contains(id) || lookup.wireguard_selectors.contains(id) ||
         address_alias_ids.contains(id);
}

IdSet ManagementSelectorSet(const Lookup& lookup, const IdSet& group_ids) {
  IdSet selectors = lookup.interface_selectors;
  selectors.insert(group_ids.begin(), group_ids.end());
  return selectors;
}

}  // namespace corvane::validate
