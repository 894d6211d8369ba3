/*
 * Checks the rendered chrony texts, the source lines, the summaries and the refusals, without
 * running chronyd. Apart from the source lines, which need no configuration, each test loads a
 * stored one by name and renders it. The tests of refusals and of the disabled service first
 * change single fields of a valid configuration, so that the result can be put down to that
 * change.
 */
#include "dhcpdns/ntp/render.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "config/codec.h"
#include "config/config.h"
#include "testing/config_testdata.h"
#include "testing/golden.h"

namespace corvane::ntp {
namespace {

config::Config Load(const std::string& name) { return testing::LoadConfig(NTP_TESTDATA, name); }

// A case's name picks both the stored configuration and the golden file its text is compared with.
TEST(RenderNTP, GoldenTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> interfaces, networks;
  };
  const Case cases[] = {
      {"default_pool", {"br-lan", "eth2"}, {"guest", "lan"}},
      // Allow lines follow the configuration order, the lists are sorted.
      {"upstreams", {"eth1", "eth2"}, {"alan", "zlan"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Config input = Load(c.name);
    auto artifact = Render(input);
    ASSERT_TRUE(artifact) << artifact.error().Text();
    ASSERT_TRUE(artifact->enabled);
    // The golden files are kept without the final newline, so it is checked here and then cut off
    // for the comparison.
    ASSERT_TRUE(artifact->config.ends_with("\n"));
    testing::ExpectGolden(NTP_TESTDATA, std::string(c.name) + ".conf",
                          artifact->config.substr(0, artifact->config.size() - 1));
    EXPECT_EQ(artifact->interfaces, c.interfaces);
    EXPECT_EQ(artifact->networks, c.networks);
    // The paths are written out instead of taken from the header's constants, so that a changed
    // constant fails here.
    EXPECT_EQ(artifact->config_path, "/run/vantel-router/ntp/vantel-chrony.conf");
    EXPECT_EQ(artifact->pid_path, "/run/vantel-router/ntp/vantel-chronyd.pid");
    // A second load gives the untouched value to compare with: Render has to normalise a copy.
    EXPECT_EQ(input, Load(c.name)) << "the input must not change";
  }
}

TEST(RenderNTP, UpstreamLines) {
  // Blanks around the name go and its letter case stays, though "pool" is found in any case. It
  // counts anywhere in the name, so "poolside.example" gives a pool line too.
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1", "server 192.0.2.1 iburst"},
      {"2001:db8::1", "server 2001:db8::1 iburst"},
      {" 0.DEBIAN.POOL.ntp.org ", "pool 0.DEBIAN.POOL.ntp.org iburst"},
      {"poolside.example", "pool poolside.example iburst"},
      {"time.example", "server time.example iburst"},
  };
  for (const auto& [server, want] : cases) EXPECT_EQ(UpstreamLine(server), want);
}

TEST(RenderNTP, Refusals) {
  // The messages show which network an index means: 1 is lan and 2 is guest. A selector that
  // leaves no LAN or OPT network gives the same error as networks without a CIDR.
  const testing::RefusalCase cases[] = {
      {"no bindable network",
       [](config::Config& c) {
         for (auto& n : c.networks) n.cidr.clear();
       },
       "NTP service requires at least one bindable LAN/OPT network"},
      {"selector naming only the WAN",
       [](config::Config& c) { c.services.ntp.interfaces = {"eth0"}; },
       "NTP service requires at least one bindable LAN/OPT network"},
      {"address without length",
       [](config::Config& c) { c.networks[2].interface.address = "192.168.20.1"; },
       "NTP network guest must use a static IPv4 interface address"},
      {"IPv6 address",
       [](config::Config& c) { c.networks[1].interface.address = "2001:db8::1/64"; },
       "NTP network lan must use a static IPv4 interface address"},
      {"IPv6 CIDR", [](config::Config& c) { c.networks[1].cidr = "2001:db8::/64"; },
       "NTP network lan must use an IPv4 CIDR"},
  };
  testing::ExpectRefusals(Load("default_pool"), cases,
                          [](const config::Config& c) { return Render(c); });
}

TEST(RenderNTP, DisabledNeverFails) {
  config::Config config = Load("default_pool");
  config.services.ntp.enabled = false;
  // An enabled service would be refused for this address; a disabled one must not be, or a bad
  // network could keep it from being stopped.
  config.networks[1].interface.address = "bad";
  auto artifact = Render(config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  // The whole artifact is compared, so the paths must be set and everything else empty.
  EXPECT_EQ(*artifact, (NTPArtifact{false,
                                    "",
                                    "/run/vantel-router/ntp/vantel-chrony.conf",
                                    "/run/vantel-router/ntp/vantel-chronyd.pid",
                                    {},
                                    {}}));
  EXPECT_EQ(Summary(*artifact), "stop managed NTP time service");
}

TEST(RenderNTP, SummaryCountsNetworks) {
  auto artifact = Render(Load("default_pool"));
  ASSERT_TRUE(artifact) << artifact.error().Text();
  EXPECT_EQ(Summary(*artifact), "apply managed NTP time service for 2 network(s)");
}

TEST(RenderNTP, RefusesLineBreaksInUpstreams) {
  const std::vector<std::string> breakers =
      testing::LineBreakValues("time.example", "allow 0.0.0.0/0");
  for (const std::string& b : breakers) {
    SCOPED_TRACE(base::Quote(b));
    config::Config config = Load("default_pool");
    config.services.ntp.upstream_servers = {"192.0.2.1", b};
    auto artifact = Render(config);
    ASSERT_FALSE(artifact) << artifact->config;
    EXPECT_EQ(artifact.error().Text(),
              testing::WithQuoted("NTP upstream server %s contains unsafe characters", b));
  }
}

}  // namespace
}  // namespace corvane::ntp
