// Control traffic on the router's own links, the WAN probe counters and the interfaces of
// the management API, as exact lines of the input chain.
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

// Fields not named here keep their struct defaults, so a network starts without a profile. The
// DHCP and PPPoE WANs leave out address and cidr, since neither is known from the config.
config::NetworkConfig Net(std::string id, std::string name, std::string role, std::string mode,
                          std::string address = "", std::string cidr = "") {
  config::NetworkConfig n;
  n.id = std::move(id);
  n.interface.name = std::move(name);
  n.interface.role = std::move(role);
  n.interface.mode = std::move(mode);
  n.interface.address = std::move(address);
  n.cidr = std::move(cidr);
  return n;
}

// A failed render is recorded as a test failure with its error text and then gives no lines. A
// caller that expects an empty match therefore still fails when the cause is a broken render
// rather than a missing rule.
Lines Input(const config::Config& c) {
  auto r = Render(c);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? ChainLines(r->text, "input") : Lines{};
}

// wan (eth0, DHCP), wan2 (ppp0, PPPoE), lan (eth1), guest (eth2, OPT).
config::Config TwoWANs() {
  // The order of the networks matters to the tests: they reach "wan" as networks[0] and "wan2" as
  // networks[1], and the expected sets list interfaces in this order.
  config::Config c = config::Default();
  c.networks = {Net("wan", "eth0", "wan", "dhcp"), Net("wan2", "ppp0", "wan", "pppoe"),
                Net("lan", "eth1", "lan", "static", "192.168.10.1/24", "192.168.10.0/24"),
                Net("guest", "eth2", "opt", "static", "10.30.0.1/24", "10.30.0.0/24")};
  c.nat.outbound.clear();
  return c;
}

TEST(RenderControlTraffic, WANAndLANControlLines) {
  config::Config c = TwoWANs();
  c.ipv6.enabled = true;
  Lines input = Input(c);
  // The expected line names eth0 alone, because ppp0 is a WAN in PPPoE mode and the IPv4 DHCP rule
  // goes by mode as well as role. The DHCPv6 line further down names both, since it goes by role.
  EXPECT_EQ(LinesWith(input, "allow WAN DHCP client replies\""),
            Lines{R"(iifname "eth0" udp sport 67 udp dport 68 counter accept comment "allow WAN DHCP client replies")"});
  EXPECT_EQ(
      LinesWith(input, "control\""),
      (Lines{
          R"(iifname { "eth0", "ppp0" } icmpv6 type { destination-unreachable, packet-too-big, time-exceeded, parameter-problem, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } counter accept comment "allow essential WAN ICMPv6 control")",
          R"(iifname { "eth1", "eth2" } icmpv6 type { destination-unreachable, packet-too-big, time-exceeded, parameter-problem, nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } counter accept comment "allow LAN/OPT essential ICMPv6 control")"}));
  // Right after the established accept, in family order.
  ASSERT_GE(input.size(), 8U);
  // These positions are part of the expectation: the IPv4 DHCP line is at index 3 directly after
  // the established accept at 2, and the DHCPv6 line follows at 4.
  EXPECT_EQ(input[2], R"(ct state { established, related } counter accept comment "allow established inbound")");
  EXPECT_EQ(input[3], LinesWith(input, "allow WAN DHCP client")[0]);
  EXPECT_EQ(input[4], R"(iifname { "eth0", "ppp0" } udp sport 547 udp dport 546 counter accept comment "allow WAN DHCPv6 client replies")");

  // Turning IPv6 off must remove the WAN and the LAN/OPT ICMPv6 lines and the DHCPv6 line, while
  // the IPv4 DHCP line stays.
  c.ipv6.enabled = false;
  input = Input(c);
  EXPECT_TRUE(LinesWith(input, "ICMPv6").empty());
  EXPECT_TRUE(LinesWith(input, "DHCPv6").empty());
  EXPECT_EQ(LinesWith(input, "allow WAN DHCP client").size(), 1U);
}

