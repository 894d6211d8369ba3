// Checks that each Linux interface serves one network in one way: as a network's own
// interface, a PPPoE parent link, a managed VLAN interface, a bridge or bond member, or a
// VRF device. Uses within networks of the same id never conflict. The single records are
// checked in interface_devices.h. Pure apart from appending to the Result.
//
// Each check takes the normalised `networks` and the interface-name map
// (Lookup::interface_owners: interface.name -> network id) and walks the networks in
// stored order. Bridge and bond members and VRF names that fail the interface-name rule
// are left out here; ValidateBridgeConfig, ValidateBondConfig and ValidateVRFConfig report
// them.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// The interface that the router creates for a network's `interface.vlan`: the PPPoE parent
// for a PPPoE network that names one, otherwise `interface.name`. "" without a VLAN.
[[nodiscard]] std::string ManagedVLANTarget(const config::NetworkConfig& network);

// A VLAN target claimed by an earlier network, or that is another network's interface.
void ValidateManagedVLANInterfaceReservations(const std::vector<config::NetworkConfig>& networks,
                                              const IdMap<std::string>& interface_owners,
                                              Result& result);

// A PPPoE parent that is another network's interface.
void ValidatePPPoEParentReservations(const std::vector<config::NetworkConfig>& networks,
                                     const IdMap<std::string>& interface_owners, Result& result);

// A bridge member that is another network's interface, VLAN target or bridge member.
void ValidateBridgeReservations(const std::vector<config::NetworkConfig>& networks,
                                const IdMap<std::string>& interface_owners, Result& result);

// A bond member that is another network's interface, VLAN target, bridge or bond member.
void ValidateBondReservations(const std::vector<config::NetworkConfig>& networks,
                              const IdMap<std::string>& interface_owners, Result& result);

// A VRF name that is another network's interface, a VRF declared again with another table,
// or a table used by two VRF names. Networks may share a VRF of the same name and table.
void ValidateVRFReservations(const std::vector<config::NetworkConfig>& networks,
                             const IdMap<std::string>& interface_owners, Result& result);

}  // namespace corvane::validate
