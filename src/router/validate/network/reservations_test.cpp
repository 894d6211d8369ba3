/*
 * Drives the interface reservation checks with small edits of the default configuration and states
 * the exact messages expected. A case mutates the network list, and `Reservations` then builds one
 * lookup from the edited document and runs five checks into one result, so an expected list also
 * fixes the order between the checks. The two default networks take part in the cases, which is
 * why added networks start at index 2. The last test calls `ManagedVLANTarget` directly, the rule
 * for which interface name a VLAN network claims.
 */
#include "router/validate/network/reservations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"

namespace corvane::validate {
namespace {

using Strings = std::vector<std::string>;

// Leaves address and CIDR unset: the cases here turn on ids and interface names. The role is "lan"
// even for ids such as "wan2".
config::NetworkConfig Net(std::string id, std::string name) {
  config::NetworkConfig network;
  network.id = std::move(id);
  network.interface.name = std::move(name);
  network.interface.role = "lan";
  network.interface.mode = "static";
  return network;
}

config::NetworkConfig VLANNet(std::string id, std::string name) {
  config::NetworkConfig network = Net(std::move(id), std::move(name));
  // Parent and id are the same for every caller, even when the name is "eth0.7" or "ppp0". The
  // expected targets come from the interface name or the PPPoE parent, not from this record.
  network.interface.vlan = config::VLANConfig{.parent = "eth0", .id = 10};
  return network;
}

config::NetworkConfig WithBridge(config::NetworkConfig network, Strings members) {
  // `emplace` starts a fresh bridge record, so members set earlier are dropped. The network is
  // taken by value, which lets a case write `n[0] = WithBridge(n[0], ...)`.
  network.interface.bridge.emplace().members = std::move(members);
  return network;
}

config::NetworkConfig WithBond(config::NetworkConfig network, Strings members) {
  network.interface.bond.emplace().members = std::move(members);
  return network;
}

config::NetworkConfig WithVRF(config::NetworkConfig network, std::string name, int64_t table) {
  // The table is stored as given, 0 included, because a case below depends on that value.
  network.interface.vrf = config::VRFConfig{.name = std::move(name), .table = table};
  return network;
}

using Case = detail::Case<std::vector<config::NetworkConfig>>;

// The five checks in the order of the whole-document pass.
void Reservations(const config::Config& cfg, Result& result) {
  // Built after the edit, so the owners include the networks a case adds, also those that stand
  // later in the list.
  const Lookup lookup = BuildLookup(cfg);
  ValidateManagedVLANInterfaceReservations(cfg.networks, lookup.interface_owners, result);
  ValidatePPPoEParentReservations(cfg.networks, lookup.interface_owners, result);
  ValidateBridgeReservations(cfg.networks, lookup.interface_owners, result);
  ValidateBondReservations(cfg.networks, lookup.interface_owners, result);
  ValidateVRFReservations(cfg.networks, lookup.interface_owners, result);
}

// The checks over the default networks (lan on eth1 at [0], wan on eth0 at [1]) after `edit`.
void RunCases(const std::vector<Case>& cases) {
  // The accessor must return a reference: the edit has to land in the config that is then checked,
  // not in a copy of its list.
  detail::RunEditCases(
      cases, config::Normalize(config::Default()),
      [](config::Config& cfg) -> std::vector<config::NetworkConfig>& { return cfg.networks; },
      Reservations);
}

// Sets both the mode and the record, since the parent counts only while the mode is "pppoe".
void MakePPPoE(config::NetworkConfig& network, std::string parent) {
  network.interface.mode = "pppoe";
  network.interface.pppoe.emplace().parent = std::move(parent);
}

TEST(InterfaceReservations, VLANTargetsAndPPPoEParents) {
  const std::vector<Case> cases = {
      {"two VLAN networks on one interface",
       [](auto& n) {
         // The owner of "eth0.10" is the later network, lan3. So lan2 at [2] meets a foreign
         // owner, while lan3 at [3] owns the name but finds it already targeted by lan2: one
         // message each, from different conditions.
         n.push_back(VLANNet("lan2", "eth0.10"));
         n.push_back(VLANNet("lan3", "eth0.10"));
       },
       {"networks[2].interface.vlan targets interface \"eth0.10\" already assigned to network "
        "\"lan3\"",
        "networks[3].interface.vlan targets managed VLAN interface \"eth0.10\" already used by "
        "network \"lan2\""}},
      {"PPPoE over a VLAN targets its parent",
       [](auto& n) {
         // The interface is named ppp0, yet the claimed target is the parent eth0.7. Network v7
         // owns that name, so the VLAN check and the PPPoE parent check both report the same
         // entry.
         config::NetworkConfig ppp = VLANNet("wan2", "ppp0");
         MakePPPoE(ppp, "eth0.7");
         n.push_back(ppp);
         n.push_back(Net("v7", "eth0.7"));
       },
       {"networks[2].interface.vlan targets interface \"eth0.7\" already assigned to network "
        "\"v7\"",
        "networks[2].interface.pppoe.parent \"eth0.7\" is already assigned to network \"v7\"; "
        "PPPoE parents must be unnumbered parent links"}},
      {"PPPoE parent is the LAN interface",
       [](auto& n) { MakePPPoE(n[1], "eth1"); },
       {"networks[1].interface.pppoe.parent \"eth1\" is already assigned to network \"lan\"; "
        "PPPoE parents must be unnumbered parent links"}},
      {"PPPoE parent is the network's own interface", [](auto& n) { MakePPPoE(n[1], "eth0"); }, {}},
      {"PPPoE record ignored outside PPPoE mode",
       [](auto& n) {
         MakePPPoE(n[1], "eth1");
         // The record with parent eth1 stays in place; changing the mode alone must silence the
         // check.
         n[1].interface.mode = "dhcp";
       },
       {}},
      {"networks of the same id share an interface",
       [](auto& n) {
         // Owner and earlier user are compared by network id, so two entries called lan2 do not
         // conflict with each other.
         n.push_back(VLANNet("lan2", "eth0.10"));
         n.push_back(VLANNet("lan2", "eth0.10"));
       },
       {}},
  };
  RunCases(cases);
}

TEST(InterfaceReservations, BridgeAndBondMembers) {
  const std::string lan_bridge = "networks[0].interface.bridge.members[0]";
  const std::vector<Case> cases = {
      {"member of two bridges, and twice in one",
       [](auto& n) {
         // The repeated eth2 inside lan yields no message here; the claim by guest at [2] does,
         // and it names lan as the earlier holder.
         n[0] = WithBridge(n[0], {"eth2", "eth2"});
         n.push_back(WithBridge(Net("guest", "br1"), {"eth2"}));
       },
       {"networks[2].interface.bridge.members[0] \"eth2\" is already a bridge member for network "
        "\"lan\""}},
      {"bridge member is another network's interface and VLAN target",
       [](auto& n) {
         // Member 0 gets two messages, owner first and VLAN target second, before member 1 is
         // judged. v10 stands later in the list, so its target must be known before the members
         // are walked.
         n[0] = WithBridge(n[0], {"eth3.10", "eth0"});
         n.push_back(VLANNet("v10", "eth3.10"));
       },
       {lan_bridge + " \"eth3.10\" is already assigned to network \"v10\"; bridge members must be "
                     "unnumbered links",
        lan_bridge + " \"eth3.10\" is a managed VLAN target for network \"v10\"",
        "networks[0].interface.bridge.members[1] \"eth0\" is already assigned to network \"wan\"; "
        "bridge members must be unnumbered links"}},
      {"names the member checks refuse are left out",
       [](auto& n) {
         // Three networks share this name, which would clash twice if it were reserved. Nothing is
         // expected, so a refused name claims nothing.
         n[0] = WithBridge(n[0], {"bad name"});
         n.push_back(WithBridge(Net("guest", "br1"), {"bad name"}));
         n.push_back(WithBond(Net("agg", "bond0"), {"bad name"}));
       },
       {}},
      {"bond member in another network's bridge, wherever it stands",
       [](auto& n) {
         // The bond stands at [0] and the bridge at [2], so bridge members must be gathered from
         // the whole list before bonds are judged.
         n[0] = WithBond(n[0], {"eth2"});
         n.push_back(WithBridge(Net("guest", "br1"), {"eth2"}));
       },
       {"networks[0].interface.bond.members[0] \"eth2\" is already a bridge member for network "
        "\"guest\""}},
      {"bond member in two bonds, and another network's interface",
       [](auto& n) {
         // Between two bonds the earlier one keeps the link and the later one is reported, here
         // agg at [2].
         n[0] = WithBond(n[0], {"eth2"});
         n.push_back(WithBond(Net("agg", "bond1"), {"eth2", "eth0"}));
       },
       {"networks[2].interface.bond.members[0] \"eth2\" is already a bond member for network "
        "\"lan\"",
        "networks[2].interface.bond.members[1] \"eth0\" is already assigned to network \"wan\"; "
        "bond members must be unnumbered links"}},
      {"bond member is a VLAN target",
       [](auto& n) {
         // The push comes first, but v10 still sits at [2] and the bond at [0]; the one member
         // draws both the owner and the VLAN target message.
         n.push_back(VLANNet("v10", "eth0.10"));
         n[0] = WithBond(n[0], {"eth0.10"});
       },
       {"networks[0].interface.bond.members[0] \"eth0.10\" is already assigned to network "
        "\"v10\"; bond members must be unnumbered links",
        "networks[0].interface.bond.members[0] \"eth0.10\" is a managed VLAN target for network "
        "\"v10\""}},
  };
  RunCases(cases);
}

TEST(InterfaceReservations, VRFNamesAndTables) {
  const std::vector<Case> cases = {
      {"shared VRF, then a second table and a second name",
       [](auto& n) {
         // The first two agree on blue with table 10 and pass. At [3] blue asks for table 20 and
         // breaks the name's table; at [4] red asks for table 10 and breaks the table's name.
         n[0] = WithVRF(n[0], "blue", 10);
         n.push_back(WithVRF(Net("guest", "eth2"), "blue", 10));
         n.push_back(WithVRF(Net("lab", "eth3"), "blue", 20));
         n.push_back(WithVRF(Net("iot", "eth4"), "red", 10));
       },
       {"networks[3].interface.vrf.name \"blue\" must use table 10 to match the existing VRF "
        "declaration",
        "networks[4].interface.vrf.table 10 is already used by VRF \"blue\""}},
      {"VRF named like another network's interface",
       [](auto& n) { n[0] = WithVRF(n[0], "eth0", 10); },
       {"networks[0].interface.vrf.name \"eth0\" is already assigned to network \"wan\""}},
      {"table 0 is never reserved",
       [](auto& n) {
         // Two different names on table 0 would clash if zero were recorded like other tables.
         n[0] = WithVRF(n[0], "blue", 0);
         n.push_back(WithVRF(Net("guest", "eth2"), "red", 0));
       },
       {}},
      {"VRF without a name or with a refused name",
       [](auto& n) {
         // Neither the empty name nor "lo" may take table 10, so red at [3] still finds it free.
         n[0] = WithVRF(n[0], "", 10);
         n.push_back(WithVRF(Net("guest", "eth2"), "lo", 10));
         n.push_back(WithVRF(Net("lab", "eth3"), "red", 10));
       },
       {}},
  };
  RunCases(cases);
}

TEST(ManagedVLANTarget, PPPoEParentOrInterfaceName) {
  // One network is changed step by step, so each expectation builds on the state left by the lines
  // before it.
  config::NetworkConfig network = Net("wan2", "ppp0");
  EXPECT_EQ(ManagedVLANTarget(network), "");
  network.interface.vlan = config::VLANConfig{.parent = "eth0", .id = 7};
  EXPECT_EQ(ManagedVLANTarget(network), "ppp0");
  // PPPoE with an empty parent falls back to the interface name.
  MakePPPoE(network, "");
  EXPECT_EQ(ManagedVLANTarget(network), "ppp0");
  MakePPPoE(network, "eth0.7");
  EXPECT_EQ(ManagedVLANTarget(network), "eth0.7");
  // Both records remain; leaving PPPoE mode alone brings the target back from eth0.7 to ppp0.
  network.interface.mode = "static";
  EXPECT_EQ(ManagedVLANTarget(network), "ppp0");
}

}  // namespace
}  // namespace corvane::validate
