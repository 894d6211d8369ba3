// The lookup structures of one whole-configuration validation: maps and id sets built once
// from the normalised copy before the checks run, then only read by them. Sets that depend
// on what a check returns (alias ids, group ids) are combined by the functions below when
// the pass has them. Lives for one validation call and is never stored. Pure; any number
// of validations may build their own at once.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/netaddr/ip.h"
#include "base/text_hash.h"
#include "config/config.h"

namespace corvane::validate {

// Keys are texts of the normalised copy, compared exactly; transparent, so string_view
// lookups need no copy. Walking them gives key order, which no message may rely on.
using IdSet = std::set<std::string, std::less<>>;
template <typename V>
using IdMap = std::map<std::string, V, std::less<>>;

// A WireGuard interface id to its address prefixes (unmasked, in list order).
using WireGuardSelectorMap = IdMap<std::vector<netaddr::Prefix>>;
// A listen port to the id of the WireGuard interface that listens on it.
using WireGuardListenPortMap = std::map<int, std::string>;

// Unless a line says otherwise, a key that occurs twice holds the later network's or
// entry's value. "Non-empty" is tested on the normalised, so trimmed, text.
struct Lookup {
  // Networks.
  IdSet network_ids;                         // every non-empty id
  IdMap<std::string> network_roles;          // id -> interface.role; id and role non-empty
  IdMap<std::string> interface_owners;       // interface.name -> id; id and name non-empty
  IdMap<std::string> network_interfaces;     // id -> interface.name; the same networks
  IdMap<std::string> interface_assignments;  // interface.name -> id (may be empty); name set
  IdMap<std::string> gateways;               // id -> interface.gateway; both non-empty
  // id -> the masked cidr of a non-WAN network whose InternalNetworkPrefix exists.
  IdMap<netaddr::Prefix> internal_prefixes;
  // id, and separately interface.name (each when non-empty) -> StaticInterfacePrefix,
  // WAN networks included.
  IdMap<netaddr::Prefix> interface_prefixes;
  // id -> the address of StaticInterfacePrefix; id non-empty, any role and family.
  IdMap<netaddr::Addr> interface_addresses;
  // id -> StaticInterfacePrefix masked, for networks with role "wan" and a non-empty id.
  IdMap<netaddr::Prefix> wan_prefixes;
  // Every address of interface_prefixes -> the key that names it as a router interface
  // address: the first network in list order, its id before its interface name, whose
  // interface_prefixes entry holds the address. Spares the checks a walk over every network
  // per address they test. Hashed, as the set below: only looked up, never walked.
  std::unordered_map<netaddr::Addr, std::string> router_interface_keys;
  // The network and broadcast addresses of every internal prefix for which
  // IPv4NetworkBoundary can hold (IPv4, /30 or shorter).
  std::unordered_set<netaddr::Addr> internal_boundaries;
  // The id and, separately, the interface.name of every network, empty texts included ->
  // the index of the first network in list order whose id or interface.name it is: where a
  // DHCP relay reply interface points. Empty when no network has dhcp.relay.enabled.
  base::TextMap<size_t> relay_reply_targets;
  // The network_id of every enabled IPv6 LAN prefix with router advertisements on.
  IdSet advertised_ipv6_networks;

  // Devices and firewall profile policies.
  IdSet device_ids;                                 // non-empty ids of `devices`
  IdMap<config::DeviceIdentity> device_identities;  // id -> the whole record
  IdSet profile_policy_ids;                         // built-in and configured ids

  // WireGuard (see wireguard_maps.h for the rules).
  WireGuardSelectorMap wireguard_selectors;
  WireGuardListenPortMap wireguard_listen_ports;
  std::vector<netaddr::Prefix> wireguard_forward_prefixes;

  // Selector sets.
  // Network ids and the keys of wireguard_selectors: what an interface group member or a
  // management selector may name before the group ids are added.
  IdSet interface_selectors;
  // Network ids and the trimmed non-empty ids of every WireGuard interface, enabled or not:
  // what a firewall alias may not reuse.
  IdSet alias_base_selectors;
};

// Builds every structure above from `normalized`, walking each list once in stored order.
[[nodiscard]] Lookup BuildLookup(const config::Config& normalized);

// The address selector set of firewall and NAT rule sources and destinations: every network
// id, every WireGuard selector id and every address alias id that the alias check returned.
[[nodiscard]] IdSet AddressSelectorSet(const Lookup& lookup, const IdSet& address_alias_ids);
// Whether `id` is in that set, without building it: for checks that ask for a few ids.
[[nodiscard]] bool IsAddressSelector(const Lookup& lookup, const IdSet& address_alias_ids,
                                     std::string_view id);

// The interface selectors plus the interface group ids that the group check returned:
// what management access and firewall rule interfaces may name.
[[nodiscard]] IdSet ManagementSelectorSet(const Lookup& lookup, const IdSet& group_ids);

// The two per-network facts the network checks and the maps share:
// - the static interface address: `interface.mode` "static" and `interface.address` parses
//   as an address with a prefix length (host bits allowed, not masked), usable or not;
// - the internal network prefix: a role other than "wan" and a `cidr` that parses, has host
//   bits zero and passes UsableInternalNetworkPrefix.
[[nodiscard]] std::optional<netaddr::Prefix> StaticInterfacePrefix(
    const config::NetworkConfig& network);
[[nodiscard]] std::optional<netaddr::Prefix> InternalNetworkPrefix(
    const config::NetworkConfig& network);

}  // namespace corvane::validate
