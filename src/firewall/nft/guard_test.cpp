// The value guards through Render: each fixture is built without validation, and a value
// that nft would misread fails the whole render with its path and no text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/default.h"
#include "firewall/nft/detail/guard.h"
#include "firewall/nft/render.h"
#include "firewall/nft/test_fixtures.h"

namespace corvane::nft {
namespace {

// A custom-mode device policy on the network "lan". The order of both lists matters to the cases,
// since the expected error names the index of the bad entry.
config::DNSDevicePolicy CustomTablet(std::vector<std::string> addresses,
                                     std::vector<std::string> servers) {
  config::DNSDevicePolicy p;
  p.id = "tablet";
  p.enabled = true;
  p.network_id = "lan";
  p.mode = "custom";
  p.resolved_ips = std::move(addresses);
  p.servers = std::move(servers);
  return p;
}

// A rule that is complete as it stands, so that a failure comes from the one field a case changes
// afterwards.
config::FirewallRule InRule(std::string id) {
  config::FirewallRule r;
  r.id = std::move(id);
  r.enabled = true;
  r.direction = "in";
  r.protocol = "tcp";
  r.action = "allow";
  r.ports = {"22"};
  return r;
}

// Each case spoils one value, or one pair of ids, in a fresh default config and compares the whole
// error text. That pins the config path with its indexes, the escaped form of the value and which
// problem is reported.
TEST(RenderGuards, RefuseUnwritableValues) {
  struct Case {
    std::string name;
    // A plain function pointer: the lambdas below convert to it only as long as they capture
    // nothing, so each must work from the config it is given.
    void (*edit)(config::Config&);
    std::string want;
  };
  const std::vector<Case> cases = {
      {"port text", [](config::Config& c) {
         // Rule "a" and port "22" are good, so the error must count past them to
         // rules[1].ports[1].
         c.firewall.rules = {InRule("a"), InRule("b")};
         c.firewall.rules[1].ports = {"22", "x"};
       }, R"(firewall.rules[1].ports[1]: "x" cannot be written into the nftables ruleset)"},
      {"port range upside down", [](config::Config& c) {
         c.firewall.rules = {InRule("a")};
         // Both bounds are valid ports; only their order is wrong.
         c.firewall.rules[0].ports = {"90-80"};
       }, R"(firewall.rules[0].ports[0]: "90-80" cannot be written into the nftables ruleset)"},
      {"port out of range in an alias", [](config::Config& c) {
         // The rule names the alias "web", and the error must point at the alias member, 65536
         // being one above the largest port, not at the rule that uses it.
         c.firewall.aliases.ports = {{.id = "web", .description = "", .ports = {"80", "65536"}}};
         c.firewall.rules = {InRule("a")};
         c.firewall.rules[0].ports = {"web"};
       }, R"(firewall.aliases.ports[0].ports[1]: "65536" cannot be written into the nftables ruleset)"},
      {"quote in a rule id", [](config::Config& c) {
         // The id goes into a quoted comment, where a bare quote would end the string early. The
         // expected text shows it escaped.
         c.firewall.rules = {InRule("a\"b")};
       }, R"(firewall.rules[0].id: "a\"b" cannot be written into the nftables ruleset)"},
      {"backslash in a logged rule id", [](config::Config& c) {
         c.firewall.rules = {InRule("a\\b")};
         c.firewall.rules[0].log = true;
       }, R"(firewall.rules[0].id: "a\\b" cannot be written into the nftables ruleset)"},
      {"line feed in an interface name", [](config::Config& c) {
         // Written raw, the line feed and the brace could end the line and close the block around
         // it.
         c.networks[0].interface.name = "eth1\n}";
       }, R"(networks[0].interface.name: "eth1\n}" cannot be written into the nftables ruleset)"},
      {"invalid UTF-8 in a VRF name", [](config::Config& c) {
         // The byte 0xFF never occurs in UTF-8, so the message has to show it as \xff.
         c.networks[0].interface.vrf = config::VRFConfig{.name = "vrf\xff", .table = 1};
       }, R"(networks[0].interface.vrf.name: "vrf\xff" cannot be written into the nftables ruleset)"},
      {"outbound NAT port", [](config::Config& c) {
         c.nat.outbound[0].protocol = "udp";
         // A semicolon separates statements in nft, so this text would bring a "drop" of its own
         // into the rule.
         c.nat.outbound[0].source_ports = {"1;drop"};
       }, R"(nat.outbound[0].source_ports[0]: "1;drop" cannot be written into the nftables ruleset)"},
      {"outbound NAT address with zone", [](config::Config& c) {
         c.nat.outbound[0].mode = "snat";
         c.nat.outbound[0].to_address = "fe80::1%eth0";
       }, R"(nat.outbound[0].to_address: "fe80::1%eth0" cannot be written into the nftables ruleset)"},
      {"outbound NAT id", [](config::Config& c) {
         c.nat.outbound[0].id = "nat\tx";
       }, R"(nat.outbound[0].id: "nat\tx" cannot be written into the nftables ruleset)"},
      // An MSS above 16 bits, also one that a 32-bit cast would turn into a plausible 1452.
      {"MSS clamp above 65535", [](config::Config& c) {
         c.networks[1].interface.mss_clamp = 65536;
       }, R"(networks[1].interface.mss_clamp: "65536" cannot be written into the nftables ruleset)"},
      {"MSS clamp past 32 bits", [](config::Config& c) {
         // 4294967296 + 1452 = 4294968748, whose low 32 bits are 1452; the check must see the full
         // 64-bit value.
         c.networks[1].interface.mss_clamp = (int64_t{1} << 32) + 1452;
       }, R"(networks[1].interface.mss_clamp: "4294968748" cannot be written into the nftables ruleset)"},
      // nft reads no zone: "fe80::53%eth1" is no address to it.
      {"zoned DNS server of a network", [](config::Config& c) {
         // The first server is good, so the index in the error must be 1.
         c.networks[0].dns_policy = {.mode = "custom", .servers = {"192.0.2.53", "fe80::53%eth1"}};
       }, R"(networks[0].dns_policy.servers[1]: "fe80::53%eth1" cannot be written into the nftables ruleset)"},
      {"zoned DNS server of a device", [](config::Config& c) {
         c.dns.device_policies = {CustomTablet({"fe80::23"}, {"2001:db8::53", "fe80::53%eth1"})};
       }, R"(dns.device_policies[0].servers[1]: "fe80::53%eth1" cannot be written into the nftables ruleset)"},
      {"zoned device address", [](config::Config& c) {
         // The only server is IPv4, yet the zoned IPv6 address is still refused.
         c.dns.device_policies = {CustomTablet({"192.168.10.23", "fe80::23%eth1"}, {"192.0.2.53"})};
       }, R"(dns.device_policies[0].resolved_ips[1]: "fe80::23%eth1" cannot be written into the nftables ruleset)"},
      {"zoned mesh source", [](config::Config& c) {
         c.networks[0].cidr = "192.168.10.0/24";
         testing::MeshGatewayToNas(c, "192.168.10.20", {"100.64.0.0/10", "fe80::64%mesh0"});
       }, R"(mesh.site_gateway.policy.resources[0].mesh_source_cidrs[1]: "fe80::64%mesh0" cannot be written into the nftables ruleset)"},
      {"alias set names", [](config::Config& c) {
         // Both ids map to "office_lan" and both have IPv4 members, so both claim the "_v4" set.
         // The message names the later alias first.
         c.firewall.aliases.addresses = {testing::Alias("office-lan", {"10.0.0.0/24"}),
                                         testing::Alias("Office.LAN", {"10.1.0.0/24"})};
       }, R"(firewall.aliases.addresses: ids "Office.LAN" and "office-lan" map to the same set name "addr_alias_office_lan_v4")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that no edit leaks into the next.
    config::Config cfg = config::Default();
    c.edit(cfg);
    auto r = Render(cfg);
    // Fatal, because reading the error of a successful render is undefined; the cases after it are
    // then not run.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// The counterpart of the test above: a bad value fails the render only if its line is written. The
// aliases "a-b" and "a_b" share the name "a_b" but not the family, so their sets don't collide.
TEST(RenderGuards, IgnoreValuesOfLinesNotWritten) {
  config::Config cfg = config::Default();
  auto disabled = InRule("bad\"id");
  disabled.enabled = false;
  disabled.ports = {"x"};
  auto unknown_action = InRule("bad\"id");
  unknown_action.action = "maybe";
  // "icmp" implies IPv4 while the source is IPv6, so no line can match both, and the port "x" must
  // go unreported.
  auto no_match = InRule("a");
  no_match.protocol = "icmp";
  no_match.source = "2001:db8::1";
  no_match.ports = {"x"};
  cfg.firewall.rules = {disabled, unknown_action, no_match};
  // Same set name, but one alias has only IPv4 and the other only IPv6 members.
  cfg.firewall.aliases.addresses = {testing::Alias("a-b", {"10.0.0.0/24"}),
                                    testing::Alias("a_b", {"2001:db8::/64"})};
  auto r = Render(cfg);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
}

// The values just inside the guards above render: the largest MSS, and the same addresses
// without their zones.
TEST(RenderGuards, WriteTheValuesNextToTheRefusedOnes) {
  // The expected lines show the default layout the indexes rely on: networks[0] is "lan" on eth1,
  // networks[1] is "wan" on eth0.
  config::Config cfg = config::Default();
  cfg.networks[1].interface.mss_clamp = 65535;
  cfg.networks[0].dns_policy = {.mode = "custom", .servers = {"fe80::53"}};
  cfg.dns.device_policies = {CustomTablet({"fe80::23"}, {"fe80::53"})};
  cfg.networks[0].cidr = "192.168.10.0/24";
  // No line is expected for the mesh source; the test asks only that the render succeeds with it.
  testing::MeshGatewayToNas(cfg, "192.168.10.20", {"fe80::64"});
  auto r = Render(cfg);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  for (const char* line : {
           R"(oifname "eth0" tcp flags syn tcp option maxseg size set 65535 counter comment "mss-clamp wan")",
           R"(iifname "eth1" ip6 daddr fe80::53 udp dport { 53, 853 } counter accept comment "dns-policy lan custom resolver")",
           R"(iifname "eth1" ip6 saddr fe80::23 ip6 daddr fe80::53 udp dport { 53, 853 } counter accept comment "dns-device-policy tablet custom resolver")",
       }) {
    // Not fatal, so one run reports each missing line. The search ignores where in the ruleset a
    // line stands.
    EXPECT_NE(r->text.find(line), std::string::npos) << line;
  }
}

// Ports must come out as plain decimals: in C's octal notation "010" would be 8, but 10 is wanted.
// The sign of "+80" goes, and " 0100 - 0200 " becomes 100-200. NormalizePort only trims, so
// dropping the zeros is work done outside it.
TEST(RenderGuards, WritePortsAsDecimalNumbers) {
  config::Config cfg = config::Default();
  auto rule = InRule("octal");
  rule.ports = {"010", "+80", " 0100 - 0200 "};
  cfg.firewall.rules = {rule};
  auto r = Render(cfg);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_NE(r->text.find(R"(tcp dport { 10, 80, 100-200 } counter accept comment "rule octal")"),
            std::string::npos);
}

// Calls detail::Comment directly, since the cut depends only on the prefix and the value. A value
// that is too long is shortened, not refused.
TEST(RenderGuards, CutCommentsAtCharacterBoundaries) {
  struct Case {
    std::string name;
    std::string value;
    std::string want;
  };
  // "rule " takes 5 bytes, and 5 + 123 = 128 is the limit between the quotes. In the last case 5 +
  // 122 + 2 = 129, so the cut would fall inside the two-byte character; it is dropped whole,
  // leaving 127 bytes.
  const std::string a123(123, 'a');
  const std::vector<Case> cases = {
      {"short", "x", "\"rule x\""},
      {"exactly the limit", a123, "\"rule " + a123 + "\""},
      {"one byte over", a123 + "b", "\"rule " + a123 + "\""},
      {"inside a two-byte character", std::string(122, 'a') + "\xc3\xa9", "\"rule " + std::string(122, 'a') + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = detail::Comment("rule ", c.value, "firewall.rules[0].id");
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace corvane::nft
