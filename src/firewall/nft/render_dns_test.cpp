// DNS policies of networks and devices and the MSS clamp, as exact lines.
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

using testing::Chains;

// Every test below compares through this helper, so it keeps the lines in rendered order and
// whole; a moved rule fails as surely as a missing one. A failed render gives two empty lists.
Chains DNSLines(const config::Config& c) {
  auto r = Render(c);
  // ASSERT macros return void and cannot be used in a function that returns a value. EXPECT
  // records the failure here, so a test that expects empty lists still fails when rendering broke.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  if (!r) return {};
  Lines input = ChainLines(r->text, "input");
  Lines forward = ChainLines(r->text, "forward");
  Lines in = LinesWith(input, "dns-");
  Lines fwd;
  for (const auto& line : forward) {
    // Has to come before the next check, because "dns-custody" also contains "dns-". The input
    // chain has no such exception.
    if (line.find("dns-custody") != std::string::npos) continue;  // tested on their own
    if (line.find("dns-") != std::string::npos || line.find("mss-clamp") != std::string::npos) {
      fwd.push_back(line);
    }
  }
  return {in, fwd};
}

// The address is listed twice on purpose: wherever a test expects one rule per protocol for the
// tablet, it also checks that duplicates collapse. The servers stay empty, so a test of custom
// mode has to fill them in.
config::DNSDevicePolicy Tablet(std::string mode) {
  config::DNSDevicePolicy p;
  p.id = "tablet";
  p.enabled = true;
  p.network_id = "lan";
  p.mode = std::move(mode);
  p.resolved_ips = {"192.168.10.23", "192.168.10.23"};
  return p;
}

// wan (eth0, MSS 1452), lan (eth1) with resolvers of its own, the router-mode tablet.
config::Config DNSExample() {
  config::Config c = config::Default();
  c.networks[1].interface.mss_clamp = 1452;
  // "Custom" with a capital must act like the "custom" used further down. The last entry parses as
  // no address and must yield no rule, which leaves two servers times two protocols, the four
  // lines of kNetworkAllows.
  c.networks[0].dns_policy = {.mode = "Custom", .servers = {"192.0.2.53", "2001:db8::53", "not-an-address"}};
  c.dns.device_policies = {Tablet("router")};
  return c;
}

// Server by server, udp before tcp. These accepts carry no source address, so they hold for the
// whole interface, and that is why device rules have to stand in front of them.
const Lines kNetworkAllows = {
    R"(iifname "eth1" ip daddr 192.0.2.53 udp dport { 53, 853 } counter accept comment "dns-policy lan custom resolver")",
    R"(iifname "eth1" ip daddr 192.0.2.53 tcp dport { 53, 853 } counter accept comment "dns-policy lan custom resolver")",
    R"(iifname "eth1" ip6 daddr 2001:db8::53 udp dport { 53, 853 } counter accept comment "dns-policy lan custom resolver")",
    R"(iifname "eth1" ip6 daddr 2001:db8::53 tcp dport { 53, 853 } counter accept comment "dns-policy lan custom resolver")"};
// Written to input, since queries to the router itself end there and never reach forward. Only
// port 53 is listed, unlike the forward rules, which cover 853 as well.
const Lines kRouterDrops = {
    R"(iifname "eth1" udp dport 53 counter drop comment "dns-policy custom resolver blocks router DNS")",
    R"(iifname "eth1" tcp dport 53 counter drop comment "dns-policy custom resolver blocks router DNS")"};
// The rule carries no verdict: a packet has its MSS rewritten and goes on to the rules after it.
const std::string kMSS =
    R"(oifname "eth0" tcp flags syn tcp option maxseg size set 1452 counter comment "mss-clamp wan")";

