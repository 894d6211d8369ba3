/*
 * Pins down which port texts are accepted, the exact error text for each refused one, and when the
 * DHCP/DNS service counts as listening. Most tests walk a table of cases and name the case on
 * failure. The service tests start from one network that meets the interface conditions and change
 * a single thing per case, so each result can be traced to that change.
 */
#include "router/validate/ports.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::validate {
namespace {

TEST(ParsePortSpec, ParsesPortsAndRanges) {
  struct Case {
    const char* text;
    PortRange want;
  };
  // The last case combines the lenient forms: "+80-0090" is cut at the dash, "+80" gives 80 and
  // "0090" gives 90.
  const Case cases[] = {
      {"1", {1, 1}},       {"65535", {65535, 65535}},   {"443", {443, 443}},
      {"80-80", {80, 80}}, {"8000-8100", {8000, 8100}}, {"080", {80, 80}},
      {"+80", {80, 80}},   {"+80-0090", {80, 90}},
  };
  for (const auto& c : cases) {
    auto got = ParsePortSpec(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the result and that needs a
    // value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParsePortSpec, RefusesWithTheFirstFailingPart) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The halves are parsed from left to right and the first failure is reported. "80 - 90" fails on
  // its first half "80 ", which keeps the blank, and "-" fails on an empty start. "90-80" reaches
  // the order check only because both ends are valid ports.
  const Case cases[] = {
      {"", "is required"},
      {"0", "port must be between 1 and 65535"},
      {"65536", "port must be between 1 and 65535"},
      {"99999999999999999999", "port must be between 1 and 65535"},
      {"0x50", "port must be between 1 and 65535"},
      {" 80", "port must be between 1 and 65535"},
      {"80 ", "port must be between 1 and 65535"},
      {"80 - 90", "port must be between 1 and 65535"},
      {"http", "port must be between 1 and 65535"},
      {"++80", "port must be between 1 and 65535"},
      {"-80", "port is required"},
      {"80-", "port is required"},
      {"-", "port is required"},
      {"80-90-100", "port must be between 1 and 65535"},
      {"90-80", "range start must be lower than or equal to range end"},
      {"0-80", "port must be between 1 and 65535"},
  };
  for (const auto& c : cases) {
    auto got = ParsePortSpec(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.want) << c.text;
  }
}

TEST(ParsePort, SingleNumberOnly) {
  EXPECT_EQ(ParsePort("8080"), 8080);
  EXPECT_EQ(ParsePort("").error().Text(), "port is required");
  // ParsePort does not split at a dash, so "-5" is read as one number out of range. ParsePortSpec
  // would see an empty start and answer "port is required".
  EXPECT_EQ(ParsePort("-5").error().Text(), "port must be between 1 and 65535");
  EXPECT_EQ(ParsePort("80-90").error().Text(), "port must be between 1 and 65535");
}

TEST(ValidatePortSelector, AliasIdsWinOverPortSyntax) {
  // "80-70" is a reversed range that the parser refuses, so it can pass only as an alias id.
  const IdSet aliases = {"web", "80-70"};
  // Success becomes the empty text, so passes and failures are compared in the same way.
  auto text = [](const base::Status& s) { return s.has_value() ? "" : s.error().Text(); };
  EXPECT_EQ(text(ValidatePortSelector("web", aliases)), "");
  EXPECT_EQ(text(ValidatePortSelector("80-70", aliases)), "");
  EXPECT_EQ(text(ValidatePortSelector("443", aliases)), "");
  // Ids are compared with case, so "WEB" misses the alias "web" and is then parsed as a port.
  EXPECT_EQ(text(ValidatePortSelector("WEB", aliases)), "port must be between 1 and 65535");
  EXPECT_EQ(text(ValidatePortSelector("", aliases)), "is required");
  EXPECT_EQ(text(ValidatePortSelector("80-70")),
            "range start must be lower than or equal to range end");
  EXPECT_EQ(text(ValidatePortSelector("web")), "port must be between 1 and 65535");
}

TEST(NormalizePortSpec, TrimsAroundTheFirstDash) {
  EXPECT_EQ(NormalizePortSpec(" 80 "), "80");
  EXPECT_EQ(NormalizePortSpec(" 80 - 90 "), "80-90");
  // Normalizing does not validate: ParsePortSpec refuses this text, yet it comes back unchanged.
  EXPECT_EQ(NormalizePortSpec("80-90-100"), "80-90-100");
  EXPECT_EQ(NormalizePortSpec("1 -2 - 3"), "1-2 - 3");
  EXPECT_EQ(NormalizePortSpec("080"), "080");  // numbers are not rewritten
  EXPECT_NE(NormalizePortSpec("80"), NormalizePortSpec("080"));
}

// A network that passes the role, name and address conditions but has no DHCP enabled. The answer
// then depends only on what a test adds.
config::NetworkConfig Lan() {
  config::NetworkConfig n;
  n.id = "lan";
  n.interface.name = "eth1";
  n.interface.role = "lan";
  n.interface.mode = "static";
  n.interface.address = "fd00::1/64";
  return n;
}

TEST(DHCPDNSServiceWouldBind, NeedsLanOrOptInterfaceAndAService) {
  // This configuration stays at its defaults; DHCP is switched on in the network below.
  config::Config dhcp_on;
  config::NetworkConfig with_dhcp = Lan();
  with_dhcp.dhcp.enabled = true;
  EXPECT_TRUE(DHCPDNSServiceWouldBind(dhcp_on, with_dhcp));

  config::NetworkConfig opt = with_dhcp;
  opt.interface.role = "opt";
  EXPECT_TRUE(DHCPDNSServiceWouldBind(dhcp_on, opt));

  struct Case {
    const char* name;
    void (*change)(config::NetworkConfig&);
  };
  // Each change breaks one condition of a network that would otherwise bind, so a false answer can
  // only come from that condition.
  const Case no_bind[] = {
      {"wan role", [](config::NetworkConfig& n) { n.interface.role = "wan"; }},
      {"role compared exactly", [](config::NetworkConfig& n) { n.interface.role = "LAN"; }},
      {"no interface name", [](config::NetworkConfig& n) { n.interface.name.clear(); }},
      {"no interface address", [](config::NetworkConfig& n) { n.interface.address.clear(); }},
  };
  for (const auto& c : no_bind) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one change does not carry over into the next.
    config::NetworkConfig n = with_dhcp;
    c.change(n);
    EXPECT_FALSE(DHCPDNSServiceWouldBind(dhcp_on, n));
  }
}

TEST(DHCPDNSServiceWouldBind, AnyDNSServiceBindsWithoutDHCP) {
  const config::NetworkConfig lan = Lan();
  // The baseline: with default DNS settings and no DHCP nothing would listen, so a true answer
  // below is owed to the case's own change.
  EXPECT_FALSE(DHCPDNSServiceWouldBind(config::Config{}, lan));

  struct Case {
    const char* name;
    void (*change)(config::DNSConfig&);
    bool want;
  };
  const Case cases[] = {
      {"domain", [](config::DNSConfig& d) { d.domain = "home.arpa"; }, true},
      {"upstream", [](config::DNSConfig& d) { d.upstream_servers = {"9.9.9.9"}; }, true},
      {"host", [](config::DNSConfig& d) { d.hosts.resize(1); }, true},
      {"enabled record",
       [](config::DNSConfig& d) {
         // The enabled record is the second one, so a check of only the first would fail here.
         d.records.resize(2);
         d.records[1].enabled = true;
       },
       true},
      {"disabled record", [](config::DNSConfig& d) { d.records.resize(1); }, false},
      {"enabled zone",
       [](config::DNSConfig& d) {
         d.zones.resize(1);
         d.zones[0].enabled = true;
       },
       true},
      {"disabled zone", [](config::DNSConfig& d) { d.zones.resize(1); }, false},
      {"security", [](config::DNSConfig& d) { d.security.enabled = true; }, true},
      {"shield", [](config::DNSConfig& d) { d.shield.enabled = true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    c.change(cfg.dns);
    EXPECT_EQ(DHCPDNSServiceWouldBind(cfg, lan), c.want);
  }
}

}  // namespace
}  // namespace corvane::validate
