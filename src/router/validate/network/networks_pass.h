// The checks of one `networks` entry that the whole-configuration pass runs in its walk over
// the networks, split where the pass calls other checks in between, and the running state
// of that walk. The pass creates one NetworkPassState, then for each network at index i
// with prefix "networks[i]" calls, in order:
//   ValidateNetworkInterface, (bridge, bond and VRF checks), ValidateNetworkAddressing,
//   ValidateNetworkDHCP, (DHCP relay, DHCP options, DNS network policy),
//   ValidateNetworkStaticLeases;
// and after the cross-network checks ValidateNetworkCounts. The maps that later checks read
// (roles, owners, prefixes, ...) come from BuildLookup, not from this state. Pure; one state
// per validation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/prefix_overlap_index.h"
#include "router/validate/result.h"

namespace corvane::validate {

// What the walk has seen of the networks and leases before the current one. Keys join two
// texts with '|'. Apart from the lease key set, every member serves only the duplicate and
// overlap tests of the walk, so they are hashed or indexed: the lists can be long.
struct NetworkPassState {
  std::unordered_set<std::string> network_ids;  // non-empty ids
  // "parent|vlan id" -> network id; later wins.
  std::unordered_map<std::string, std::string> vlan_bindings;
  // interface.name -> network id (may be empty); later wins.
  std::unordered_map<std::string, std::string> interface_assignments;
  PrefixOverlapIndex internal_prefixes;  // non-empty id -> usable internal cidr; later wins
  int lan_networks = 0;
  int wan_networks = 0;

  IdSet static_lease_keys;  // "network id|lease id"; read by the device identity check
  std::unordered_set<std::string> static_lease_ids;  // valid ids of every network
  // The MACs (as parsed octets) and IPv4 addresses of the leases, each with its network's
  // id: duplicates count within a network id. One set each for all networks (two sets per
  // network were most of a lease's allocations).
  struct LeaseMAC {
    std::string network_id;
    std::string octets;
    bool operator==(const LeaseMAC&) const = default;
  };
  struct LeaseAddress {
    std::string network_id;
    uint32_t address = 0;
    bool operator==(const LeaseAddress&) const = default;
  };
  struct LeaseKeyHash {
    size_t operator()(const LeaseMAC& key) const {
      return std::hash<std::string>{}(key.network_id) * 31 + std::hash<std::string>{}(key.octets);
    }
    size_t operator()(const LeaseAddress& key) const {
      return std::hash<std::string>{}(key.network_id) * 31 + key.address;
    }
  };
  std::unordered_set<LeaseMAC, LeaseKeyHash> static_lease_macs;
  std::unordered_set<LeaseAddress, LeaseKeyHash> static_lease_addresses;
};

// The id (required, id rule, not "any", not a duplicate: "duplicate network id %q"), the
// firewall profile (LAN/OPT only, an id of `profile_policy_ids`), `interface.name` and the
// `interface.vlan` block (parent, id 1 to 4094, parent other than the interface, and
// "%s duplicates VLAN %d on parent %q already used by network %q").
void ValidateNetworkInterface(std::string_view prefix, const config::NetworkConfig& network,
                              const IdSet& profile_policy_ids, NetworkPassState& state,
                              Result& result);

// The rest of the interface and the cidr: role (counted into the state), an interface
// assigned to two networks, mode, MTU and MSS clamp, values ignored by the mode, PPPoE,
// the static address, the gateway, the cidr of a non-WAN network with its overlap against
// the earlier networks ("%s.cidr overlaps with network %q", in no defined order) and the
// address inside the cidr. `normalized` is the document `network` belongs to, read for
// whether the DHCP/DNS service would listen on the network. Never quotes the PPPoE password.
void ValidateNetworkAddressing(std::string_view prefix, const config::Config& normalized,
                               const config::NetworkConfig& network, NetworkPassState& state,
                               Result& result);

// "at least one WAN network is required", then "at least one LAN network is required",
// from the counts ValidateNetworkAddressing kept.
void ValidateNetworkCounts(const NetworkPassState& state, Result& result);

}  // namespace corvane::validate
