/*
 * Derives lookup tables from the WireGuard interfaces of a normalised document: tunnel prefixes by
 * id, ids by listen port, and the prefixes reached through peers. The functions are independent of
 * each other and report nothing. Disabled entries and addresses that do not parse are left out, so
 * a faulty document can be passed too.
 */
#include "router/validate/vpn/wireguard_maps.h"

#include "router/validate/addresses.h"

namespace corvane::validate {

WireGuardSelectorMap EnabledWireGuardSelectorPrefixes(const config::Config& normalized) {
  WireGuardSelectorMap selectors;
  for (const auto& wg : normalized.vpn.wireguard.interfaces) {
    if (!wg.enabled || wg.id.empty()) continue;
    // Creates the entry before parsing, so an enabled interface without a valid address is present
    // with an empty list.
    auto& prefixes = selectors[wg.id];
    for (const auto& address : wg.addresses) {
      if (auto prefix = netaddr::ParsePrefix(address); prefix.has_value()) {
        prefixes.push_back(*prefix);
      }
    }
  }
  return selectors;
}

WireGuardListenPortMap EnabledWireGuardListenPorts(const config::Config& normalized) {
  WireGuardListenPortMap ports;
  for (const auto& wg : normalized.vpn.wireguard.interfaces) {
    if (!wg.enabled || wg.listen_port < 1 || wg.listen_port > 65535) continue;
    // If two enabled interfaces share a port, the later one replaces the earlier.
    ports[static_cast<int>(wg.listen_port)] = wg.id;
  }
  return ports;
}

std::vector<netaddr::Prefix> CollectWireGuardForwardPrefixes(const config::Config& normalized) {
  std::vector<netaddr::Prefix> prefixes;
  for (const auto& wg : normalized.vpn.wireguard.interfaces) {
    if (!wg.enabled) continue;
    for (const auto& peer : wg.peers) {
      if (!peer.enabled) continue;
      for (const auto& entry : peer.allowed_ips) {
        // A default route through a peer says nothing about where a target lives.
        netaddr::Prefix prefix = ParseAddressOrNetworkPrefix(entry);
        if (prefix.IsValid() && prefix.Bits() > 0) prefixes.push_back(prefix);
      }
    }
  }
  return prefixes;
}

}  // namespace corvane::validate
