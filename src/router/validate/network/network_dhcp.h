// The local DHCP service of one network and its static leases, as the whole-configuration
// pass judges them in its walk over `networks` (see networks_pass.h for the order). The
// network's static interface address and internal prefix are taken from the network itself
// (StaticInterfacePrefix, InternalNetworkPrefix). Pure.
#pragma once

#include <string_view>

#include "config/network.h"
#include "router/validate/network/networks_pass.h"
#include "router/validate/result.h"

namespace corvane::validate {

// `dhcp.range_start`, `dhcp.range_end` and `dhcp.dns_server` must be addresses whether or
// not DHCP is enabled; an enabled service must sit on a static LAN/OPT interface with a
// range of two IPv4 addresses inside the cidr that leaves out the interface address. One
// warning: an enabled service without a DNS server. `prefix` is "networks[i]".
void ValidateNetworkDHCP(std::string_view prefix, const config::NetworkConfig& network,
                         Result& result);

// Each of `dhcp.static_leases`: DHCP enabled, id (unique over all networks, "duplicate
// static lease id %q"), MAC and IPv4 address (each unique within the network), host name,
// and the address inside the cidr and other than the interface address. MACs compare by
// their octets, whatever the notation. Records every valid
// first-seen id in `state.static_lease_ids` and "network id|lease id" in
// `state.static_lease_keys`. Errors only.
void ValidateNetworkStaticLeases(std::string_view prefix, const config::NetworkConfig& network,
                                 NetworkPassState& state, Result& result);

}  // namespace corvane::validate
