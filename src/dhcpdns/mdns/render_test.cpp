/*
 * Checks the rendered avahi-daemon text and the errors of Render on configurations loaded from
 * test data. Two golden files fix the whole text and tie it to ValidateConfigText, so the renderer
 * and the schema check cannot part unnoticed. The other tests load one of these configurations,
 * change the selectors, the networks or the switches, and look at what comes out. Each case loads
 * its own copy, so changes do not reach the next one.
 */
#include "dhcpdns/mdns/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "config/codec.h"
#include "config/config.h"
#include "testing/config_testdata.h"
#include "testing/golden.h"

namespace corvane::mdns {
namespace {

config::Config Load(const std::string& name) { return testing::LoadConfig(MDNS_TESTDATA, name); }

TEST(RenderMDNS, GoldenTextsPassTheSchemaCheck) {
  struct Case {
    const char* name;
    std::vector<std::string> interfaces;
    const char* summary;
  };
  const Case cases[] = {
      {"all_trusted", {"br-lan", "eth2"}, "apply mDNS reflector on br-lan, eth2"},
      // By id and by interface name, the unknown selector ignored; no WAN, no deny line.
      {"selected_no_wan", {"eth1", "eth3"}, "apply mDNS reflector on eth1, eth3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Config input = Load(c.name);
    auto artifact = Render(input);
    ASSERT_TRUE(artifact) << artifact.error().Text();
    ASSERT_TRUE(artifact->enabled);
    ASSERT_TRUE(artifact->config.ends_with("\n"));
    // The golden comparison takes the text without its final line break, which the assertion above
    // has already shown to be there; substr would otherwise cut a real character.
    testing::ExpectGolden(MDNS_TESTDATA, std::string(c.name) + ".conf",
                          artifact->config.substr(0, artifact->config.size() - 1));
    auto valid = ValidateConfigText(artifact->config);
    EXPECT_TRUE(valid) << valid.error().Text();
    EXPECT_EQ(artifact->interfaces, c.interfaces);
    EXPECT_EQ(artifact->config_path, "/etc/avahi/avahi-daemon.conf");
    EXPECT_EQ(Summary(*artifact), c.summary);
    EXPECT_EQ(input, Load(c.name)) << "the input must not change";
  }
}

TEST(RenderMDNS, Selectors) {
  struct Case {
    const char* name;
    std::vector<std::string> selectors;
    const char* want;  // the allow-interfaces value, or the error
  };
  // In the third case "wan" and "eth0" lead to no trusted network, "nope" to none at all, and
  // "lan" leaves a single interface, one short of two. A blank selector beside "iot" falls short
  // in the same way.
  const Case cases[] = {
      {"none: every LAN and OPT", {}, "allow-interfaces=br-lan,eth2"},
      {"duplicates collapse", {"lan", "br-lan", "iot"}, "allow-interfaces=br-lan,eth2"},
      {"WAN and unknown ignored",
       {"wan", "eth0", "nope", "lan"},
       "mDNS reflector requires at least two trusted LAN/OPT interfaces"},
      {"blank selectors ignored",
       {" ", "iot"},
       "mDNS reflector requires at least two trusted LAN/OPT interfaces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config = Load("all_trusted");
    config.dns.mdns.interfaces = c.selectors;
    auto artifact = Render(config);
    // Takes the text on success and the message on failure, so one `want` column serves both. An
    // unexpected outcome shows up as a missing substring.
    std::string got = artifact ? artifact->config : artifact.error().Text();
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
}

TEST(RenderMDNS, OneLANIsNotEnough) {
  config::Config config = Load("all_trusted");
  // The last network is one of the two reflected ones, so dropping it leaves one interface.
  config.networks.pop_back();
  auto artifact = Render(config);
  ASSERT_FALSE(artifact);
  EXPECT_EQ(artifact.error().Text(),
            "mDNS reflector requires at least two trusted LAN/OPT interfaces");
}

TEST(RenderMDNS, DisabledNeverFails) {
  // Each pair has just one switch on, and either one being off must disable the reflector. The
  // networks are cleared so that going on to gather interfaces would fail for having fewer than
  // two.
  for (auto [enabled, reflector] : {std::pair{true, false}, std::pair{false, true}}) {
    config::Config config = Load("all_trusted");
    config.networks.clear();
    config.dns.mdns.enabled = enabled;
    config.dns.mdns.reflector = reflector;
    auto artifact = Render(config);
    ASSERT_TRUE(artifact) << artifact.error().Text();
    EXPECT_EQ(*artifact, (MDNSArtifact{false, "", "/etc/avahi/avahi-daemon.conf", {}}));
    EXPECT_EQ(Summary(*artifact), "stop managed mDNS reflector");
  }
}

TEST(RenderMDNS, RefusesLineBreaksInInterfaceNames) {
  const std::vector<std::string> breakers =
      testing::LineBreakValues("eth9", "enable-wide-area=yes");
  for (const std::string& b : breakers) {
    // The two positions reach the name check by different ways: network 3 while the reflected
    // interfaces are gathered, network 0 only afterwards, when the deny list is built.
    for (size_t network : {size_t{0}, size_t{3}}) {  // a denied WAN, a reflected LAN
      SCOPED_TRACE(base::Quote(b) + " on network " + std::to_string(network));
      config::Config config = Load("all_trusted");
      config.networks[network].interface.name = b;
      auto artifact = Render(config);
      ASSERT_FALSE(artifact) << artifact->config;
      // The message names the network by id and quotes the bad name, so the line break in it does
      // not split the message.
      EXPECT_EQ(artifact.error().Text(),
                testing::WithQuoted("network " + config.networks[network].id +
                                        " interface name %s contains unsafe characters",
                                    b));
    }
  }
}

}  // namespace
}  // namespace corvane::mdns
