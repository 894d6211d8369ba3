// Network profile policies in profile mode: router access in input, inter-network and WAN
// access in forward, as exact lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/default.h"
#include "firewall/nft/render.h"
#include "firewall/nft/test_fixtures.h"

namespace corvane::nft {
namespace {

using Lines = std::vector<std::string>;
using testing::ChainLines;
using testing::LinesWith;

// An empty profile is not an error: the expected lines give such a network the name "standard".
// The interface name is what ends up in the iifname and oifname matches; the id does not appear in
// the policy lines.
config::NetworkConfig ProfileNet(std::string id, std::string name, std::string role,
                          std::string profile = "") {
  config::NetworkConfig n;
  n.id = std::move(id);
  n.interface.name = std::move(name);
  n.interface.role = std::move(role);
  n.interface.mode = "static";
  n.profile = std::move(profile);
  return n;
}

using testing::Chains;

// Cuts the ruleset down to the policy lines of the two chains, so that expected lists need not
// repeat unrelated rules. A failed render is reported with its error text and gives two empty
// lists, because r->text must not be read without a value.
Chains Profiles(const config::Config& c) {
  auto r = Render(c);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  if (!r) return {};
  // The needle starts with the quote that opens the nft comment, so a line is kept only where
  // "profile " directly follows a quote.
  return {LinesWith(ChainLines(r->text, "input"), "\"profile "),
          LinesWith(ChainLines(r->text, "forward"), "\"profile ")};
}

// lan (eth1, no profile), guest (eth2, "guest"), the WAN on eth0, LAN-out "allow".
config::Config ProfileExample() {
  // The edits in EdgeCases rely on this order: index 0 is eth1, index 1 is the guest network on
  // eth2 and the WAN comes last, so pop_back() takes away the WAN and erase(begin()) leaves the
  // guest without a peer.
  config::Config c = config::Default();
  c.networks = {ProfileNet("lan", "eth1", "lan"), ProfileNet("guest", "eth2", "opt", "guest"),
                ProfileNet("wan", "eth0", "wan")};
  c.firewall.default_lan_out = "allow";
  return c;
}

// The two networks differ in router access: eth1 is accepted without a port match, eth2 only for
// DNS and DHCP. In forward both isolation lines come before both WAN lines, and each group keeps
// the order of the networks.
TEST(RenderProfilePolicy, WorkedExample) {
  Chains got = Profiles(ProfileExample());
  EXPECT_EQ(got.input,
            (Lines{R"(iifname "eth1" counter accept comment "profile router access")",
                   R"(iifname "eth2" udp dport { 53, 67 } counter accept comment "profile DNS/DHCP access to router")",
                   R"(iifname "eth2" tcp dport 53 counter accept comment "profile TCP DNS access to router")"}));
  EXPECT_EQ(got.forward,
            (Lines{R"(iifname "eth1" oifname "eth2" counter drop comment "profile standard inter-network isolation")",
                   R"(iifname "eth2" oifname "eth1" counter drop comment "profile guest inter-network isolation")",
                   R"(iifname "eth1" oifname "eth0" counter accept comment "profile standard WAN policy")",
                   R"(iifname "eth2" oifname "eth0" counter accept comment "profile guest WAN policy")"}));

  // The lines stand at the end of their chains, router access before the WAN policy.
  auto r = Render(ProfileExample());
  ASSERT_TRUE(r);
  Lines input = ChainLines(r->text, "input");
  Lines forward = ChainLines(r->text, "forward");
  // Three policy lines and the final WAN drop make four. The guard must stop the test, because
  // size() - 2 on a shorter list could wrap around to a huge index.
  ASSERT_GE(input.size(), 4U);
  EXPECT_EQ(input[input.size() - 2], got.input.back());
  EXPECT_EQ(input.back(), R"(iifname "eth0" counter drop comment "default WAN inbound policy")");
  EXPECT_EQ(forward.back(), got.forward.back());
  // In profile mode the policy lines take the place of the general LAN rules, so neither of the
  // general comments may turn up beside them.
  EXPECT_TRUE(LinesWith(input, "default LAN/OPT").empty());
  EXPECT_TRUE(LinesWith(forward, "default LAN to WAN").empty());
}

TEST(RenderProfilePolicy, EdgeCases) {
  struct Case {
    std::string name;
    void (*edit)(config::Config&);
    Lines input;    // the profile lines of input; {"*"} leaves them unchecked
    Lines forward;  // the profile lines of forward
  };
  // Cannot equal a real expectation, because lines kept by Profiles contain "profile ". An empty
  // list would not serve as the marker: it states that the chain has no such line.
  const Lines kAny = {"*"};
  const std::vector<Case> cases = {
      {"no WAN network: no WAN lines",
       [](config::Config& c) { c.networks.pop_back(); },
       kAny,
       {R"(iifname "eth1" oifname "eth2" counter drop comment "profile standard inter-network isolation")",
        R"(iifname "eth2" oifname "eth1" counter drop comment "profile guest inter-network isolation")"}},
      {"a single entry: no inter-network line",
       [](config::Config& c) { c.networks.erase(c.networks.begin()); },
       kAny,
       {R"(iifname "eth2" oifname "eth0" counter accept comment "profile guest WAN policy")"}},
      {"two networks on one interface are not peers",
       [](config::Config& c) {
         // Isolation goes by interface, not by network id: a and b differ in id and profile but
         // share eth1, so neither is the other's peer. Their WAN lines are still written one per
         // network and differ only in the profile name.
         c.networks = {ProfileNet("a", "eth1", "lan", "guest"), ProfileNet("b", "eth1", "opt", "iot"),
                       ProfileNet("wan", "eth0", "wan")};
       },
       kAny,
       {R"(iifname "eth1" oifname "eth0" counter accept comment "profile guest WAN policy")",
        R"(iifname "eth1" oifname "eth0" counter accept comment "profile iot WAN policy")"}},
      {"WireGuard without profile counts as vpn",
       [](config::Config& c) {
         // With the guest gone, the tunnel is the only peer of eth1. It is not in the network list
         // but comes from c.vpn, and still gets router, isolation and WAN lines like a network.
         // The changed default shows up as reject in both WAN lines.
         c.networks = {ProfileNet("lan", "eth1", "lan"), ProfileNet("wan", "eth0", "wan")};
         c.firewall.default_lan_out = "reject";
         config::WireGuardInterface wg;
         wg.id = "road";
         wg.enabled = true;
         wg.name = "wg0";
         c.vpn.wireguard.interfaces = {wg};
       },
       {R"(iifname "eth1" counter accept comment "profile router access")",
        R"(iifname "wg0" udp dport { 53, 67 } counter accept comment "profile DNS/DHCP access to router")",
        R"(iifname "wg0" tcp dport 53 counter accept comment "profile TCP DNS access to router")"},
       {R"(iifname "eth1" oifname "wg0" counter drop comment "profile standard inter-network isolation")",
        R"(iifname "wg0" oifname "eth1" counter drop comment "profile vpn inter-network isolation")",
        R"(iifname "eth1" oifname "eth0" counter reject comment "profile standard WAN policy")",
        R"(iifname "wg0" oifname "eth0" counter reject comment "profile vpn WAN policy")"}},
      {"an unknown profile behaves as standard under its own name",
       [](config::Config& c) { c.networks[1].profile = "missing"; },
       {R"(iifname { "eth1", "eth2" } counter accept comment "profile router access")"},
       {R"(iifname "eth1" oifname "eth2" counter drop comment "profile standard inter-network isolation")",
        R"(iifname "eth2" oifname "eth1" counter drop comment "profile missing inter-network isolation")",
        R"(iifname "eth1" oifname "eth0" counter accept comment "profile standard WAN policy")",
        R"(iifname "eth2" oifname "eth0" counter accept comment "profile missing WAN policy")"}},
      {"NTP adds its port to limited access",
       [](config::Config& c) { c.services.ntp.enabled = true; },
       {R"(iifname "eth1" counter accept comment "profile router access")",
        R"(iifname "eth2" udp dport { 53, 67, 123 } counter accept comment "profile DNS/DHCP/NTP access to router")",
        R"(iifname "eth2" tcp dport 53 counter accept comment "profile TCP DNS access to router")"},
       kAny},
      {"a VRF adds its device to the full set",
       [](config::Config& c) {
         // Only the full access line changes: the device blue joins eth1 in one set, while the
         // limited lines for eth2 stay as they were. The table number does not appear in them.
         c.networks[0].interface.vrf = config::VRFConfig{.name = "blue", .table = 7};
       },
       {R"(iifname { "eth1", "blue" } counter accept comment "profile router access")",
        R"(iifname "eth2" udp dport { 53, 67 } counter accept comment "profile DNS/DHCP access to router")",
        R"(iifname "eth2" tcp dport 53 counter accept comment "profile TCP DNS access to router")"},
       kAny},
      {"quarantine: only web and DNS towards the WAN",
       [](config::Config& c) { c.networks[1].profile = "quarantine"; },
       kAny,
       {R"(iifname "eth1" oifname "eth2" counter drop comment "profile standard inter-network isolation")",
        R"(iifname "eth2" oifname "eth1" counter drop comment "profile quarantine inter-network isolation")",
        R"(iifname "eth1" oifname "eth0" counter accept comment "profile standard WAN policy")",
        R"(iifname "eth2" oifname "eth0" tcp dport { 80, 443 } counter accept comment "profile quarantine web update access")",
        R"(iifname "eth2" oifname "eth0" udp dport 53 counter accept comment "profile quarantine DNS update access")",
        R"(iifname "eth2" oifname "eth0" tcp dport 53 counter accept comment "profile quarantine TCP DNS update access")"}},
      {"allow before isolation; reject, deny and unknown words",
       [](config::Config& c) {
         // Four inside networks give each isolation or access line a set of the three other
         // interfaces, in network order; for eth2 that is eth1, eth3, eth4.
         c.networks = {ProfileNet("adm", "eth1", "lan", "admin"), ProfileNet("p", "eth2", "opt", "partners"),
                       ProfileNet("d", "eth3", "opt", "closed"), ProfileNet("x", "eth4", "opt", "odd"),
                       ProfileNet("wan", "eth0", "wan")};
         // "reject" gives reject and "deny" gives drop, for router and WAN access alike. The
         // unknown words "some" and "other" of the last entry give no router line and no WAN line
         // for eth4. An empty inter_network ends in a drop line, for "closed" as for "odd".
         c.firewall.profile_policies = {
             {.id = "partners", .description = "", .inherits = "guest", .router_access = "reject",
              .inter_network = "reject", .wan_access = "deny"},
             {.id = "closed", .description = "", .inherits = "guest", .router_access = "deny",
              .inter_network = "", .wan_access = "reject"},
             {.id = "odd", .description = "", .inherits = "lab", .router_access = "some",
              .inter_network = "", .wan_access = "other"}};
       },
       {R"(iifname "eth1" counter accept comment "profile router access")",
        R"(iifname "eth2" counter reject comment "profile router access denied")",
        R"(iifname "eth3" counter drop comment "profile router access denied")"},
       {R"(iifname "eth1" oifname { "eth2", "eth3", "eth4" } counter accept comment "profile admin inter-network access")",
        R"(iifname "eth2" oifname { "eth1", "eth3", "eth4" } counter reject comment "profile partners inter-network isolation")",
        R"(iifname "eth3" oifname { "eth1", "eth2", "eth4" } counter drop comment "profile closed inter-network isolation")",
        R"(iifname "eth4" oifname { "eth1", "eth2", "eth3" } counter drop comment "profile odd inter-network isolation")",
        R"(iifname "eth1" oifname "eth0" counter accept comment "profile admin WAN policy")",
        R"(iifname "eth2" oifname "eth0" counter drop comment "profile partners WAN policy")",
        R"(iifname "eth3" oifname "eth0" counter reject comment "profile closed WAN policy")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh configuration, so no edit can reach the next case.
    config::Config cfg = ProfileExample();
    c.edit(cfg);
    Chains got = Profiles(cfg);
    if (c.input != kAny) {
      EXPECT_EQ(got.input, c.input);
    }
    if (c.forward != kAny) {
      EXPECT_EQ(got.forward, c.forward);
    }
  }
}

TEST(RenderProfilePolicy, ProfileTextThatNftWouldMisreadFailsTheRender) {
  config::Config cfg = ProfileExample();
  // The quote would end the nft comment string early, and the word after it would be read as rule
  // syntax. The whole render has to fail, with the path of the profile field, rather than write a
  // changed text.
  cfg.networks[1].profile = "guest\" accept";
  auto r = Render(cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            R"(networks[1].profile: "guest\" accept" cannot be written into the nftables ruleset)");
}

}  // namespace
}  // namespace corvane::nft
