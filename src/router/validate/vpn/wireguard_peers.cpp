// The peer checks of the WireGuard interfaces.
#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "router/validate/addresses.h"
#include "router/validate/coverage.h"
#include "router/validate/detail/overlap_limit.h"
#include "router/validate/names.h"
#include "router/validate/network/routing_selectors.h"
#include "router/validate/vpn/detail/wireguard_state.h"
#include "router/validate/vpn/wireguard.h"

namespace corvane::validate::detail {
namespace {

bool Unusable(const netaddr::Addr& addr) {
  return addr.IsUnspecified() || addr.IsMulticast() || addr.IsLoopback();
}

// One peer while it is checked.
struct PeerScope {
  // Refers into the interface's peer list, which must outlive this scope and not be resized
  // meanwhile.
  const config::WireGuardPeer& peer;
  std::string path;                     // "<interface path>.peers[<k>]"
  std::vector<netaddr::Prefix> routes;  // allowed_ips of an enabled peer
};

// The id is recorded only once it is valid, so two peers with the same malformed id each get the
// format message and no duplicate message. The set belongs to the interface: equal ids on
// different interfaces are accepted here.
void CheckPeerID(WireGuardInterfaceScope& iface, const PeerScope& p, Result& result) {
  if (p.peer.id.empty()) {
    result.AddErrorFragment(p.path, ".id is required");
  } else if (result.Check(p.path + ".id", ValidateID(p.peer.id)) &&
             !iface.peer_ids.insert(p.peer.id).second) {
    result.AddErrorMessage(
        base::Sprintf("%s.id duplicates another peer on interface %q", p.path, iface.id));
  }
}

// Public keys are not secret, yet the messages name only paths.
void CheckPublicKey(WireGuardInterfaceScope& iface, const PeerScope& p, WireGuardState& state,
                    Result& result) {
  const std::string& key = p.peer.public_key;
  // An empty key ends here silently; CheckPeer has already reported it if the peer is enabled.
  if (key.empty() || !result.Check(p.path + ".public_key", ValidateWireGuardKey(key))) return;
  if (iface.public_keys.contains(key)) {
    result.AddErrorMessage(
        base::Sprintf("%s.public_key duplicates another peer on interface %q", p.path, iface.id));
    return;
  }
  // Recorded before the cross-interface lookup, so that a key already claimed elsewhere still
  // counts as used here: a second peer with it on this interface then gets the same-interface
  // message alone.
  iface.public_keys.insert(key);
  if (auto earlier = state.public_keys.find(key); earlier != state.public_keys.end()) {
    result.AddErrorMessage(base::Sprintf(
        "%s.public_key duplicates %s; WireGuard public keys must be unique across interfaces",
        p.path, earlier->second));
    return;
  }
  // Only the first holder's path is stored, and a clash on a later interface names it.
  state.public_keys.emplace(key, p.path + ".public_key");
}

void CheckRemoteAccessRoute(const WireGuardInterfaceScope& iface, const netaddr::Prefix& route,
                            const std::string& path, Result& result) {
  // BitLen is the width of the address family, so only /32 for IPv4 and /128 for IPv6 pass.
  if (route.Bits() < route.Addr().BitLen()) {
    result.AddErrorFragment(path, " must be a host route for remote_access peers");
  }
  if (!PrefixCoveredByAny(route, iface.prefixes)) {
    result.AddErrorFragment(path, " must be inside a WireGuard interface address prefix");
  }
  if (PrefixContainsAnyInterfaceAddress(route, iface.prefixes)) {
    result.AddErrorFragment(path, " must not include the WireGuard interface address");
  }
  if (IPv4HostPrefixBoundaryInAny(route, iface.prefixes)) {
    result.AddErrorFragment(path, " must not use the tunnel network or broadcast address");
  }
}

// Against the routes earlier peers claimed, in the order claimed.
void CheckPeerRouteOverlaps(const netaddr::Prefix& route, const std::string& path,
                            WireGuardState& state, Result& result) {
  // Asks for one more than will be named, just to learn whether some remain unlisted. The lookup
  // comes before the insert below, or the route would overlap itself.
  std::vector<std::string> keys = state.peer_routes.Overlapping(route, kOverlapsNamed + 1);
  std::sort(keys.begin(), keys.end());  // zero-padded claim numbers
  for (size_t k = 0; k < keys.size() && k < kOverlapsNamed; ++k) {
    const size_t claim = std::stoul(keys[k]);
    result.AddErrorMessage(
        base::Sprintf("%s overlaps with %s", path, state.peer_route_paths[claim]));
  }
  if (keys.size() > kOverlapsNamed) AddOverlapsNotListed(path, "peer routes", result);
  // The key is the index this path is about to take in peer_route_paths, so it is computed before
  // the push. Padding to 20 digits, enough for any 64-bit count, makes text order equal claim
  // order; unpadded, 10 would sort before 9.
  std::string key = std::to_string(state.peer_route_paths.size());
  key.insert(0, 20 - key.size(), '0');
  state.peer_routes.Insert(key, route);
  state.peer_route_paths.push_back(path);
}

void CheckAllowedIPs(const WireGuardInterfaceScope& iface, PeerScope& p, WireGuardState& state,
                     Result& result) {
  for (size_t n = 0; n < p.peer.allowed_ips.size(); ++n) {
    const std::string path = IndexPath(p.path + ".allowed_ips", n);
    const std::string& entry = p.peer.allowed_ips[n];
    // A malformed entry makes no claim, but the index still counts it, so paths match the
    // configured list.
    if (!result.Check(path, ValidateAddressOrNetworkPrefix(entry))) continue;
    const netaddr::Prefix route = ParseAddressOrNetworkPrefix(entry);
    if (Unusable(route.Addr()))
      result.AddErrorFragment(path, " must be a usable peer route address");
    if (route.Bits() == 0) {
      result.AddErrorFragment(path, " must not install a default route on the router");
    }
    ReportOverlaps(
        state.local_networks, route, path, "local networks",
        [&](const std::string& id) {
          return base::Sprintf("%s overlaps with local network %q", path, id);
        },
        result);
    // The checks above apply to disabled peers too. From here on a route is claimed, and a
    // disabled peer claims none.
    if (!p.peer.enabled) continue;
    p.routes.push_back(route);
    if (iface.wg.mode == "remote_access") CheckRemoteAccessRoute(iface, route, path, result);
    CheckPeerRouteOverlaps(route, path, state, result);
  }
}

// allowed_networks and client_allowed_ips: address selectors over the network ids.
void CheckSelectorList(const std::vector<std::string>& entries, const std::string& list_path,
                       std::string_view duplicate_fragment, const IdSet& network_ids,
                       Result& result) {
  // Duplicates are matched on the entry's text, and only among entries that passed validation.
  IdSet seen;
  for (size_t n = 0; n < entries.size(); ++n) {
    const std::string path = IndexPath(list_path, n);
    if (entries[n].empty()) {
      // AddError puts the space before its text itself, whereas the fragments carry their own.
      result.AddError(path, "is required");
    } else if (result.Check(path, ValidateAddressSelector(entries[n], network_ids)) &&
               !seen.insert(entries[n]).second) {
      result.AddErrorFragment(path, duplicate_fragment);
    }
  }
}

bool IsInterfaceAddress(const WireGuardInterfaceScope& iface, const netaddr::Addr& addr) {
  for (const auto& prefix : iface.prefixes) {
    if (prefix.Addr() == addr) return true;
  }
  return false;
}

bool TunnelBoundary(const WireGuardInterfaceScope& iface, const netaddr::Addr& addr) {
  for (const auto& prefix : iface.prefixes) {
    if (IPv4UsableHostBoundary(addr, prefix)) return true;
  }
  return false;
}

// Reports each rule the address breaks, then claims it even if some failed, so a later use of it
// is still reported as a duplicate.
void CheckClientAddress(const WireGuardInterfaceScope& iface, const PeerScope& p,
                        const std::string& path, const netaddr::Addr& addr, WireGuardState& state,
                        Result& result) {
  if (Unusable(addr)) result.AddErrorFragment(path, " must be a usable client address");
  if (!AddrCoveredByAny(addr, iface.prefixes)) {
    result.AddErrorFragment(path, " must be inside a WireGuard interface address prefix");
  }
  if (IsInterfaceAddress(iface, addr)) {
    result.AddErrorFragment(path, " must not be the WireGuard interface address");
  }
  if (TunnelBoundary(iface, addr)) {
    result.AddErrorFragment(path, " must not be the tunnel network or broadcast address");
  }
  // An enabled peer has no routes only when allowed_ips is empty or wholly malformed, which is
  // reported already; demanding coverage then would repeat that for each address.
  if (iface.wg.mode == "remote_access" && !p.routes.empty() && !AddrCoveredByAny(addr, p.routes)) {
    result.AddErrorFragment(path, " must be covered by a peer allowed_ips entry");
  }
  auto [first, added] = state.client_addresses.emplace(addr.String(), path);
  if (!added) result.AddErrorMessage(base::Sprintf("%s duplicates %s", path, first->second));
}

void CheckClientAddresses(const WireGuardInterfaceScope& iface, const PeerScope& p,
                          WireGuardState& state, Result& result) {
  for (size_t n = 0; n < p.peer.client_addresses.size(); ++n) {
    const std::string path = IndexPath(p.path + ".client_addresses", n);
    const std::string& entry = p.peer.client_addresses[n];
    if (!result.Check(path, ValidateAddressOrInterfacePrefix(entry))) continue;
    // A disabled peer's entries are checked for syntax alone and claim no address.
    if (!p.peer.enabled) continue;
    CheckClientAddress(iface, p, path, ParseAddressOrInterfacePrefixAddress(entry), state, result);
  }
}

// Loopback is accepted for a DNS server, unlike for routes and client addresses, which is why
// Unusable is not called.
void CheckPeerDNS(const PeerScope& p, Result& result) {
  IdSet seen;
  for (size_t n = 0; n < p.peer.dns.size(); ++n) {
    const std::string path = IndexPath(p.path + ".dns", n);
    auto addr = netaddr::ParseAddr(p.peer.dns[n]);
    if (!addr.has_value()) {
      result.AddError(path, "must be a valid IP address");
    } else if (addr->IsUnspecified() || addr->IsMulticast()) {
      result.AddError(path, "must be a usable DNS server address");
    } else if (!seen.insert(p.peer.dns[n]).second) {
      result.AddErrorFragment(path, " duplicates another DNS server");
    }
  }
}

void CheckPeer(WireGuardInterfaceScope& iface, PeerScope& p, const IdSet& network_ids,
               WireGuardState& state, Result& result) {
  const config::WireGuardPeer& peer = p.peer;
  CheckPeerID(iface, p, result);
  if (peer.enabled && peer.public_key.empty()) {
    result.AddErrorFragment(p.path, ".public_key is required when enabled");
  }
  if (peer.enabled && peer.allowed_ips.empty()) {
    result.AddErrorFragment(p.path, ".allowed_ips is required when enabled");
  }
  CheckPublicKey(iface, p, state, result);
  if (!peer.preshared_key.empty()) {
    result.Check(p.path + ".preshared_key", ValidateWireGuardKey(peer.preshared_key));
  }
  if (!peer.endpoint.empty()) result.Check(p.path + ".endpoint", ValidateEndpoint(peer.endpoint));
  if (peer.persistent_keepalive < 0 || peer.persistent_keepalive > 65535) {
    result.AddErrorFragment(p.path, ".persistent_keepalive must be between 0 and 65535");
  }
  // Must come before CheckClientAddresses, which tests addresses against the routes collected
  // here.
  CheckAllowedIPs(iface, p, state, result);
  CheckSelectorList(peer.allowed_networks, p.path + ".allowed_networks",
                    " duplicates another allowed network", network_ids, result);
  CheckClientAddresses(iface, p, state, result);
  CheckSelectorList(peer.client_allowed_ips, p.path + ".client_allowed_ips",
                    " duplicates another client allowed IP selector", network_ids, result);
  CheckPeerDNS(p, result);
  // Only a warning, since the configuration is valid without the list; a disabled peer forwards
  // nothing and gets none.
  if (peer.enabled && peer.allowed_networks.empty()) {
    result.AddWarningFragment(p.path,
                              ".allowed_networks is empty; firewall forwarding for this peer must "
                              "be opened by explicit rules");
  }
}

}  // namespace

// The caller must pass the same state for all interfaces, since cross-interface duplicates and
// overlaps are found through it, and must have filled the scope's prefixes first. Each peer gets a
// fresh PeerScope, so its client addresses are never covered by another peer's routes.
void CheckWireGuardPeers(WireGuardInterfaceScope& scope, const IdSet& network_ids,
                         WireGuardState& state, Result& result) {
  for (size_t k = 0; k < scope.wg.peers.size(); ++k) {
    PeerScope peer{
        .peer = scope.wg.peers[k], .path = IndexPath(scope.path + ".peers", k), .routes = {}};
    CheckPeer(scope, peer, network_ids, state, result);
  }
}

}  // namespace corvane::validate::detail
