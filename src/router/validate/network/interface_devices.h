// Checks of the devices that the router creates for one network's interface: a bridge with
// its VLAN filtering entries, a bond and a VRF, and the services that cannot run inside a
// VRF yet. Double use of an interface across networks is checked in reservations.h. Pure
// apart from appending to the Result; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// `interface.bridge` of `network`, whose path is `path` (networks[i]); silent without one.
// Members failing the interface-name rule are reported with its text and take part in no
// other test.
void ValidateBridgeConfig(std::string_view path, const config::NetworkConfig& network,
                          Result& result);

// One member list of a bridge VLAN entry under `list_path`: each name must pass the
// interface-name rule, be one of `bridge_members` and appear once. The valid names are
// added to `collected` when it is given.
void ValidateBridgeVLANMembers(std::string_view list_path, std::span<const std::string> members,
                               const IdSet& bridge_members, IdSet* collected, Result& result);

// `interface.bond` of `network`; silent without one.
void ValidateBondConfig(std::string_view path, const config::NetworkConfig& network,
                        Result& result);

// `interface.vrf` of `network`; silent without one.
void ValidateVRFConfig(std::string_view path, const config::NetworkConfig& network, Result& result);

// For a "lan" or "opt" network in a named VRF: refuses DHCP relay and IPv6 router
// advertisements (`normalized.ipv6` in prefix delegation mode and the network's id among
// `advertised_networks`, Lookup::advertised_ipv6_networks), which the router cannot run per
// VRF yet. The local DHCP server is allowed.
void ValidateVRFServiceBoundary(std::string_view path, const config::Config& normalized,
                                const IdSet& advertised_networks,
                                const config::NetworkConfig& network, Result& result);

}  // namespace corvane::validate
