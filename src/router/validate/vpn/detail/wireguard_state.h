// What the WireGuard interface and peer checks record while they walk the interfaces, so
// that later entries are judged against earlier ones. Lives for one check call.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/netaddr/ip.h"
#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/prefix_overlap_index.h"
#include "router/validate/result.h"

namespace corvane::validate::detail {

// Across all interfaces.
struct WireGuardState {
  IdSet interface_ids;
  IdMap<std::string> names;                     // interface name -> interface id
  std::map<int64_t, std::string> listen_ports;  // enabled interfaces: port -> interface id
  PrefixOverlapIndex tunnel_owners;             // "<id>.addresses[<n>]" -> masked prefix
  IdMap<std::string> public_keys;               // key -> first ".public_key" path
  IdMap<std::string> client_addresses;          // address text -> first path
  // Enabled peers' routes under their claim numbers, zero-padded so that text order is
  // claim order, and the path of the allowed_ips entry behind each number.
  PrefixOverlapIndex peer_routes;
  std::vector<std::string> peer_route_paths;
  // The internal network prefixes by network id, indexed: every peer route is tested
  // against all of them.
  PrefixOverlapIndex local_networks;
};

// One interface while its peers are checked.
struct WireGuardInterfaceScope {
  const config::WireGuardInterface& wg;
  std::string path;                       // "vpn.wireguard.interfaces[<i>]"
  std::string id;                         // trimmed
  std::vector<netaddr::Prefix> prefixes;  // the addresses that parse, as written
  IdSet peer_ids;
  IdSet public_keys;
};

// Checks every peer of `scope.wg` in order.
void CheckWireGuardPeers(WireGuardInterfaceScope& scope, const IdSet& network_ids,
                         WireGuardState& state, Result& result);

}  // namespace corvane::validate::detail