TEST(RenderControlTraffic, WANPrivacyProbeCounters) {
  // Order counts in this comparison. DNS needs two lines because the protocol is part of the
  // match, and both carry the same comment.
  const Lines want = {
      R"(iifname { "eth0", "ppp0" } tcp dport { 22, 23, 80, 443, 8080, 8443, 9443 } counter drop comment "wan-privacy remote-management probe")",
      R"(iifname { "eth0", "ppp0" } tcp dport { 7547, 4567 } counter drop comment "wan-privacy cwmp probe")",
      R"(iifname { "eth0", "ppp0" } udp dport { 1900, 5351 } counter drop comment "wan-privacy upnp-natpmp probe")",
      R"(iifname { "eth0", "ppp0" } udp dport 53 counter drop comment "wan-privacy unsolicited DNS probe")",
      R"(iifname { "eth0", "ppp0" } tcp dport 53 counter drop comment "wan-privacy unsolicited DNS probe")",
      R"(iifname { "eth0", "ppp0" } udp dport 123 counter drop comment "wan-privacy unsolicited NTP probe")"};
  config::Config c = TwoWANs();
  // An "allow" policy is the telling case: its final accept would let the probes in if the drops
  // stood after it.
  c.firewall.default_wan_in = "allow";
  Lines input = Input(c);
  EXPECT_EQ(LinesWith(input, "wan-privacy"), want);
  // The probe drops come before the default LAN/OPT access and the WAN policy, even "allow".
  ASSERT_EQ(input.size(), 12U);
  // want[5] is the last of the six probe lines, so finding it at index 9 puts the whole group
  // ahead of the two accepts at 10 and 11.
  EXPECT_EQ(input[9], want[5]);
  EXPECT_EQ(input[10], R"(iifname { "eth1", "eth2" } counter accept comment "default LAN/OPT access to router")");
  EXPECT_EQ(input[11], R"(iifname { "eth0", "ppp0" } counter accept comment "default WAN inbound policy")");

  // Erasing index 1 removes wan2 and leaves one WAN. A set of one interface is written as the bare
  // quoted name, without braces.
  c.networks.erase(c.networks.begin() + 1);
  EXPECT_EQ(LinesWith(Input(c), "wan-privacy")[0],
            R"(iifname "eth0" tcp dport { 22, 23, 80, 443, 8080, 8443, 9443 } counter drop comment "wan-privacy remote-management probe")");

  // No WAN interface at all: no WAN line of any family.
  c.networks[0].interface.name = "";
  // IPv6 is switched on so that the DHCPv6 and ICMPv6 lines would appear if the unnamed WAN were
  // still counted.
  c.ipv6.enabled = true;
  input = Input(c);
  EXPECT_TRUE(LinesWith(input, "wan-privacy").empty());
  EXPECT_TRUE(LinesWith(input, "WAN").empty());
}

// A LAN at 192.168.10.1 (eth1), an OPT at 10.30.0.1 (eth2), a static WAN at 203.0.113.1
// (eth0), and a WireGuard interface wg0 at 10.8.0.1 for the profile cases.
config::Config ManagementBase() {
  // The cases edit these networks by index: 0 is the LAN, 1 the guest network and 2 the WAN. The
  // group "inside" already lists "vpn", which has no interface until AddWireGuard supplies one
  // with that id.
  config::Config c = config::Default();
  c.networks = {Net("lan", "eth1", "lan", "static", "192.168.10.1/24", "192.168.10.0/24"),
                Net("guest", "eth2", "opt", "static", "10.30.0.1/24", "10.30.0.0/24"),
                Net("wan", "eth0", "wan", "static", "203.0.113.1/24", "203.0.113.0/24")};
  c.interface_groups = {{.id = "inside", .description = "", .interfaces = {"lan", "guest", "vpn"}}};
  return c;
}

// One profile is enough to change the wildcard result: eth2 is limited and drops out, while the
// LAN, which has no profile itself, still counts as full access.
void ProfileMode(config::Config& c) { c.networks[1].profile = "guest"; }

// The id must stay "vpn" for the group "inside" to find it. With the profile "admin" wg0 counts as
// full access, and the unprofiled LAN and guest networks stay in the wildcard set beside it.
void AddWireGuard(config::Config& c) {
  config::WireGuardInterface wg;
  wg.id = "vpn";
  wg.enabled = true;
  wg.name = "wg0";
  wg.profile = "admin";
  wg.addresses = {"10.8.0.1/24"};
  c.vpn.wireguard.interfaces = {wg};
}