TEST(RenderDNSPolicy, WorkedExampleRouterMode) {
  Chains got = DNSLines(DNSExample());
  Lines want_forward = {kMSS,
                        R"(iifname "eth1" ip saddr 192.168.10.23 udp dport { 53, 853 } counter drop comment "dns-device-policy tablet blocks other DNS")",
                        R"(iifname "eth1" ip saddr 192.168.10.23 tcp dport { 53, 853 } counter drop comment "dns-device-policy tablet blocks other DNS")"};
  want_forward.insert(want_forward.end(), kNetworkAllows.begin(), kNetworkAllows.end());
  EXPECT_EQ(got.forward, want_forward);
  // The same precedence in input: the tablet's accept stands before the drops that close the
  // router's resolver to the rest of eth1. Swapped, router mode would leave the tablet without
  // DNS.
  Lines want_input = {R"(iifname "eth1" ip saddr 192.168.10.23 udp dport 53 counter accept comment "dns-device-policy tablet router resolver")",
                      R"(iifname "eth1" ip saddr 192.168.10.23 tcp dport 53 counter accept comment "dns-device-policy tablet router resolver")"};
  want_input.insert(want_input.end(), kRouterDrops.begin(), kRouterDrops.end());
  EXPECT_EQ(got.input, want_input);

  // MSS and DNS lines come right after the gate jump, before the established accept.
  auto r = Render(DNSExample());
  ASSERT_TRUE(r);
  Lines forward = ChainLines(r->text, "forward");
  // Guards the read of forward[14] below; ASSERT leaves the test before an index past the end is
  // used.
  ASSERT_GE(forward.size(), 15U);
  // The count behind index 14: the jump, the clamp, two tablet drops, four network accepts and six
  // custody drops fill 0 to 13. Had the established accept come earlier, a DNS connection already
  // open would pass without meeting the drops.
  EXPECT_EQ(forward[1], kMSS);
  // After the six DNS custody drops of the default leak protection.
  EXPECT_EQ(forward[14],
            R"(ct state { established, related } counter accept comment "allow established forwarded traffic")");
}

TEST(RenderDNSPolicy, CustomModeDevice) {
  config::Config c = DNSExample();
  c.dns.device_policies[0] = Tablet("custom");
  c.dns.device_policies[0].servers = {"198.51.100.53", "2001:db8::35"};
  Chains got = DNSLines(c);
  // The accept for the tablet's own server comes first, then the drop of other DNS. 2001:db8::35
  // leaves no line, because the tablet has only an IPv4 source and one packet cannot match both
  // families.
  Lines want_forward = {
      kMSS,
      R"(iifname "eth1" ip saddr 192.168.10.23 ip daddr 198.51.100.53 udp dport { 53, 853 } counter accept comment "dns-device-policy tablet custom resolver")",
      R"(iifname "eth1" ip saddr 192.168.10.23 ip daddr 198.51.100.53 tcp dport { 53, 853 } counter accept comment "dns-device-policy tablet custom resolver")",
      R"(iifname "eth1" ip saddr 192.168.10.23 udp dport { 53, 853 } counter drop comment "dns-device-policy tablet blocks other DNS")",
      R"(iifname "eth1" ip saddr 192.168.10.23 tcp dport { 53, 853 } counter drop comment "dns-device-policy tablet blocks other DNS")"};
  want_forward.insert(want_forward.end(), kNetworkAllows.begin(), kNetworkAllows.end());
  EXPECT_EQ(got.forward, want_forward);
  // Custom mode turns the router accept into a drop. The narrower filter leaves out the drops of
  // the lan network, which this config still has.
  EXPECT_EQ(LinesWith(got.input, "dns-device-policy"),
            (Lines{R"(iifname "eth1" ip saddr 192.168.10.23 udp dport 53 counter drop comment "dns-device-policy tablet blocks router DNS")",
                   R"(iifname "eth1" ip saddr 192.168.10.23 tcp dport 53 counter drop comment "dns-device-policy tablet blocks router DNS")"}));
}

