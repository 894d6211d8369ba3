/*
 * Finds interfaces and VRF tables claimed by more than one network, by looking names up in maps
 * from name to network id. OtherOwner is the common test: a claim conflicts when the map holds a
 * different id for the name. Interface owners come from the caller, while each check builds its
 * other maps itself, so the checks share no state and can run in any order. How a map is filled
 * decides which network a message names: emplace keeps the first claim, insert_or_assign the
 * latest.
 */
#include "router/validate/network/reservations.h"

#include <cstdint>
#include <map>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "router/validate/names.h"

namespace corvane::validate {
namespace {

// The network id that `owners` records for `name`, when that is not `id`.
const std::string* OtherOwner(const IdMap<std::string>& owners, std::string_view name,
                              std::string_view id) {
  auto found = owners.find(name);
  // The same id is no conflict, so a network may use one interface in two ways as far as these
  // checks go.
  if (found == owners.end() || found->second == id) return nullptr;
  // Points into the map, so the text changes if the entry is reassigned. Callers build their
  // message before they record a new claim.
  return &found->second;
}

// Every network's VLAN target; a later network replaces an earlier one.
IdMap<std::string> LastVLANOwners(const std::vector<config::NetworkConfig>& networks) {
  IdMap<std::string> owners;
  for (const auto& network : networks) {
    std::string target = ManagedVLANTarget(network);
    if (!target.empty()) owners.insert_or_assign(std::move(target), network.id);
  }
  return owners;
}

// A member whose name fails the rule is reported by the bridge or bond check already.
bool ValidName(std::string_view name) { return ValidateInterfaceName(name).has_value(); }

// The tests that bridge and bond members share, with `kind` "bridge" or "bond".
void CheckSharedMember(const std::string& path, const std::string& member, const std::string& id,
                       std::string_view kind, const IdMap<std::string>& interface_owners,
                       const IdMap<std::string>& vlan_owners,
                       const IdMap<std::string>& bridge_members, Result& result) {
  // The three tests are independent, so one member can get up to three messages.
  if (const std::string* other = OtherOwner(interface_owners, member, id)) {
    result.AddErrorMessage(base::Sprintf(
        "%s %q is already assigned to network %q; %s members must be unnumbered links", path,
        member, *other, kind));
  }
  if (const std::string* other = OtherOwner(vlan_owners, member, id)) {
    result.AddErrorMessage(
        base::Sprintf("%s %q is a managed VLAN target for network %q", path, member, *other));
  }
  if (const std::string* other = OtherOwner(bridge_members, member, id)) {
    result.AddErrorMessage(
        base::Sprintf("%s %q is already a bridge member for network %q", path, member, *other));
  }
}

}  // namespace

// For example, with a VLAN, name "ppp0" and parent "eth0.20", mode "pppoe" gives "eth0.20". Any
// other mode gives "ppp0", even if a PPPoE block is still present.
std::string ManagedVLANTarget(const config::NetworkConfig& network) {
  const config::InterfaceConfig& itf = network.interface;
  if (!itf.vlan.has_value()) return "";
  if (itf.mode == "pppoe" && itf.pppoe.has_value() && !itf.pppoe->parent.empty()) {
    return itf.pppoe->parent;
  }
  return itf.name;
}

void ValidateManagedVLANInterfaceReservations(const std::vector<config::NetworkConfig>& networks,
                                              const IdMap<std::string>& interface_owners,
                                              Result& result) {
  IdMap<std::string> first_owners;
  for (size_t i = 0; i < networks.size(); ++i) {
    const config::NetworkConfig& network = networks[i];
    const std::string target = ManagedVLANTarget(network);
    if (target.empty()) continue;
    // If the name is taken, emplace leaves the entry alone and returns it. With networks a, b and
    // c on one target, both b and c are told about a.
    auto [owner, added] = first_owners.emplace(target, network.id);
    if (!added && owner->second != network.id) {
      result.AddErrorMessage(base::Sprintf(
          "networks[%d].interface.vlan targets managed VLAN interface %q already used by "
          "network %q",
          i, target, owner->second));
    }
    // Without a PPPoE parent the target is the network's own interface name, so a message here
    // means the map holds another network's id under that name.
    if (const std::string* other = OtherOwner(interface_owners, target, network.id)) {
      result.AddErrorMessage(base::Sprintf(
          "networks[%d].interface.vlan targets interface %q already assigned to network %q", i,
          target, *other));
    }
  }
}

void ValidatePPPoEParentReservations(const std::vector<config::NetworkConfig>& networks,
                                     const IdMap<std::string>& interface_owners, Result& result) {
  for (size_t i = 0; i < networks.size(); ++i) {
    const config::InterfaceConfig& itf = networks[i].interface;
    // has_value() must be tested before the parent is read, as an empty optional may not be
    // dereferenced.
    if (itf.mode != "pppoe" || !itf.pppoe.has_value() || itf.pppoe->parent.empty()) continue;
    const std::string& parent = itf.pppoe->parent;
    // Only interface names are looked up, so two PPPoE networks with the same parent get no
    // message from this check.
    if (const std::string* other = OtherOwner(interface_owners, parent, networks[i].id)) {
      result.AddErrorMessage(base::Sprintf(
          "networks[%d].interface.pppoe.parent %q is already assigned to network %q; PPPoE "
          "parents must be unnumbered parent links",
          i, parent, *other));
    }
  }
}

void ValidateBridgeReservations(const std::vector<config::NetworkConfig>& networks,
                                const IdMap<std::string>& interface_owners, Result& result) {
  // Collected before the walk, so a bridge in networks[0] also conflicts with a VLAN declared
  // further down.
  const IdMap<std::string> vlan_owners = LastVLANOwners(networks);
  IdMap<std::string> bridge_members;
  for (size_t i = 0; i < networks.size(); ++i) {
    const config::NetworkConfig& network = networks[i];
    if (!network.interface.bridge.has_value()) continue;
    const std::vector<std::string>& members = network.interface.bridge->members;
    for (size_t j = 0; j < members.size(); ++j) {
      if (!ValidName(members[j])) continue;
      const std::string path = base::Sprintf("networks[%d].interface.bridge.members[%d]", i, j);
      CheckSharedMember(path, members[j], network.id, "bridge", interface_owners, vlan_owners,
                        bridge_members, result);
      // Recorded after the test. Done earlier, the entry would already carry this network's id and
      // hide the previous claim.
      bridge_members.insert_or_assign(members[j], network.id);
    }
  }
}

void ValidateBondReservations(const std::vector<config::NetworkConfig>& networks,
                              const IdMap<std::string>& interface_owners, Result& result) {
  const IdMap<std::string> vlan_owners = LastVLANOwners(networks);
  // All bridge members are gathered first, so a bond conflicts with a bridge that is stored after
  // it. Invalid names may enter the map, but only valid bond members are looked up.
  IdMap<std::string> bridge_members;
  for (const auto& network : networks) {
    if (!network.interface.bridge.has_value()) continue;
    for (const std::string& member : network.interface.bridge->members) {
      bridge_members.insert_or_assign(member, network.id);
    }
  }
  IdMap<std::string> bond_members;
  for (size_t i = 0; i < networks.size(); ++i) {
    const config::NetworkConfig& network = networks[i];
    if (!network.interface.bond.has_value()) continue;
    const std::vector<std::string>& members = network.interface.bond->members;
    for (size_t j = 0; j < members.size(); ++j) {
      const std::string& member = members[j];
      if (!ValidName(member)) continue;
      const std::string path = base::Sprintf("networks[%d].interface.bond.members[%d]", i, j);
      CheckSharedMember(path, member, network.id, "bond", interface_owners, vlan_owners,
                        bridge_members, result);
      // A member listed twice in one bond has the same network id and is not reported here.
      if (const std::string* other = OtherOwner(bond_members, member, network.id)) {
        result.AddErrorMessage(
            base::Sprintf("%s %q is already a bond member for network %q", path, member, *other));
      }
      bond_members.insert_or_assign(member, network.id);
    }
  }
}

void ValidateVRFReservations(const std::vector<config::NetworkConfig>& networks,
                             const IdMap<std::string>& interface_owners, Result& result) {
  // The two maps enforce one table per name and one name per table. After "red" with table 100,
  // "red" with 200 fails the first rule and "blue" with 100 the second.
  IdMap<int64_t> tables_by_name;
  std::map<int64_t, std::string> names_by_table;
  for (size_t i = 0; i < networks.size(); ++i) {
    const config::NetworkConfig& network = networks[i];
    const auto& vrf = network.interface.vrf;
    if (!vrf.has_value() || vrf->name.empty() || !ValidName(vrf->name)) continue;
    const std::string path = base::Sprintf("networks[%d].interface.vrf", i);
    if (const std::string* other = OtherOwner(interface_owners, vrf->name, network.id)) {
      result.AddErrorMessage(
          base::Sprintf("%s.name %q is already assigned to network %q", path, vrf->name, *other));
    }
    // The first declaration sets the table that later networks of this name are compared with,
    // whatever its value.
    auto [declared, added] = tables_by_name.emplace(vrf->name, vrf->table);
    if (!added && declared->second != vrf->table) {
      result.AddErrorMessage(
          base::Sprintf("%s.name %q must use table %d to match the existing VRF declaration", path,
                        vrf->name, declared->second));
    }
    auto user = names_by_table.find(vrf->table);
    if (user != names_by_table.end() && user->second != vrf->name) {
      // Tables of zero or below are never recorded, so they are never reported as taken. A table
      // rejected by the name test above is still recorded if it is free: after "red" with 100 and
      // then 200, "blue" with 200 is reported against "red".
      result.AddErrorMessage(
          base::Sprintf("%s.table %d is already used by VRF %q", path, vrf->table, user->second));
    } else if (user == names_by_table.end() && vrf->table > 0) {
      names_by_table.emplace(vrf->table, vrf->name);
    }
  }
}

}  // namespace corvane::validate