TEST(RenderManagementAPI, InterfacesByListenAddressAndMode) {
  // The caller passes the set as it appears in the rule, either a quoted name or a braced list, so
  // the cases also pin quoting, order and repeats.
  auto line = [](std::string set, std::string port) {
    return "iifname " + set + " tcp dport " + port + R"( counter accept comment "allow management API")";
  };
  // A null edit leaves the base config as it is. The edits are plain function pointers, so a
  // lambda used here cannot capture anything.
  struct Case {
    std::string name;
    std::string listen;
    void (*edit)(config::Config&);
    std::string want;  // "" for no line
  };
  const std::vector<Case> cases = {
      {"loopback v4", "127.0.0.1:8088", nullptr, ""},
      {"loopback in 127/8", "127.3.0.1:8088", nullptr, ""},
      {"loopback v6", "[::1]:8088", nullptr, ""},
      {"localhost in capitals", "LOCALHOST:8088", nullptr, ""},
      {"no port", "192.168.10.1", nullptr, ""},
      {"empty port", "192.168.10.1:", nullptr, ""},
      {"wildcard: every LAN and OPT interface", "0.0.0.0:8443", nullptr,
       line(R"({ "eth1", "eth2" })", "8443")},
      {"v6 wildcard", "[::]:8443", nullptr, line(R"({ "eth1", "eth2" })", "8443")},
      {"a host name is a wildcard", "router.example:8443", nullptr, line(R"({ "eth1", "eth2" })", "8443")},
      {"leading zero written in decimal", "0.0.0.0:08443", nullptr, line(R"({ "eth1", "eth2" })", "8443")},
      {"octal-looking port stays decimal", "0.0.0.0:010", nullptr, line(R"({ "eth1", "eth2" })", "10")},
      {"the LAN's own address", "192.168.10.1:8443", nullptr, line(R"("eth1")", "8443")},
      {"the WAN's own address", "203.0.113.1:8443", nullptr, ""},
      {"an address no interface has", "192.168.10.9:8443", nullptr, ""},
      {"IPv4-mapped form is another address", "[::ffff:192.168.10.1]:8443", nullptr, ""},
      {"unprofiled wildcard keeps repeats",
       "0.0.0.0:8443",
       [](config::Config& c) { c.networks.push_back(Net("lan2", "eth1", "lan", "static")); },
       line(R"({ "eth1", "eth2", "eth1" })", "8443")},
      {"profile mode: wildcard opens full access only", "0.0.0.0:8443", ProfileMode,
       line(R"("eth1")", "8443")},
      {"profile mode: the LAN's address", "192.168.10.1:8443", ProfileMode, line(R"("eth1")", "8443")},
      {"profile mode: a limited network's address", "10.30.0.1:8443", ProfileMode, ""},
      {"profile mode: the WAN's address", "203.0.113.1:8443", ProfileMode, ""},
      {"profile mode: a full-access WireGuard address", "10.8.0.1:8443", AddWireGuard,
       line(R"("wg0")", "8443")},
      {"profile mode: wildcard with WireGuard", "0.0.0.0:8443", AddWireGuard,
       line(R"({ "eth1", "eth2", "wg0" })", "8443")},
      {"profile mode: no full access at all",
       "0.0.0.0:8443",
       [](config::Config& c) {
         // With both inside networks limited, the wildcard finds no full-access interface, and the
         // unprofiled WAN does not step in.
         c.networks[0].profile = "iot";
         c.networks[1].profile = "guest";
       },
       ""},
      {"explicit group, wildcard",
       "0.0.0.0:8443",
       [](config::Config& c) {
         // "inside" resolves through the interface group to lan, guest and vpn, and the set
         // follows that order.
         AddWireGuard(c);
         c.system.management.networks = {"inside"};
       },
       line(R"({ "eth1", "eth2", "wg0" })", "8443")},
      {"explicit group, the WireGuard address",
       "10.8.0.1:8443",
       [](config::Config& c) {
         // An explicit list is still narrowed by the listen address: of the three group members
         // only wg0 holds 10.8.0.1.
         AddWireGuard(c);
         c.system.management.networks = {"inside"};
       },
       line(R"("wg0")", "8443")},
      {"explicit list wins over profile mode",
       "0.0.0.0:8443",
       [](config::Config& c) {
         // The list admits eth2 although its profile is limited. The set follows the order of
         // first mention, and the second "guest" is dropped, unlike the repeated eth1 in the
         // unprofiled wildcard case.
         ProfileMode(c);
         c.system.management.networks = {"guest", "lan", "guest"};
       },
       line(R"({ "eth2", "eth1" })", "8443")},
      {"explicit names that resolve to nothing",
       "0.0.0.0:8443",
       [](config::Config& c) { c.system.management.networks = {"nowhere"}; },
       ""},
      {"explicit WAN without allow_wan",
       "0.0.0.0:8443",
       [](config::Config& c) { c.system.management.networks = {"wan", "lan"}; },
       line(R"("eth1")", "8443")},
      {"explicit WAN with allow_wan",
       "203.0.113.1:8443",
       [](config::Config& c) {
         // A WAN needs both the explicit name and allow_wan; the case before this one names it
         // without the flag and gets eth1 alone.
         c.system.management.networks = {"wan"};
         c.system.management.allow_wan = true;
       },
       line(R"("eth0")", "8443")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh config for each case keeps one edit from leaking into the next.
    config::Config cfg = ManagementBase();
    if (c.edit != nullptr) c.edit(cfg);
    cfg.system.management_listen = c.listen;
    Lines got = LinesWith(Input(cfg), "allow management API");
    // An empty want stands for no lines, not for one line with empty text.
    EXPECT_EQ(got, c.want.empty() ? Lines{} : Lines{c.want});
  }
}

// The values cover text that is no number, both sides of the range 1 to 65535, and a port range.
// The wildcard host matters: the port is checked only once some interface is found to open, so an
// address no interface has would let these values pass.
TEST(RenderManagementAPI, PortThatNftWouldMisreadFailsTheRender) {
  for (std::string_view port : {"x", "0", "65536", "8000-8100"}) {
    SCOPED_TRACE(port);
    config::Config cfg = ManagementBase();
    cfg.system.management_listen = "0.0.0.0:" + std::string(port);
    auto r = Render(cfg);
    // This has to end the test on failure, because error() may not be read from a result that
    // holds a value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              "system.management_listen: \"" + std::string(port) +
                  "\" cannot be written into the nftables ruleset");
  }
}

}  // namespace
}  // namespace corvane::nft
