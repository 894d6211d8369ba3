/*
 * Checks the bridge, bond and VRF settings of one network and appends a message for each broken
 * rule, mostly carrying on after an error so that one run reports several. Member names first go
 * through ValidateInterfaceName, and a name that fails takes no part in the later tests. For a
 * bridge, the names CheckMembers returns become the set against which the lists of each VLAN entry
 * are tested. The bridge, bond and VRF checks share no state but the Result, and each returns at
 * once when its device is not configured.
 */
#include "router/validate/network/interface_devices.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "router/validate/names.h"

namespace corvane::validate {
namespace {

// VLAN ids have 12 bits, and 0 and 4095 are reserved, which leaves 1 to 4094.
constexpr int64_t kMaxVLANID = 4094;
// The largest signed 32-bit value, held in 64 bits so that a table of 2147483648 can be compared
// and refused without wrapping.
constexpr int64_t kMaxVRFTable = 2147483647;

// The match is exact, case included. The error text in ValidateBondConfig repeats these names, so
// a change here must be made there too.
constexpr std::array<std::string_view, 7> kBondModes = {
    "active-backup", "balance-rr",  "balance-xor", "broadcast",
    "802.3ad",       "balance-tlb", "balance-alb"};

// The members of a bridge or bond: each must pass the interface-name rule, differ from the
// device itself and appear once. Returns the names that passed the rule.
IdSet CheckMembers(std::string_view owner_path, const std::vector<std::string>& members,
                   std::string_view interface_name, std::string_view duplicate, Result& result) {
  // Serves both as the record of names already seen and as the result.
  IdSet valid;
  const std::string list_path = std::string(owner_path) + ".members";
  for (size_t k = 0; k < members.size(); ++k) {
    const std::string member_path = IndexPath(list_path, k);
    const std::string& member = members[k];
    // A malformed name never enters `valid`, so when it appears twice it gets the rule's message
    // twice and no duplicate error.
    if (!result.Check(member_path, ValidateInterfaceName(member))) continue;
    // Tested before the duplicate rule: a device that lists itself twice gets this message both
    // times.
    if (member == interface_name) {
      result.AddErrorFragment(member_path, " must be different from interface.name");
    } else if (valid.contains(member)) {
      result.AddErrorFragment(member_path, duplicate);
    }
    // Names refused just above are inserted too. A VLAN entry that uses the device's own name is
    // therefore not reported again as outside bridge.members.
    valid.insert(member);
  }
  return valid;
}

bool Listed(std::span<const std::string> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The names of `collected` that `tagged` also lists, once each, in the stored order of
// `list` (the list the names were collected from).
std::vector<std::string> AlsoTagged(std::span<const std::string> list, const IdSet& collected,
                                    std::span<const std::string> tagged) {
  std::vector<std::string> names;
  IdSet reported;
  // Walks the stored list, not the set, so the messages follow the order of the configuration.
  for (const std::string& name : list) {
    // `tagged` is the raw list, but only names in `collected` are looked up in it, so malformed or
    // foreign names cannot match.
    if (!collected.contains(name) || !Listed(tagged, name)) continue;
    // With untagged {"eth2", "eth2"} and tagged {"eth2"}, only the first insert succeeds and eth2
    // is returned once.
    if (reported.insert(name).second) names.push_back(name);
  }
  return names;
}

void CheckBridgeVLANs(std::string_view bridge_path, const config::BridgeConfig& bridge,
                      const IdSet& members, Result& result) {
  std::set<int64_t> ids;
  const std::string list_path = std::string(bridge_path) + ".vlans";
  for (size_t k = 0; k < bridge.vlans.size(); ++k) {
    const config::BridgeVLANConfig& vlan = bridge.vlans[k];
    const std::string vlan_path = IndexPath(list_path, k);
    if (vlan.id < 1 || vlan.id > kMaxVLANID) {
      result.AddErrorFragment(vlan_path, ".id must be between 1 and 4094");
    }
    // Ids out of range are recorded as well: for 0, 4095, 0 the third entry gets both the range
    // error and the duplicate error.
    if (!ids.insert(vlan.id).second) {
      result.AddErrorFragment(vlan_path, ".id duplicates another bridge VLAN entry");
    }
    // The sets are new for each entry, because a port may belong to several VLANs; only a clash
    // inside one entry is an error.
    IdSet untagged;
    IdSet pvid;
    // No set is collected here, since the comparisons below read the stored tagged list directly.
    ValidateBridgeVLANMembers(vlan_path + ".tagged", vlan.tagged, members, nullptr, result);
    ValidateBridgeVLANMembers(vlan_path + ".untagged", vlan.untagged, members, &untagged, result);
    ValidateBridgeVLANMembers(vlan_path + ".pvid", vlan.pvid, members, &pvid, result);
    for (const std::string& name : AlsoTagged(vlan.untagged, untagged, vlan.tagged)) {
      result.AddErrorMessage(
          base::Sprintf("%s.tagged and %s.untagged both include %s", vlan_path, vlan_path, name));
    }
    // A port may be both untagged and pvid, so only the overlap with tagged is tested.
    for (const std::string& name : AlsoTagged(vlan.pvid, pvid, vlan.tagged)) {
      result.AddErrorMessage(
          base::Sprintf("%s.pvid member %s must not also be tagged", vlan_path, name));
    }
  }
}

}  // namespace

void ValidateBridgeConfig(std::string_view path, const config::NetworkConfig& network,
                          Result& result) {
  const config::InterfaceConfig& itf = network.interface;
  if (!itf.bridge.has_value()) return;
  const config::BridgeConfig& bridge = *itf.bridge;
  const std::string bridge_path = std::string(path) + ".interface.bridge";
  if (itf.mode == "pppoe") {
    result.AddErrorFragment(bridge_path, " cannot be used when interface.mode is pppoe");
  }
  if (itf.vlan.has_value()) {
    result.AddErrorFragment(bridge_path,
                            " cannot be combined with interface.vlan; use bridge VLAN filtering "
                            "for bridged VLAN membership");
  }
  // Looks at the stored list, so one with only malformed names gets the name errors and not this
  // one.
  if (bridge.members.empty()) {
    result.AddErrorFragment(bridge_path, ".members requires at least one member interface");
  }
  const IdSet members = CheckMembers(bridge_path, bridge.members, itf.name,
                                     " duplicates another bridge member", result);
  if (!bridge.vlans.empty() && !bridge.vlan_filtering) {
    result.AddErrorFragment(bridge_path, ".vlans require vlan_filtering to be enabled");
  }
  if (bridge.vlan_filtering && bridge.vlans.empty()) {
    result.AddWarningFragment(bridge_path, ".vlan_filtering is enabled with no VLAN entries");
  }
  // Runs even when filtering is off, so mistakes in the entries show up together with the missing
  // flag.
  CheckBridgeVLANs(bridge_path, bridge, members, result);
}

void ValidateBridgeVLANMembers(std::string_view list_path, std::span<const std::string> members,
                               const IdSet& bridge_members, IdSet* collected, Result& result) {
  IdSet seen;
  for (size_t j = 0; j < members.size(); ++j) {
    const std::string member_path = IndexPath(list_path, j);
    const std::string& name = members[j];
    // The tests run from name form to bridge membership to repetition, and each failure skips the
    // rest, so an entry yields at most one message.
    if (!result.Check(member_path, ValidateInterfaceName(name))) continue;
    if (!bridge_members.contains(name)) {
      result.AddErrorFragment(member_path, " must reference an interface in bridge.members");
      continue;
    }
    // A name outside the bridge never gets here, so its repeats are reported as foreign, not as
    // duplicates.
    if (!seen.insert(name).second) {
      result.AddErrorMessage(
          base::Sprintf("%s duplicates another member in %s", member_path, list_path));
      continue;
    }
    if (collected != nullptr) collected->insert(name);
  }
}

void ValidateBondConfig(std::string_view path, const config::NetworkConfig& network,
                        Result& result) {
  const config::InterfaceConfig& itf = network.interface;
  if (!itf.bond.has_value()) return;
  const config::BondConfig& bond = *itf.bond;
  const std::string bond_path = std::string(path) + ".interface.bond";
  if (itf.mode == "pppoe") {
    result.AddErrorFragment(bond_path, " cannot be used when interface.mode is pppoe");
  }
  if (itf.vlan.has_value()) {
    result.AddErrorFragment(bond_path,
                            " cannot be combined with interface.vlan; create VLAN networks on top "
                            "of a separately managed bond in a later topology layer");
  }
  // The clash of bridge and bond is reported only here; ValidateBridgeConfig does not look at the
  // bond, so the user sees it once.
  if (itf.bridge.has_value()) {
    result.AddErrorFragment(bond_path,
                            " cannot be combined with interface.bridge; create a bridge over a "
                            "separately managed bond in a later topology layer");
  }
  if (bond.members.empty()) {
    result.AddErrorFragment(bond_path, ".members requires at least one member interface");
  }
  // An empty mode is accepted as not set.
  if (!bond.mode.empty() &&
      std::find(kBondModes.begin(), kBondModes.end(), bond.mode) == kBondModes.end()) {
    result.AddErrorFragment(bond_path,
                            ".mode must be one of active-backup, balance-rr, balance-xor, "
                            "broadcast, 802.3ad, balance-tlb, or balance-alb");
  }
  // Zero skips the range test; otherwise 10 and 60000 still pass, while 5 and 60001 are refused.
  if (bond.miimon_ms != 0 && (bond.miimon_ms < 10 || bond.miimon_ms > 60000)) {
    result.AddErrorFragment(bond_path, ".miimon_ms must be between 10 and 60000");
  }
  // The returned names are not needed, as a bond has no nested lists that refer to its members.
  CheckMembers(bond_path, bond.members, itf.name, " duplicates another bond member", result);
}

void ValidateVRFConfig(std::string_view path, const config::NetworkConfig& network,
                       Result& result) {
  const config::InterfaceConfig& itf = network.interface;
  if (!itf.vrf.has_value()) return;
  const config::VRFConfig& vrf = *itf.vrf;
  const std::string vrf_path = std::string(path) + ".interface.vrf";
  // An empty name is caught first and so gets one message. The comparison with interface.name is
  // made only for a well-formed name.
  if (vrf.name.empty()) {
    result.AddErrorFragment(vrf_path, ".name is required");
  } else if (result.Check(vrf_path + ".name", ValidateInterfaceName(vrf.name)) &&
             vrf.name == itf.name) {
    result.AddErrorFragment(vrf_path, ".name must be different from interface.name");
  }
  if (vrf.table < 1 || vrf.table > kMaxVRFTable) {
    result.AddErrorFragment(vrf_path, ".table must be between 1 and 2147483647");
  }
}

void ValidateVRFServiceBoundary(std::string_view path, const config::Config& normalized,
                                const IdSet& advertised_networks,
                                const config::NetworkConfig& network, Result& result) {
  const config::InterfaceConfig& itf = network.interface;
  // A VRF without a name is already an error in ValidateVRFConfig, so it adds nothing here.
  if (!itf.vrf.has_value() || itf.vrf->name.empty()) return;
  if (itf.role != "lan" && itf.role != "opt") return;
  if (network.dhcp.relay.enabled) {
    result.AddErrorFragment(path,
                            ".dhcp.relay cannot be enabled on a VRF network until per-VRF DHCP "
                            "relay support is implemented");
  }
  const config::IPv6Config& ipv6 = normalized.ipv6;
  // This return must stay below the relay test, which applies whatever the IPv6 settings are.
  if (!ipv6.enabled || ipv6.mode != "dhcpv6-pd") return;
  if (advertised_networks.contains(network.id)) {
    result.AddErrorFragment(path,
                            ".ipv6 router advertisements cannot be enabled on a VRF network until "
                            "per-VRF IPv6 RA support is implemented");
  }
}

}  // namespace corvane::validate
