#include "router/validate/transition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/codec.h"
#include "config/default.h"
#include "config/normalize.h"

namespace corvane::validate {
namespace {

using Errors = std::vector<std::string>;

config::NetworkConfig Network(std::string id, std::string name) {
  config::NetworkConfig n;
  n.id = std::move(id);
  n.interface.name = std::move(name);
  n.interface.role = "lan";
  return n;
}

config::Config With(std::vector<config::NetworkConfig> networks) {
  config::Config c = config::Default();
  c.networks = std::move(networks);
  return c;
}

TEST(ConfigTransition, WithoutPreviousNothingIsExamined) {
  auto bridge = Network("lan", "br0");
  bridge.interface.bridge = config::BridgeConfig{};
  Result got = ConfigTransition(With({bridge}), With({Network("lan", "br0")}), false);
  EXPECT_TRUE(got.valid);
  EXPECT_TRUE(got.errors.empty());
}

TEST(ConfigTransition, RemovedDeviceBlocksUnderTheSameName) {
  auto bridge = Network("lan", "br0");
  bridge.interface.bridge = config::BridgeConfig{};
  auto bond = Network("uplink", "bond0");
  bond.interface.bond = config::BondConfig{};
  auto vlan = Network("guest", "eth1.20");
  vlan.interface.vlan = config::VLANConfig{.parent = "eth1", .id = 20};
  auto vrf = Network("mgmt", "vrf-mgmt");
  vrf.interface.vrf = config::VRFConfig{.name = "vrf-mgmt", .table = 100};
  const config::Config previous = With({bridge, bond, vlan, vrf});

  struct Case {
    std::string name;
    std::vector<config::NetworkConfig> next;
    Errors errors;
  };
  auto pppoe = Network("wan", "ppp0");
  pppoe.interface.mode = "pppoe";
  pppoe.interface.pppoe = config::PPPoEConfig{};
  pppoe.interface.pppoe->parent = "eth1.20";
  auto renamed_bridge = Network("other", "br0");
  auto same_vrf_name = Network("mgmt2", "vrf-mgmt");
  same_vrf_name.interface.vrf = config::VRFConfig{.name = "vrf-mgmt", .table = 100};
  auto new_table = Network("mgmt", "vrf-mgmt");
  new_table.interface.vrf = config::VRFConfig{.name = "vrf-mgmt", .table = 200};
  auto other_vrf = Network("mgmt", "vrf-other");
  other_vrf.interface.vrf = config::VRFConfig{.name = "vrf-other", .table = 200};
  const Case cases[] = {
      {"blocks kept", {bridge, bond, vlan, vrf}, {}},
      {"bridge block dropped, network renamed too",
       {Network("x", "eth5"), renamed_bridge},
       {"networks[1].interface target \"br0\" was previously a managed bridge interface on "
        "network \"lan\"; remove bridge metadata only by changing to a different plain interface "
        "name or PPPoE parent"}},
      {"bond and VRF dropped, in network order",
       {Network("vrfplain", "vrf-mgmt"), Network("bondplain", "bond0")},
       {"networks[0].interface target \"vrf-mgmt\" was previously a managed VRF interface on "
        "network \"mgmt\"; remove VRF metadata only by changing to a different plain interface "
        "name or PPPoE parent",
        "networks[1].interface target \"bond0\" was previously a managed bond interface on "
        "network \"uplink\"; remove bond metadata only by changing to a different plain "
        "interface name or PPPoE parent"}},
      {"PPPoE parent on a former VLAN target",
       {pppoe},
       {"networks[0].interface target \"eth1.20\" was previously a managed VLAN interface on "
        "network \"guest\"; remove VLAN metadata only by changing to a different plain interface "
        "name or PPPoE parent"}},
      {"same VRF name and table on another network", {same_vrf_name}, {}},
      {"VRF table changed",
       {new_table},
       {"networks[0].interface.vrf.name \"vrf-mgmt\" was previously managed with table 100; "
        "change VRF table only by using a different VRF interface name"}},
      {"another VRF name", {other_vrf}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Config next = With(c.next);
    const std::string before = config::EncodeCompact(next);
    Result got = ConfigTransition(previous, next, true);
    EXPECT_EQ(ConfigTransitionNormalized(config::Normalize(previous), config::Normalize(next),
                                         true),
              got);
    EXPECT_EQ(got.errors, c.errors);
    EXPECT_EQ(got.valid, c.errors.empty());
    EXPECT_TRUE(got.warnings.empty());
    EXPECT_EQ(config::EncodeCompact(next), before);
  }
}

}  // namespace
}  // namespace corvane::validate
