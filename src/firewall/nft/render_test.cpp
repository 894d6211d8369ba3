/*
 * Renders whole configurations and checks the text or the error that comes back. The fixtures are
 * compared with golden files, while the other tests start from config::Default() or a combined
 * fixture, change a few fields and search the text for particular lines. Absence is tested as
 * carefully as presence, since several lines must vanish when a mode, a network or a list changes.
 * The last test feeds broken input and pins both the message and which of several errors is
 * reported first.
 */
#include "firewall/nft/render.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/default.h"
#include "firewall/nft/test_fixtures.h"
#include "testing/golden.h"
#include "testing/valid_config.h"

namespace corvane::nft {
namespace {

using testing::RenderedText;

TEST(RenderRuleset, GoldenFixturesAreValidAndMatch) {
  for (const auto& f : testing::GoldenFixtures()) {
    SCOPED_TRACE(f.name);
    // An invalid fixture is reported but still rendered, so both results show in one run. The
    // streamed error() is evaluated only when the check fails, so it is not read from a valid
    // result.
    auto valid = corvane::testing::EnsureValidConfig(f.config);
    EXPECT_TRUE(valid) << valid.error().Text();
    auto r = Render(f.config);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->family, "inet");
    EXPECT_EQ(r->table, "vantel");
    // This must hold before the cut below, which takes off one character on the assumption that it
    // is a line feed: "\n}\n" becomes "\n}".
    ASSERT_TRUE(r->text.ends_with("\n}\n"));
    // The golden file holds the text with its one final line feed.
    corvane::testing::ExpectGolden(NFT_TESTDATA, f.name + ".nft",
                                   r->text.substr(0, r->text.size() - 1));
  }
}

// Rendering must only read the configuration: one object is shared by four threads without a lock,
// and each result has to equal the text rendered beforehand.
TEST(RenderRuleset, LeavesTheConfigurationUnchangedAndRendersConcurrently) {
  config::Config c = testing::CombinedFixture();
  const config::Config before = c;
  std::string first = RenderedText(c);
  EXPECT_EQ(c, before);
  // The vector gets its full size before the threads start, so no element moves while a thread
  // writes to it, and each thread has a string of its own.
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  // t is a reference, so the lambda reaches the vector's element itself, which outlives the loop
  // step.
  for (auto& t : texts) threads.emplace_back([&] { t = Render(c)->text; });
  // The texts may be read only after the joins; before that a thread could still be writing.
  for (auto& t : threads) t.join();
  for (const auto& t : texts) EXPECT_EQ(t, first);
}

// Only "allow" and "reject" have a verdict of their own. An empty or unknown policy falls back to
// drop, so a misspelt value closes the router instead of opening it.
TEST(RenderRuleset, DefaultPolicyVerdicts) {
  struct Case {
    std::string policy;
    std::string verdict;
  };
  for (const Case& c : std::vector<Case>{{"allow", "accept"},
                                         {"reject", "reject"},
                                         {"deny", "drop"},
                                         {"", "drop"},
                                         {"other", "drop"}}) {
    SCOPED_TRACE(c.policy);
    config::Config cfg = config::Default();
    cfg.firewall.default_wan_in = c.policy;
    cfg.firewall.default_lan_out = c.policy;
    std::string text = RenderedText(cfg);
    // The four leading spaces and the final line feed pin the line from start to end, so an
    // additional match or a different verdict makes the search fail.
    EXPECT_NE(text.find("    iifname \"eth0\" counter " + c.verdict +
                        " comment \"default WAN inbound policy\"\n"),
              std::string::npos);
    EXPECT_NE(text.find("    iifname \"eth1\" oifname \"eth0\" counter " + c.verdict +
                        " comment \"default LAN to WAN policy\"\n"),
              std::string::npos);
  }
}

// Covers three states in turn on one cfg: several interfaces per role, profile mode, and no WAN at
// all.
TEST(RenderRuleset, DefaultLinesFollowRolesVRFsAndProfileMode) {
  config::Config cfg = config::Default();
  cfg.networks[0].interface.vrf = config::VRFConfig{.name = "vrf-lan", .table = 10};
  // The copy keeps the role of the WAN network; it gets another id and interface name so that the
  // two stay distinct and eth3 appears beside eth0.
  config::NetworkConfig wan2 = cfg.networks[1];
  wan2.id = "wan2";
  wan2.interface.name = "eth3";
  cfg.networks.push_back(wan2);
  std::string text = RenderedText(cfg);
  // The VRF name joins its interface in the input line, but the forward line below matches the LAN
  // side by "eth1" alone.
  EXPECT_NE(
      text.find(
          R"(iifname { "eth1", "vrf-lan" } counter accept comment "default LAN/OPT access to router")"),
      std::string::npos);
  EXPECT_NE(
      text.find(
          R"(iifname "eth1" oifname { "eth0", "eth3" } counter accept comment "default LAN to WAN policy")"),
      std::string::npos);
  EXPECT_NE(
      text.find(R"(iifname { "eth0", "eth3" } counter drop comment "default WAN inbound policy")"),
      std::string::npos);

  // One enabled, named WireGuard interface switches to profile mode.
  config::WireGuardInterface wg;
  wg.id = "wg0";
  wg.enabled = true;
  wg.name = "wg0";
  wg.addresses = {"10.8.0.1/24"};
  cfg.vpn.wireguard.interfaces = {wg};
  text = RenderedText(cfg);
  // Profile mode takes away both LAN defaults, while the WAN inbound default stays.
  EXPECT_EQ(text.find("default LAN/OPT access to router"), std::string::npos);
  EXPECT_EQ(text.find("default LAN to WAN policy"), std::string::npos);
  EXPECT_NE(text.find("default WAN inbound policy"), std::string::npos);

  // Without WAN networks neither WAN line is written.
  cfg = config::Default();
  // The WAN network is the last one of the default configuration. Starting afresh also removes the
  // WireGuard interface, so the missing LAN to WAN line is not an effect of profile mode.
  cfg.networks.pop_back();
  text = RenderedText(cfg);
  EXPECT_EQ(text.find("default WAN inbound policy"), std::string::npos);
  EXPECT_EQ(text.find("default LAN to WAN policy"), std::string::npos);
}

TEST(RenderRuleset, ReputationBlockOnlyWithElements) {
  config::Config cfg = config::Default();
  cfg.security.ip_reputation.enabled = false;
  // While the feature is off, even an unusable entry must leave no trace in the text.
  cfg.security.ip_reputation.blocked_sources = {"not an address"};
  EXPECT_EQ(RenderedText(cfg).find("ip_reputation"), std::string::npos);
  // Clears the entry above, so the next check sees the feature switched on with empty lists.
  cfg.security.ip_reputation = {};
  cfg.security.ip_reputation.enabled = true;
  EXPECT_EQ(RenderedText(cfg).find("ip_reputation"), std::string::npos);
  // A single allowed source is enough for the jumps in both chains, but the block set must stay
  // out as long as nothing is blocked.
  cfg.security.ip_reputation.allowed_sources = {"192.0.2.1"};
  std::string text = RenderedText(cfg);
  EXPECT_NE(text.find("counter jump ip_reputation comment \"ip-reputation input\""),
            std::string::npos);
  EXPECT_NE(text.find("counter jump ip_reputation comment \"ip-reputation forward\""),
            std::string::npos);
  EXPECT_EQ(text.find("ip_reputation_block"), std::string::npos);
}

// Each case edits a fresh default configuration and compares the complete message. Indexes in the
// messages count from 0. The edits are lambdas without captures, which is what lets them convert
// to the plain function pointer in Case.
TEST(RenderRuleset, BuilderErrorsInOrder) {
  struct Case {
    std::string name;
    void (*edit)(config::Config&);
    std::string want;
  };
  const std::vector<Case> cases = {
      {"reputation entry",
       [](config::Config& c) {
         c.security.ip_reputation.enabled = true;
         // The first two entries pass, a private prefix among them, so the error has to carry
         // index 2.
         c.security.ip_reputation.blocked_sources = {"192.0.2.1", "10.0.0.0/8", "224.0.0.1"};
       },
       "security.ip_reputation.blocked_sources[2]: must not be multicast"},
      {"reputation host bits",
       [](config::Config& c) {
         c.security.ip_reputation.enabled = true;
         c.security.ip_reputation.managed_blocked_sources = {"10.0.0.1/8"};
       },
       "security.ip_reputation.managed_blocked_sources[0]: CIDR prefix must have host bits set to "
       "zero"},
      {"allowed before blocked",
       [](config::Config& c) {
         c.security.ip_reputation.enabled = true;
         c.security.ip_reputation.blocked_sources = {"x"};
         // Set after the blocked list but reported first: the order of checking decides, not the
         // order of assignment.
         c.security.ip_reputation.allowed_sources = {""};
       },
       "security.ip_reputation.allowed_sources[0]: is required"},
      {"schedule without windows",
       [](config::Config& c) {
         // The first schedule has no windows either, but its id is empty and it is passed over, so
         // the error names index 1.
         c.firewall.schedules = {{.id = "", .description = "", .windows = {}},
                                 {.id = "s", .description = "", .windows = {}}};
       },
       "firewall.schedules[1].windows requires at least one schedule window"},
      {"schedule day",
       [](config::Config& c) {
         c.firewall.schedules = {{.id = "s",
                                  .description = "",
                                  .windows = {{.days = {"mon"}, .start = "", .end = ""},
                                              {.days = {"funday"}, .start = "", .end = ""}}}};
       },
       "firewall.schedules[0].windows[1]: day \"funday\" is not valid"},
      {"schedule one bound",
       [](config::Config& c) {
         c.firewall.schedules = {{.id = "s",
                                  .description = "",
                                  .windows = {{.days = {}, .start = "09:00", .end = ""}}}};
       },
       "firewall.schedules[0].windows[0]: start and end must be set together"},
      {"schedule clock",
       [](config::Config& c) {
         c.firewall.schedules = {{.id = "s",
                                  .description = "",
                                  .windows = {{.days = {}, .start = "24:00", .end = "01:00"}}}};
       },
       "firewall.schedules[0].windows[0]: start hour must be 00 through 23"},
      {"schedule end clock",
       [](config::Config& c) {
         c.firewall.schedules = {{.id = "s",
                                  .description = "",
                                  .windows = {{.days = {}, .start = "09:00", .end = "9"}}}};
       },
       "firewall.schedules[0].windows[0]: end must use HH:MM or HH:MM:SS"},
      {"schedule equal bounds",
       [](config::Config& c) {
         c.firewall.schedules = {{.id = "s",
                                  .description = "",
                                  .windows = {{.days = {}, .start = "09:00", .end = "09:00:00"}}}};
       },
       "firewall.schedules[0].windows[0]: end must differ from start"},
      {"profile policy",
       [](config::Config& c) {
         c.firewall.profile_policies = {{.id = "mine",
                                         .description = "",
                                         .inherits = "nope",
                                         .router_access = "",
                                         .inter_network = "",
                                         .wan_access = ""}};
       },
       "unknown profile policy \"nope\""},
      {"reputation before schedule before policy",
       [](config::Config& c) {
         // Three faults at once, in reputation, schedule and policy; only the reputation error may
         // come back, which fixes the order of the three steps.
         c.security.ip_reputation.enabled = true;
         c.security.ip_reputation.blocked_sources = {"::/0"};
         c.firewall.schedules = {{.id = "s", .description = "", .windows = {}}};
         c.firewall.profile_policies = {{.id = "mine",
                                         .description = "",
                                         .inherits = "",
                                         .router_access = "",
                                         .inter_network = "",
                                         .wan_access = ""}};
       },
       "security.ip_reputation.blocked_sources[0]: must not be a default route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = config::Default();
    c.edit(cfg);
    auto r = Render(cfg);
    // Must stop the test on success, because error() may not be read from a result that holds a
    // value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace corvane::nft
