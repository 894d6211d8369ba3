/*
 * Runs Render on configurations decoded from test data or built by hand, and compares the
 * artifact's JSON, its keepalived text, single fields or the exact error text. Hand-built cases
 * start from two small builders, and each test then changes just the fields it is about. The table
 * tests share one set of networks and replace the group list in every round, so no group carries
 * over from one case to the next. Summary is checked on rendered artifacts and once on an artifact
 * filled in by hand.
 */
#include "network/vrrp/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/codec.h"
#include "config/codec.h"
#include "config/config.h"
#include "testing/golden.h"

namespace corvane::vrrp {
namespace {

using corvane::testing::ExpectGolden;
using corvane::testing::ReadTestdata;

// The golden configurations; the host test runs keepalived on each text.
constexpr const char* kGoldenCases[] = {"single", "groups"};

// An empty `name` gives a network without an interface, which a group's lookup by network id has
// to pass over.
config::NetworkConfig Network(std::string id, std::string name, std::string cidr) {
  config::NetworkConfig network;
  network.id = std::move(id);
  network.interface.name = std::move(name);
  network.interface.role = "lan";
  network.cidr = std::move(cidr);
  return network;
}

// Enabled from the start, so a test of a disabled group must switch it off itself. Priority and
// advert interval stay untouched, which the test of the defaults builds on.
config::VRRPGroup Group(std::string id, std::string network_id, std::string interface) {
  config::VRRPGroup group;
  group.id = std::move(id);
  group.enabled = true;
  group.network_id = std::move(network_id);
  group.interface = std::move(interface);
  group.vrid = 5;
  return group;
}

// Each case is compared twice: the whole artifact as indented JSON, and its configuration again as
// plain text, the form keepalived reads.
TEST(RenderVRRP, MatchesGoldenArtifactsAndTexts) {
  for (const char* name : kGoldenCases) {
    SCOPED_TRACE(name);
    auto config = config::DecodeStrict(ReadTestdata(VRRP_TESTDATA, std::string(name) + ".json"));
    ASSERT_TRUE(config) << config.error().Text();
    auto artifact = Render(*config);
    ASSERT_TRUE(artifact) << artifact.error().Text();
    ExpectGolden(VRRP_TESTDATA, std::string(name) + ".artifact.json",
                 json::Encode(*artifact, json::Format::kIndent));
    // The text must end in exactly one line break, because the single pop_back below has to leave
    // it with none: "}\n" becomes "}".
    ASSERT_TRUE(artifact->config.ends_with("}\n"));
    ASSERT_FALSE(artifact->config.ends_with("\n\n"));
    std::string text = artifact->config;
    text.pop_back();
    ExpectGolden(VRRP_TESTDATA, std::string(name) + ".conf", text);
  }
}

// The group names an unknown network and no interface, which fails for an enabled group. Success
// here therefore proves that a disabled group is never resolved. The JSON holds the flag and the
// three paths, with no key for instances or text.
TEST(RenderVRRP, NoEnabledGroupKeepsThePathsOnly) {
  config::Config config;
  config::VRRPGroup off = Group("off", "nowhere", "");
  off.enabled = false;
  config.ha.vrrp = {off};
  auto artifact = Render(config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  EXPECT_EQ(json::Encode(*artifact),
            R"({"enabled":false,"config_path":"/run/vantel-router/vrrp/keepalived.conf",)"
            R"("pid_path":"/run/vantel-router/vrrp/keepalived.pid",)"
            R"("vrrp_pid_path":"/run/vantel-router/vrrp/keepalived_vrrp.pid"})");
  EXPECT_EQ(Summary(*artifact), "stop managed VRRP high availability");
}

TEST(RenderVRRP, ResolvesTheInterfaceAndAddressForms) {
  config::Config config;
  // Two networks share the id "lan", and the first has no interface name. The expected /24 on eth0
  // shows that both the interface and the prefix come from the second one.
  config.networks = {Network("lan", "", "192.168.9.0/24"), Network("lan", "eth0", "192.168.1.0/24"),
                     Network("v6", "eth6", "fd00::/64")};
  const struct {
    const char* name;
    config::VRRPGroup group;
    std::vector<std::string> vips;
    const char* want_interface;
    std::vector<std::string> want_vips;
  } cases[] = {
      {"network id skips the network without interface",
       Group("a", "lan", "ethX"),
       {"192.168.1.254", "192.168.1.253/32", "fd00::1"},
       "eth0",
       {"192.168.1.254/24 dev eth0", "192.168.1.253/32 dev eth0", "fd00::1 dev eth0"}},
      {"unknown network id falls back to an unused interface",
       Group("a", "nowhere", "eth1"),
       {"10.0.0.1"},
       "eth1",
       {"10.0.0.1 dev eth1"}},
      {"interface of a network gives its prefix",
       Group("a", "", "eth6"),
       {"fd00:0::0:1", "10.0.0.1", "vip"},
       "eth6",
       {"fd00::1/64 dev eth6", "10.0.0.1 dev eth6", "vip dev eth6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::VRRPGroup group = c.group;
    group.virtual_ips = c.vips;
    config.ha.vrrp = {group};
    auto artifact = Render(config);
    ASSERT_TRUE(artifact) << artifact.error().Text();
    ASSERT_EQ(artifact->instances.size(), 1u);
    EXPECT_EQ(artifact->instances[0].interface, c.want_interface);
    EXPECT_EQ(artifact->instances[0].virtual_ips, c.want_vips);
  }
}

// Negative values pass through unchanged, so the defaults replace exactly 0 and not everything
// below 1. Two instances also reach the plural form of Summary.
TEST(RenderVRRP, DefaultsOnlyForZero) {
  config::Config config;
  config::VRRPGroup zero = Group("zero", "", "eth0");
  config::VRRPGroup negative = Group("negative", "", "eth0");
  negative.priority = -1;
  negative.advert_interval_ms = -5;
  config.ha.vrrp = {zero, negative};
  auto artifact = Render(config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  ASSERT_EQ(artifact->instances.size(), 2u);
  EXPECT_EQ(artifact->instances[0].priority, 100);
  EXPECT_EQ(artifact->instances[0].advert_interval_ms, 1000);
  EXPECT_EQ(artifact->instances[1].priority, -1);
  EXPECT_EQ(artifact->instances[1].advert_interval_ms, -5);
  EXPECT_EQ(Summary(*artifact), "apply 2 managed VRRP groups");
}

TEST(RenderVRRP, RefusesWhatCannotBeWrittenSafely) {
  config::Config config;
  config.networks = {Network("lan", "eth0", "192.168.1.0/24"), Network("empty", "", "10.0.0.0/8")};
  // The id "empty" does match a network, but one without an interface name, so it counts as not
  // found. The tab in "g\th" must appear escaped in the message: the raw string expects a
  // backslash and a t.
  const struct {
    const char* name;
    config::VRRPGroup group;
    const char* want;
  } cases[] = {
      {"network without interface, no interface", Group("g", "empty", ""),
       R"(VRRP group "g" must reference a configured network id or interface)"},
      {"nothing named", Group("g\th", "", ""),
       R"(VRRP group "g\th" must reference a configured network id or interface)"},
      {"interface", Group("g", "", "eth1\n    notify /tmp/x"),
       R"(VRRP group "g" interface must not contain control characters)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid group comes first, so the error must name the second one, and one bad group fails
    // the whole render.
    config.ha.vrrp = {Group("first", "lan", ""), c.group};
    auto artifact = Render(config);
    ASSERT_FALSE(artifact);
    EXPECT_EQ(artifact.error().Text(), c.want);
  }
}

// A line break in a copied value would let the configuration add a notify script, which
// keepalived runs as root.
TEST(RenderVRRP, RefusesControlCharactersInVirtualAddressesAndPassword) {
  config::Config config;
  config.networks = {Network("lan", "eth0", "192.168.1.0/24")};
  config::VRRPGroup vip = Group("lan", "lan", "");
  // The bad value is second behind a good address, so the expected virtual_ips[1] shows that the
  // index counts from 0.
  vip.virtual_ips = {"192.168.1.254", "192.168.1.1\n    }\n    notify /tmp/evil.sh\n    {"};
  config::VRRPGroup password = Group("lan", "lan", "");
  password.authentication = "pw\n    }\n    notify_master /tmp/evil.sh";
  const struct {
    config::VRRPGroup group;
    const char* want;
  } cases[] = {
      {vip, R"(VRRP group "lan" virtual_ips[1] must not contain control characters)"},
      {password, R"(VRRP group "lan" authentication must not contain control characters)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    config.ha.vrrp = {c.group};
    auto artifact = Render(config);
    ASSERT_FALSE(artifact);
    EXPECT_EQ(artifact.error().Text(), c.want);
  }
}

// Built without Render: Summary needs only the flag and the instances.
TEST(SummaryVRRP, OneGroupNamesItsInterface) {
  Artifact artifact;
  artifact.enabled = true;
  Instance instance;
  instance.id = "lan";
  instance.interface = "eth0";
  artifact.instances = {instance};
  EXPECT_EQ(Summary(artifact), "apply managed VRRP group lan on eth0");
}

}  // namespace
}  // namespace corvane::vrrp
