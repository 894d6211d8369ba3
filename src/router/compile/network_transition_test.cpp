/*
 * Compares small pairs of live and desired configurations and checks the steps that come out,
 * their order, ids, payloads and risk level. Net and With build the inputs, and StaticNet adds an
 * address and gateway. Extra reduces a plan to the steps made for the transition itself, so the
 * table of cases can list complete expected results without the per-network steps; the other tests
 * read the plan directly.
 */
#include "router/compile/network_transition.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "config/config.h"
#include "router/compile/plan_fixture_test.h"

namespace corvane::compile {
namespace {

// Leaving out `gateway` gives a network that owns no default route, so a case about addresses gets
// no route step.
config::NetworkConfig StaticNet(std::string id, std::string name, std::string role,
                                std::string address, std::string gateway = "") {
  config::NetworkConfig n = Net(std::move(id), std::move(name), std::move(role), "static");
  n.interface.address = std::move(address);
  n.interface.gateway = std::move(gateway);
  return n;
}

// The steps that the per-network part does not make.
std::vector<std::string> Extra(const ApplyPlan& plan) {
  std::vector<std::string> out;
  for (const ApplyStep& s : plan.steps) {
    const ActionInfo* info = FindAction(s.action);
    if (info != nullptr && info->producer == Producer::kNetworkTransition) {
      out.push_back(s.action + ": " + s.description);
    }
  }
  return out;
}

TEST(NetworkTransitionPlan, StaleClientStopsComeFirstAndIdsStayConsecutive) {
  config::NetworkConfig pppoe = Net("wan2", "ppp0", "wan", "pppoe");
  pppoe.interface.pppoe = config::PPPoEConfig{"eth2", "user", "pw", "", ""};
  // wan goes from dhcp to static on the same interface and wan2 disappears, so both clients stop,
  // in the order of the live networks. lan also uses dhcp but has no WAN role and gets no stop.
  const config::Config current =
      With({Net("wan", "eth1", "wan", "dhcp"), pppoe, Net("lan", "eth3", "lan", "dhcp")});
  const config::Config desired = With({StaticNet("wan", "eth1", "wan", "192.0.2.2/24", "192.0.2.1"),
                                       Net("lan", "eth3", "lan", "dhcp")});
  const ApplyPlan plan = NetworkTransitionPlan(current, desired, true);
  ASSERT_GE(plan.steps.size(), 3U);
  EXPECT_EQ(plan.steps[0].action, "interface.dhcp.client.stop");
  EXPECT_EQ(plan.steps[0].description, "stop managed DHCP client on eth1");
  EXPECT_EQ(std::get<DHCPClientPayload>(plan.steps[0].payload), (DHCPClientPayload{"wan", "eth1"}));
  EXPECT_EQ(plan.steps[1].action, "interface.pppoe.client.stop");
  EXPECT_EQ(plan.steps[1].description, "stop managed PPPoE client on ppp0");
  // Comparing with a record of only these two fields also shows that wan2's credentials are not
  // carried along.
  PPPoEClientPayload stop;
  stop.network_id = "wan2";
  stop.interface = "ppp0";
  EXPECT_EQ(std::get<PPPoEClientPayload>(plan.steps[1].payload), stop);
  EXPECT_EQ(plan.steps[2].action, "interface.network_manager.reconcile");
  for (size_t i = 0; i < plan.steps.size(); ++i) EXPECT_EQ(plan.steps[i].id, StepID(i + 1));
  EXPECT_EQ(plan.risk_level, "medium");
}

TEST(NetworkTransitionPlan, CleanupByCase) {
  config::NetworkConfig blue1 = Net("a", "br1", "lan", "static");
  blue1.interface.vrf = config::VRFConfig{"blue", 100};
  blue1.interface.bridge = config::BridgeConfig{};
  config::NetworkConfig blue2 = Net("b", "br2", "lan", "static");
  blue2.interface.vrf = config::VRFConfig{"blue", 100};
  blue2.interface.bridge = config::BridgeConfig{};
  config::NetworkConfig br0 = Net("lan", "br0", "lan", "dhcp");
  br0.interface.bridge = config::BridgeConfig{};
  // Keeps network id lan and changes just the interface name, so the renamed bridge counts as
  // stale although the id matches.
  config::NetworkConfig br1 = br0;
  br1.interface.name = "br1";
  config::NetworkConfig bond = Net("lan", "bond0", "lan", "dhcp");
  bond.interface.bond = config::BondConfig{};
  // A WAN with dhcp on a VLAN, so its removal touches both ends of the plan: the client stop comes
  // first, even though bond0 precedes it in the live list, and the device deletion last.
  config::NetworkConfig vlan = Net("wan", "eth0.7", "wan", "dhcp");
  vlan.interface.vlan = config::VLANConfig{"eth0", 7};
  config::NetworkConfig wan = StaticNet("wan", "eth0", "wan", "192.0.2.2/24", "192.0.2.1");
  config::Config grouped = With({wan});
  // Puts wan under a failover group, after which OwnsDefaultRoute is false for it. As the desired
  // side this makes the plain route stale; as the live side it prevents a route removal.
  grouped.routing.failover = {{"f", true, "", {{"wan", "", 0}}, {}}};

  const struct {
    const char* name;
    config::Config current;
    config::Config desired;
    // The exact list in plan order; empty means that nothing is stopped or removed.
    std::vector<std::string> want;
  } cases[] = {
      {"new address is ensured before the old one goes",
       With({StaticNet("lan", "eth1", "lan", "192.0.2.1/24")}),
       With({StaticNet("lan", "eth1", "lan", "192.0.2.2/24")}),
       {"interface.address.remove: remove stale managed address 192.0.2.1/24 from eth1"}},
      {"default route moves into a failover group",
       With({wan}),
       grouped,
       {"route.default.remove: remove stale default route via 192.0.2.1 on eth0"}},
      {"a grouped live route is not removed",
       grouped,
       With({}),
       {"interface.address.remove: remove stale managed address 192.0.2.2/24 from eth0"}},
      {"two networks leave VRF blue: the device goes once",
       With({blue1, blue2}),
       With({}),
       {"interface.vrf.clear: clear stale VRF assignment from br1",
        "interface.delete: delete stale managed VRF interface blue",
        "interface.delete: delete stale managed bridge interface br1",
        "interface.vrf.clear: clear stale VRF assignment from br2",
        "interface.delete: delete stale managed bridge interface br2"}},
      {"a VRF device kept as another network's interface stays",
       With({blue1}),
       With({Net("x", "blue", "lan", "dhcp")}),
       {"interface.vrf.clear: clear stale VRF assignment from br1",
        "interface.delete: delete stale managed bridge interface br1"}},
      {"renamed bridge",
       With({br0}),
       With({br1}),
       {"interface.delete: delete stale managed bridge interface br0"}},
      {"bond and VLAN removed",
       With({bond, vlan}),
       With({}),
       {"interface.dhcp.client.stop: stop managed DHCP client on eth0.7",
        "interface.delete: delete stale managed bond interface bond0",
        "interface.delete: delete stale managed VLAN interface eth0.7"}},
      {"VLAN device becomes a plain interface of the same name",
       With({vlan}),
       With({Net("wan", "eth0.7", "wan", "dhcp")}),
       {}},
      {"identical configurations", With({wan, bond}), With({wan, bond}), {}},
      {"network id changes, interface stays",
       With({wan}),
       With({StaticNet("uplink", "eth0", "wan", "192.0.2.2/24", "192.0.2.1")}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Extra(NetworkTransitionPlan(c.current, c.desired, true)), c.want);
  }
}

TEST(NetworkTransitionPlan, VRFDeletionCarriesTheFirstNetwork) {
  config::NetworkConfig a = Net("a", "eth1", "lan", "dhcp");
  a.interface.vrf = config::VRFConfig{"blue", 100};
  config::NetworkConfig b = a;
  b.id = "b";
  b.interface.name = "eth2";
  // The plan is clear eth1, delete blue, clear eth2: no per-network step comes from an empty
  // desired side, and lan networks bring no client stop.
  const ApplyPlan plan = NetworkTransitionPlan(With({a, b}), With({}), true);
  int deletes = 0;
  for (const ApplyStep& s : plan.steps) {
    if (s.action != "interface.delete") continue;
    ++deletes;
    // Network a comes first in the live list, so the single deletion carries its id; the last
    // field holds "vrf" instead of the network's role lan.
    EXPECT_EQ(std::get<InterfacePayload>(s.payload), (InterfacePayload{"a", "blue", "vrf"}));
  }
  EXPECT_EQ(deletes, 1);
  const auto& clear = std::get<InterfaceVRFPayload>(plan.steps[0].payload);
  EXPECT_EQ(clear, (InterfaceVRFPayload{"a", "eth1", "", 0}));
}

TEST(NetworkTransitionPlan, WithoutCurrentOnlyPerNetworkSteps) {
  const config::Config current = With({Net("wan", "eth1", "wan", "dhcp")});
  // With has_current false the DHCP client of eth1 is ignored and not stopped.
  const ApplyPlan plan = NetworkTransitionPlan(current, With({}), false);
  EXPECT_TRUE(plan.steps.empty());
  EXPECT_EQ(plan.risk_level, "low");
  // The stops that a live configuration adds do not change the risk either.
  const ApplyPlan live = NetworkTransitionPlan(current, With({}), true);
  // The network has no address, VRF or managed device, so the cleanup adds nothing to the one
  // stop.
  ASSERT_EQ(live.steps.size(), 1U);
  EXPECT_EQ(live.steps[0].id, "step-001");
  EXPECT_EQ(live.risk_level, "low");
}

TEST(NetworkTransitionPlan, DHCPClientMovesToAnotherInterface) {
  // Id, role and mode stay the same; only the interface name differs, which is what the comparison
  // goes by.
  const ApplyPlan plan = NetworkTransitionPlan(With({Net("wan", "eth1", "wan", "dhcp")}),
                                               With({Net("wan", "eth2", "wan", "dhcp")}), true);
  // front() and back() are undefined on an empty vector.
  ASSERT_FALSE(plan.steps.empty());
  EXPECT_EQ(plan.steps.front().description, "stop managed DHCP client on eth1");
  EXPECT_EQ(plan.steps.back().description, "ensure DHCP client is running on WAN interface eth2");
}

}  // namespace
}  // namespace corvane::compile
