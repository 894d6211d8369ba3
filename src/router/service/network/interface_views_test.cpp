/*
 * Checks how host interfaces and configured networks become one list of interface views, and how
 * PPPoE passwords are masked in them. The merge and the masking are called directly on values
 * built here, while the last test goes through the service with a fake reader. The host's two
 * interfaces and the configured networks share only the name eth1, so one merge yields host-only,
 * shared and configuration-only views.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/network/network.h"
#include "router/service/network/views.h"
#include "router/service/service.h"
#include "testing/fake_interface_reader.h"

namespace corvane::service {
namespace {

config::NetworkConfig Network(std::string id, std::string iface, std::string role,
                              std::string cidr) {
  config::NetworkConfig network;
  network.id = std::move(id);
  network.interface.name = std::move(iface);
  network.interface.role = std::move(role);
  network.cidr = std::move(cidr);
  return network;
}

// lan on a present eth1; PPPoE over the VLAN device eth0.100 that the host lacks; a plain
// VLAN eth0.20; eth3 in a VRF; a network without an interface name but with a VRF.
config::Config ViewsConfig() {
  config::Config cfg;
  config::NetworkConfig lan = Network("lan", "eth1", "lan", "192.168.1.0/24");
  lan.interface.mtu = 1500;
  lan.dhcp.enabled = true;
  config::NetworkConfig wan = Network("wan", "pppoe-wan", "wan", "");
  wan.interface.mode = "pppoe";
  wan.interface.pppoe = config::PPPoEConfig{.parent = "eth0.100", .username = "isp",
                                            .password = "s3cret", .service_name = {},
                                            .ac_name = {}};
  // Parent eth0 and id 100 correspond to the name eth0.100, which the PPPoE block has as its
  // parent. The expected rows show the id on eth0.100 and not on pppoe-wan.
  wan.interface.vlan = config::VLANConfig{.parent = "eth0", .id = 100};
  config::NetworkConfig iot = Network("iot", "eth0.20", "lan", "10.20.0.0/24");
  iot.interface.vlan = config::VLANConfig{.parent = "eth0", .id = 20};
  config::NetworkConfig guest = Network("guest", "eth3", "guest", "10.30.0.0/24");
  guest.interface.vrf = config::VRFConfig{.name = "vrf-guest", .table = 30};
  // Without an interface name there is nothing to view, and the VRF goes with it: neither an empty
  // name nor vrf-x is in the expected rows.
  config::NetworkConfig nameless = Network("nameless", "", "lan", "10.40.0.0/24");
  nameless.interface.vrf = config::VRFConfig{.name = "vrf-x", .table = 40};
  cfg.networks = {lan, wan, iot, guest, nameless};
  return cfg;
}

std::vector<interfaces::Interface> Observed() {
  return {{.name = "eth0", .index = 2, .mtu = 1500}, {.name = "eth1", .index = 3, .mtu = 1500}};
}

TEST(MergeInterfaceViews, JoinsHostInterfacesWithNetworksParentsAndVRFs) {
  const config::Config cfg = ViewsConfig();
  const std::vector<InterfaceView> views = MergeInterfaceViews(Observed(), cfg);

  std::vector<std::string> got;
  for (const InterfaceView& v : views) {
    // One row is name|presence|network id|role|mode|VLAN id|VRF name, with "-" for a missing
    // block, so a single comparison covers the order of the views as well as their fields.
    got.push_back(v.name + "|" + (v.present ? "present" : "absent") + "|" + v.network_id + "|" +
                  v.role + "|" + v.mode + "|" + (v.vlan ? std::to_string(v.vlan->id) : "-") +
                  "|" + (v.vrf ? v.vrf->name : "-"));
  }
  // The host's interfaces come first, in the order observed, then what only the configuration
  // names. The parent device and the VRF device carry the id of the network that needs them.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "eth0|present||||-|-",
                     "eth1|present|lan|lan||-|-",
                     "pppoe-wan|absent|wan|wan|pppoe|-|-",
                     "eth0.100|absent|wan|parent|vlan|100|-",
                     "eth0.20|absent|iot|lan||20|-",
                     "eth3|absent|guest|guest||-|vrf-guest",
                     "vrf-guest|absent|guest|vrf|vrf|-|vrf-guest",
                 }));

  // A host interface no network names: its record and a zero DHCP block only.
  EXPECT_EQ(views[0].observed, Observed()[0]);
  EXPECT_EQ(views[0].dhcp, config::DHCPConfig{});
  EXPECT_FALSE(views[2].observed.has_value());
  EXPECT_EQ(views[1].desired_mtu, 1500);
  EXPECT_TRUE(views[1].dhcp.enabled);
  EXPECT_EQ(views[1].cidr, "192.168.1.0/24");

  // The password is shown redacted, and the configuration keeps its own.
  ASSERT_TRUE(views[2].pppoe.has_value());
  EXPECT_EQ(views[2].pppoe->password, "[redacted]");
  EXPECT_EQ(views[2].pppoe->username, "isp");
  EXPECT_EQ(cfg.networks[1].interface.pppoe->password, "s3cret");
}

TEST(RedactedInterfacePPPoE, RedactsAnyPasswordButABlankOne) {
  struct Case {
    std::string password, want;
  };
  // Three blanks come back as three blanks: a blank password is neither emptied nor replaced by
  // the marker.
  for (const Case& c : std::vector<Case>{{"s3cret", "[redacted]"}, {"   ", "   "}, {"", ""}}) {
    SCOPED_TRACE(c.password);
    const std::optional<config::PPPoEConfig> block =
        config::PPPoEConfig{.parent = "eth0", .username = "u", .password = c.password,
                            .service_name = {}, .ac_name = {}};
    auto redacted = RedactedInterfacePPPoE(block);
    ASSERT_TRUE(redacted.has_value());
    EXPECT_EQ(redacted->password, c.want);
    EXPECT_EQ(block->password, c.password);
  }
  EXPECT_FALSE(RedactedInterfacePPPoE(std::nullopt).has_value());
}

TEST_F(ServiceTest, GetInterfaceFindsExactNamesAndPassesReaderErrors) {
  testing::FakeInterfaceReader reader;
  reader.Add("eth1", {"192.168.10.1/24"});
  ServiceRuntime runtime;
  // The runtime holds a pointer, so the error set on the reader further down reaches the service
  // already built. The reader has to outlive that service.
  runtime.interfaces = &reader;
  Service& service = Build(apply::kModeDryRun, {}, runtime);

  // Nothing stored: the default configuration names eth0 (absent here) and eth1.
  auto eth0 = service.network().GetInterface(ctx_, "eth0");
  ASSERT_TRUE(eth0.has_value()) << eth0.error().Text();
  // The second member tells whether the name was found, and present whether the host has it. For
  // eth0 they differ because only the configuration knows it.
  EXPECT_TRUE(eth0->second);
  EXPECT_FALSE(eth0->first.present);
  EXPECT_EQ(eth0->first.role, "wan");
  // Wrong case, a leading blank and an unknown name each give a value whose second member is
  // false, not an error.
  for (const char* name : {"ETH1", " eth1", "eth9"}) {
    SCOPED_TRACE(name);
    auto missing = service.network().GetInterface(ctx_, name);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->second);
  }

  const base::Error broken("netlink unavailable");
  reader.error = broken;
  auto failed = service.network().ListInterfaces(ctx_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), broken));
  // The configuration names eth1 too, yet a failing reader yields its error and not a view made
  // from the configuration alone.
  auto one = service.network().GetInterface(ctx_, "eth1");
  ASSERT_FALSE(one.has_value());
  EXPECT_TRUE(base::Is(one.error(), broken));
}

}  // namespace
}  // namespace corvane::service
