/*
 * Checks the network steps at three levels: the rendered step lines and their order for typical
 * network shapes, the payload values behind them, and the helper that lists the interfaces
 * NetworkManager has to release. Small builders make WAN networks that the tests then adjust.
 * Several checks address steps by index, so adding or reordering a step shifts those numbers as
 * well as the expected lines.
 */
#include "router/compile/network_steps.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "config/config.h"
#include "router/compile/plan_fixture_test.h"

namespace corvane::compile {
namespace {

// A WAN in dhcp mode, so each such network also yields a release and a DHCP client step.
config::NetworkConfig VLANNet(std::string id, std::string name, std::string parent, int64_t vlan) {
  config::NetworkConfig n = Net(std::move(id), std::move(name), "wan", "dhcp");
  n.interface.vlan = config::VLANConfig{std::move(parent), vlan};
  return n;
}

// Has both address and gateway, which are needed for the address step and the default route step
// to appear.
config::NetworkConfig StaticWAN(std::string id, std::string name) {
  config::NetworkConfig n = Net(std::move(id), std::move(name), "wan", "static");
  n.interface.address = "192.0.2.2/24";
  n.interface.gateway = "192.0.2.1";
  return n;
}

// The PPPoE values are parent, user name, password, service name and an empty access concentrator
// name. The MTU has to show up in the client payload and not as a step of its own.
config::NetworkConfig PPPoEWAN() {
  config::NetworkConfig n = Net("wan", "ppp0", "wan", "pppoe");
  n.interface.mtu = 1492;
  n.interface.pppoe = config::PPPoEConfig{"eth0", "user", "secret", "isp", ""};
  return n;
}

TEST(NetworkPlanForCurrent, StepsByNetworkShape) {
  // The VLAN device name appears only as the PPPoE parent eth0.7, while the interface is ppp0.
  // This is the case where the managed VLAN device differs from the interface name.
  config::NetworkConfig pppoe_vlan = Net("wan", "ppp0", "wan", "pppoe");
  pppoe_vlan.interface.vlan = config::VLANConfig{"eth0", 7};
  pppoe_vlan.interface.pppoe = config::PPPoEConfig{"eth0.7", "user", "", "", ""};
  config::NetworkConfig blue1 = Net("lan1", "eth1", "lan", "static");
  blue1.interface.address = "10.1.0.1/24";
  blue1.interface.vrf = config::VRFConfig{"blue", 100};
  // Same VRF name and table as the first network, so only the joining step may repeat. Its dhcp
  // mode on a LAN must not start a client.
  config::NetworkConfig blue2 = Net("lan2", "eth2", "lan", "dhcp");
  blue2.interface.vrf = config::VRFConfig{"blue", 100};
  config::NetworkConfig bond = Net("lan", "bond0", "lan", "static");
  // Mode and interval are left unset, and no address is given, so the bond is followed by its link
  // step alone.
  bond.interface.bond = config::BondConfig{{"eth1", "eth2"}, "", 0};
  config::NetworkConfig mtu_lan = Net("lan", "eth1", "lan", "dhcp");
  mtu_lan.interface.mtu = 9000;
  config::NetworkConfig negative_mtu = Net("lan", "eth1", "lan", "dhcp");
  negative_mtu.interface.mtu = -1;

  // Each expected line is the step's action, a colon and its description, so a change of wording
  // fails as well as a change of order.
  const struct {
    const char* name;
    config::Config config;
    std::vector<std::string> want;
  } cases[] = {
      {"two WAN VLANs on one parent hand it over once",
       With({VLANNet("wan1", "eth0.10", "eth0", 10), VLANNet("wan2", "eth0.20", "eth0", 20)}),
       {"interface.network_manager.reconcile: release NetworkManager ownership for WAN interface "
        "eth0",
        "interface.network_manager.reconcile: release NetworkManager ownership for WAN interface "
        "eth0.10",
        "interface.link.up: bring VLAN parent eth0 link up for network wan1",
        "interface.vlan.ensure: ensure VLAN interface eth0.10 exists on eth0 with VLAN ID 10",
        "interface.link.up: bring eth0.10 link up for wan network wan1",
        "interface.dhcp.client.ensure: ensure DHCP client is running on WAN interface eth0.10",
        "interface.network_manager.reconcile: release NetworkManager ownership for WAN interface "
        "eth0.20",
        "interface.link.up: bring VLAN parent eth0 link up for network wan2",
        "interface.vlan.ensure: ensure VLAN interface eth0.20 exists on eth0 with VLAN ID 20",
        "interface.link.up: bring eth0.20 link up for wan network wan2",
        "interface.dhcp.client.ensure: ensure DHCP client is running on WAN interface eth0.20"}},
      {"PPPoE on a VLAN: no link, MTU or VRF step for the PPP device",
       With({pppoe_vlan}),
       {"interface.network_manager.reconcile: release NetworkManager ownership for WAN interface "
        "eth0",
        "interface.network_manager.reconcile: release NetworkManager ownership for WAN interface "
        "eth0.7",
        "interface.link.up: bring VLAN parent eth0 link up for network wan",
        "interface.vlan.ensure: ensure VLAN interface eth0.7 exists on eth0 with VLAN ID 7",
        "interface.link.up: bring PPPoE parent eth0.7 link up for WAN network wan",
        "interface.pppoe.client.ensure: ensure PPPoE client is running on ppp0 over eth0.7"}},
      {"a shared VRF is ensured once, joined by each",
       With({blue1, blue2}),
       {"interface.vrf.ensure: ensure VRF blue uses routing table 100",
        "interface.vrf.set: assign eth1 to VRF blue",
        "interface.link.up: bring eth1 link up for lan network lan1",
        "interface.address.ensure: ensure eth1 has static address 10.1.0.1/24",
        "interface.vrf.set: assign eth2 to VRF blue",
        "interface.link.up: bring eth2 link up for lan network lan2"}},
      {"bond",
       With({bond}),
       {"interface.bond.ensure: ensure bond bond0 exists with 2 member(s)",
        "interface.link.up: bring bond0 link up for lan network lan"}},
      {"LAN in dhcp mode gets link and MTU only",
       With({mtu_lan}),
       {"interface.link.up: bring eth1 link up for lan network lan",
        "interface.mtu.ensure: ensure eth1 MTU is 9000"}},
      {"negative MTU gives no MTU step",
       With({negative_mtu}),
       {"interface.link.up: bring eth1 link up for lan network lan"}},
      {"static WAN with its default route",
       With({StaticWAN("wan", "eth0")}),
       {"interface.network_manager.reconcile: release NetworkManager ownership for WAN interface "
        "eth0",
        "interface.link.up: bring eth0 link up for wan network wan",
        "interface.address.ensure: ensure eth0 has static address 192.0.2.2/24",
        "route.default.ensure: ensure default route via 192.0.2.1 on eth0"}},
      {"network without interface name is skipped",
       With({Net("x", "", "lan", "static"), Net("lan", " eth1 ", "lan", "static")}),
       {"interface.link.up: bring eth1 link up for lan network lan"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ApplyPlan plan = NetworkPlanForCurrent(c.config);
    EXPECT_EQ(StepLines(plan), c.want);
    EXPECT_EQ(plan.summary, "configure WAN/LAN interface and route state");
    EXPECT_EQ(plan.risk_level, "medium");
    // Step ids count from 1 in plan order, hence i + 1 for index i.
    for (size_t i = 0; i < plan.steps.size(); ++i) EXPECT_EQ(plan.steps[i].id, StepID(i + 1));
  }
}

TEST(NetworkPlanForCurrent, NoStepIsLowRisk) {
  // Two ways to reach an empty plan: no networks at all, and a network that is skipped for want of
  // an interface name.
  for (const config::Config& c : {With({}), With({Net("lan", "", "lan", "static")})}) {
    const ApplyPlan plan = NetworkPlanForCurrent(c);
    EXPECT_TRUE(plan.steps.empty());
    EXPECT_EQ(plan.summary, "no WAN/LAN interface changes required");
    EXPECT_EQ(plan.risk_level, "low");
    EXPECT_FALSE(plan.requires_ack);
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // generated rest open.
    EXPECT_EQ(plan.id.rfind("plan-", 0), 0U);
    EXPECT_FALSE(plan.created_at.IsZero());
  }
}

// Covers both kinds of group at once: the failover group owns the static WAN's route and the
// load-balance group the PPPoE one. Disabling them has to give both routes back to the networks.
TEST(NetworkPlanForCurrent, GroupedDefaultRoutes) {
  config::Config c = With({StaticWAN("wan", "eth0"), PPPoEWAN()});
  // Both builders use the id "wan". Without a distinct id here the two groups would name the same
  // network.
  c.networks[1].id = "wan2";
  c.routing.failover = {{"f", true, "", {{"wan", "", 0}}, {}}};
  c.routing.load_balance = {{"lb", true, 0, "", {{"wan2", "", 0}}, {}}};
  ApplyPlan plan = NetworkPlanForCurrent(c);
  for (const ApplyStep& s : plan.steps) EXPECT_NE(s.action, "route.default.ensure");
  // The PPPoE network comes last and the client is its final step, so back() is the client step.
  const auto& pppoe = std::get<PPPoEClientPayload>(plan.steps.back().payload);
  EXPECT_FALSE(pppoe.default_route);

  // Only the enabled flags change and the members stay, which shows that membership in a disabled
  // group does not count.
  c.routing.failover[0].enabled = false;
  c.routing.load_balance[0].enabled = false;
  plan = NetworkPlanForCurrent(c);
  // The static WAN is first and gives release, link, address and route, so its default route is at
  // index 3.
  EXPECT_EQ(plan.steps[3].action, "route.default.ensure");
  EXPECT_TRUE(std::get<PPPoEClientPayload>(plan.steps.back().payload).default_route);
  EXPECT_FALSE(WANDefaultRouteManagedByDefaultGroup(c, "wan"));
}

// The networks give steps in this order: bridge 0, its link 1, first bond 2, its link 3, second
// bond 4, its link 5, then the PPPoE network with its release at 6, VRF at 7, parent link at 8 and
// client at 9. None of the LANs has an address, so they add no addressing steps.
TEST(NetworkPlanForCurrent, PayloadsCarryTheNetworkValues) {
  config::NetworkConfig bridge = Net("lan", "br0", "lan", "static");
  bridge.interface.bridge = config::BridgeConfig{
      {"eth1", "eth2"}, true, true, {config::BridgeVLANConfig{20, {"eth1"}, {}, {"eth2"}}}};
  config::NetworkConfig bond = Net("lan2", "bond0", "lan", "static");
  bond.interface.bond = config::BondConfig{{"eth3"}, " ", 0};
  config::NetworkConfig bond_set = Net("lan3", "bond1", "lan", "static");
  // The negative interval shows that only 0 is replaced by the default, and the set mode shows
  // that a configured one is kept.
  bond_set.interface.bond = config::BondConfig{{"eth4"}, "802.3ad", -5};
  config::NetworkConfig pppoe = PPPoEWAN();
  // PPPoE has no separate membership step, so the VRF name has to reach the client payload.
  pppoe.interface.vrf = config::VRFConfig{"red", 7};
  const ApplyPlan plan = NetworkPlanForCurrent(With({bridge, bond, bond_set, pppoe}));

  const auto& b = std::get<BridgePayload>(plan.steps[0].payload);
  EXPECT_EQ(b, (BridgePayload{"lan",
                              "br0",
                              "lan",
                              {"eth1", "eth2"},
                              true,
                              true,
                              {config::BridgeVLANConfig{20, {"eth1"}, {}, {"eth2"}}}}));
  // A blank mode normalizes to empty and takes the default; so does a zero interval.
  EXPECT_EQ(std::get<BondPayload>(plan.steps[2].payload),
            (BondPayload{"lan2", "bond0", "lan", {"eth3"}, "active-backup", 100}));
  EXPECT_EQ(std::get<BondPayload>(plan.steps[4].payload),
            (BondPayload{"lan3", "bond1", "lan", {"eth4"}, "802.3ad", -5}));
  // No routing group is configured, so the last value, default_route, has to be true.
  EXPECT_EQ(
      std::get<PPPoEClientPayload>(plan.steps.back().payload),
      (PPPoEClientPayload{"wan", "ppp0", "eth0", "red", "user", "secret", "isp", "", 1492, true}));
  // The mode is that of the PPPoE network even though the interface is its Ethernet parent eth0.
  const auto& nm = std::get<NetworkManagerPayload>(plan.steps[6].payload);
  EXPECT_EQ(nm, (NetworkManagerPayload{"wan", "eth0", "wan", "pppoe", false}));
}

// Guards against payloads that refer back into the configuration in place of holding copies.
TEST(NetworkPlanForCurrent, ChangingTheConfigurationAfterwardsLeavesThePlanAlone) {
  config::NetworkConfig bridge = Net("lan", "br0", "lan", "static");
  bridge.interface.bridge = config::BridgeConfig{{"eth1"}, false, false, {{10, {"eth1"}, {}, {}}}};
  config::Config c = With({bridge});
  const ApplyPlan plan = NetworkPlanForCurrent(c);
  // A full copy taken before the edits, so the later comparison covers the whole plan and not just
  // the bridge.
  const ApplyPlan before = plan;
  // Edits the outer list, a list nested in a VLAN entry and a plain string, since a shallow copy
  // could protect one and not the others.
  c.networks[0].interface.bridge->members.push_back("eth9");
  c.networks[0].interface.bridge->vlans[0].tagged.push_back("eth9");
  c.networks[0].id = "changed";
  EXPECT_EQ(plan, before);
  EXPECT_EQ(std::get<BridgePayload>(plan.steps[0].payload).members,
            std::vector<std::string>{"eth1"});
}

// Calls the helper directly, so these networks are not normalized first and the padded role tests
// the helper's own trimming.
TEST(NetworkManagerWANOwnershipTargets, OrderAndSkips) {
  config::NetworkConfig vlan = VLANNet("wan", "eth0.7", "eth0", 7);
  config::NetworkConfig pppoe_no_parent = Net("wan", "ppp0", " wan ", "pppoe");
  // The section exists but its parent is empty. The result has to be empty, because ppp0 is
  // created by the client and is no fallback here.
  pppoe_no_parent.interface.pppoe = config::PPPoEConfig{};
  // Differs from the case above only in lacking the section, and then the interface name is taken.
  config::NetworkConfig pppoe_without_section = Net("wan", "ppp0", "wan", "pppoe");
  const struct {
    const char* name;
    config::NetworkConfig network;
    std::vector<std::string> want;
  } cases[] = {
      {"LAN", Net("lan", "eth1", "lan", "static"), {}},
      {"VLAN device is also the interface", vlan, {"eth0", "eth0.7"}},
      {"PPPoE without parent, role padded", pppoe_no_parent, {}},
      {"PPPoE mode without section takes the name", pppoe_without_section, {"ppp0"}},
      {"PPPoE", PPPoEWAN(), {"eth0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NetworkManagerWANOwnershipTargets(c.network), c.want);
  }
}

}  // namespace
}  // namespace corvane::compile