TEST(RenderDNSPolicy, DeviceSourcesAndPoliciesThatTakeNoPart) {
  struct Case {
    std::string name;
    // A plain function pointer is enough, as the lambdas capture nothing. Each edits the policy of
    // a fresh default config, so cases cannot affect one another.
    void (*edit)(config::DNSDevicePolicy&);
    Lines input;  // the device lines of input
  };
  // The first four cases each spoil one condition of an otherwise working policy, and each must
  // remove all of its lines.
  const std::vector<Case> cases = {
      {"disabled", [](config::DNSDevicePolicy& p) { p.enabled = false; }, {}},
      {"no resolved addresses", [](config::DNSDevicePolicy& p) { p.resolved_ips.clear(); }, {}},
      {"unknown network", [](config::DNSDevicePolicy& p) { p.network_id = "nowhere"; }, {}},
      {"only entries that are no address", [](config::DNSDevicePolicy& p) { p.resolved_ips = {"x", " "}; }, {}},
      {"prefix with host bits, IPv6, duplicates",
       [](config::DNSDevicePolicy& p) {
         p.resolved_ips = {" 192.168.10.7/24 ", "2001:DB8::7", "192.168.10.0/24", "2001:db8::7"};
       },
       {R"(iifname "eth1" ip saddr 192.168.10.0/24 udp dport 53 counter accept comment "dns-device-policy tablet router resolver")",
        R"(iifname "eth1" ip saddr 192.168.10.0/24 tcp dport 53 counter accept comment "dns-device-policy tablet router resolver")",
        R"(iifname "eth1" ip6 saddr 2001:db8::7 udp dport 53 counter accept comment "dns-device-policy tablet router resolver")",
        R"(iifname "eth1" ip6 saddr 2001:db8::7 tcp dport 53 counter accept comment "dns-device-policy tablet router resolver")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = config::Default();
    cfg.dns.device_policies = {Tablet("router")};
    c.edit(cfg.dns.device_policies[0]);
    Chains got = DNSLines(cfg);
    EXPECT_EQ(got.input, c.input);
    // In router mode each input accept has one forward drop with the same source and protocol, so
    // the sizes agree: 4 and 4, or 0 and 0.
    EXPECT_EQ(got.forward.size(), c.input.size());
  }
  // A network without interface name takes no device policy either.
  config::Config cfg = config::Default();
  cfg.dns.device_policies = {Tablet("router")};
  cfg.networks[0].interface.name = "";
  EXPECT_TRUE(DNSLines(cfg).input.empty());
}

TEST(RenderDNSPolicy, NetworkPoliciesAndClamp) {
  struct Case {
    std::string name;
    void (*edit)(config::Config&);
    Lines input;
    Lines forward;
  };
  const std::vector<Case> cases = {
      {"router mode and empty mode write nothing",
       [](config::Config& c) {
         // A server is set although the mode is "router", so the case shows that the mode decides
         // and not the presence of servers.
         c.networks[0].dns_policy = {.mode = "router", .servers = {"192.0.2.53"}};
         // Copied after the policy is set, so lan2 has the server too and differs in its mode,
         // which is then emptied.
         c.networks.push_back(c.networks[0]);
         c.networks.back().id = "lan2";
         c.networks.back().interface.name = "eth2";
         c.networks.back().dns_policy.mode = "";
       },
       {},
       {}},
      {"a VRF widens the router drops only",
       [](config::Config& c) {
         // Traffic for the router itself can show up in input under the name of the VRF device, so
         // the drops name both. The forward accepts keep the bare interface.
         c.networks[0].interface.vrf = config::VRFConfig{.name = "vrf-lan", .table = 10};
         c.networks[0].dns_policy = {.mode = "custom", .servers = {"192.0.2.53"}};
       },
       {R"(iifname { "eth1", "vrf-lan" } udp dport 53 counter drop comment "dns-policy custom resolver blocks router DNS")",
        R"(iifname { "eth1", "vrf-lan" } tcp dport 53 counter drop comment "dns-policy custom resolver blocks router DNS")"},
       {R"(iifname "eth1" ip daddr 192.0.2.53 udp dport { 53, 853 } counter accept comment "dns-policy lan custom resolver")",
        R"(iifname "eth1" ip daddr 192.0.2.53 tcp dport { 53, 853 } counter accept comment "dns-policy lan custom resolver")"}},
      {"two custom networks are listed without merging",
       [](config::Config& c) {
         // A prefix is not a resolver address, so no forward accept appears, while the router
         // drops depend on the mode alone and are still written.
         c.networks[0].dns_policy = {.mode = "custom", .servers = {"192.0.2.0/24"}};
         // The copy keeps the interface name eth1, hence the set with "eth1" twice: one element
         // per network.
         c.networks.push_back(c.networks[0]);
         c.networks.back().id = "iot";
         c.networks.back().interface.role = "opt";
       },
       {R"(iifname { "eth1", "eth1" } udp dport 53 counter drop comment "dns-policy custom resolver blocks router DNS")",
        R"(iifname { "eth1", "eth1" } tcp dport 53 counter drop comment "dns-policy custom resolver blocks router DNS")"},
       {}},
      {"clamp only on named WAN networks with a positive value",
       [](config::Config& c) {
         // Each network fails one condition: lan has the wrong role, wan a negative value, wan2 no
         // name. Only wan3 meets all three and gets a line.
         c.networks[0].interface.mss_clamp = 1400;
         c.networks[1].interface.mss_clamp = -1;
         auto wan2 = c.networks[1];
         wan2.id = "wan2";
         wan2.interface.name = "";
         wan2.interface.mss_clamp = 1400;
         auto wan3 = c.networks[1];
         wan3.id = "wan3";
         wan3.interface.name = "ppp0";
         wan3.interface.mss_clamp = 1492;
         c.networks.insert(c.networks.end(), {wan2, wan3});
       },
       {},
       {R"(oifname "ppp0" tcp flags syn tcp option maxseg size set 1492 counter comment "mss-clamp wan3")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = config::Default();
    c.edit(cfg);
    Chains got = DNSLines(cfg);
    EXPECT_EQ(got.input, c.input);
    EXPECT_EQ(got.forward, c.forward);
  }
}

}  // namespace
}  // namespace corvane::nft
