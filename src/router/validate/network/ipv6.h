// Checks of IPv6 (ipv6): DHCPv6 prefix delegation on a WAN interface and the sub-prefixes
// it hands to internal networks. Messages go to the Result; pure, and safe from any thread.
#pragma once

#include <string>

#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// Reads `roles` (network id -> interface.role) and `interface_owners` (interface.name ->
// network id) of the Lookup. An enabled section needs mode "dhcpv6-pd", a WAN interface,
// delegation of a /48 to /64 and at least one LAN/OPT prefix assignment; LAN prefixes are
// unique by network and by prefix id, disabled ones included. A disabled section with
// settings left in it gives one warning.
void ValidateIPv6(const IdMap<std::string>& roles, const IdMap<std::string>& interface_owners,
                  const config::Config& normalized, Result& result);

}  // namespace corvane::validate
