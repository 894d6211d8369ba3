/*
 * Checks what Render makes of a configuration: the tayga text against golden files, the artifact's
 * other values as one JSON string, and the summary line. The tests start from a named
 * configuration in the test data, and those after the golden test change one or two fields in
 * memory before rendering. Nothing is started and no device is made, so the results depend on the
 * input alone. Beyond the normal output they fix when the translator gets an IPv6 address of its
 * own, which message wins when several fields are wrong, and that a disabled NAT64 is not checked.
 */
#include "network/nat64/render.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "base/json/codec.h"
#include "config/codec.h"
#include "config/config.h"
#include "testing/config_testdata.h"
#include "testing/golden.h"

namespace corvane::nat64 {
namespace {

config::Config Load(const std::string& name) { return testing::LoadConfig(NAT64_TESTDATA, name); }

// The artifact's JSON without its text, which the golden files hold.
std::string WithoutConfig(Artifact artifact) {
  // The parameter is a copy, so the caller's artifact keeps its text for the golden comparison.
  // The expected strings hold no key for the text, so an emptied one has to vanish from the
  // encoding.
  artifact.config.clear();
  return json::Encode(artifact);
}

TEST(RenderNAT64, GoldenTexts) {
  // The name picks both the input configuration and the golden file, so "default" is compared with
  // "default.conf".
  struct Case {
    const char* name;
    const char* json;
    const char* summary;
  };
  // The JSON is compared as a whole string: key order counts, and a key missing here, such as
  // dns64 in "wkp_global", must be missing from the encoding too.
  const Case cases[] = {
      // The defaults pair the well-known prefix with a documentation address, so the
      // translator gets its own IPv6 address.
      {"default",
       R"({"enabled":true,"config_path":"/run/vantel-router/nat64/tayga.conf",)"
       R"("pid_path":"/run/vantel-router/nat64/tayga.pid","data_dir":"/run/vantel-router/nat64/state",)"
       R"("tun_interface":"nat64","wan_network":"wan","wan_interface":"eth0","prefix":"64:ff9b::/96",)"
       R"("ipv4_address":"192.0.2.1","ipv4_pool":"192.0.2.0/24","dns64":true})",
       "apply managed NAT64 translator on nat64 via eth0"},
      // Host bits cleared; a global address needs no IPv6 address of its own.
      {"wkp_global",
       R"({"enabled":true,"config_path":"/run/vantel-router/nat64/tayga.conf",)"
       R"("pid_path":"/run/vantel-router/nat64/tayga.pid","data_dir":"/run/vantel-router/nat64/state",)"
       R"("tun_interface":"xlat","wan_network":"uplink","wan_interface":"ppp0","prefix":"64:ff9b::/96",)"
       R"("ipv4_address":"192.88.99.1","ipv4_pool":"192.88.99.128/25"})",
       "apply managed NAT64 translator on xlat via ppp0"},
      // Another prefix never needs one; the wkpf line is written as configured.
      {"custom_prefix",
       R"({"enabled":true,"config_path":"/run/vantel-router/nat64/tayga.conf",)"
       R"("pid_path":"/run/vantel-router/nat64/tayga.pid","data_dir":"/run/vantel-router/nat64/state",)"
       R"("tun_interface":"nat64","wan_network":"wan","wan_interface":"eth0",)"
       R"("prefix":"2001:db8:64::/96","ipv4_address":"10.64.0.1","ipv4_pool":"10.64.0.0/20",)"
       R"("dns64":true,"allow_private_wkp_targets":true})",
       "apply managed NAT64 translator on nat64 via eth0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Config input = Load(c.name);
    auto artifact = Render(input);
    ASSERT_TRUE(artifact) << artifact.error().Text();
    // The last line break is asserted first and then cut off, because the golden comparison below
    // takes the text without it.
    ASSERT_TRUE(artifact->config.ends_with("\n"));
    testing::ExpectGolden(NAT64_TESTDATA, std::string(c.name) + ".conf",
                          artifact->config.substr(0, artifact->config.size() - 1));
    EXPECT_EQ(WithoutConfig(*artifact), c.json);
    EXPECT_EQ(Summary(*artifact), c.summary);
    // The configuration is loaded a second time to have an untouched value to compare with; a
    // render that normalised its argument in place would differ here.
    EXPECT_EQ(input, Load(c.name)) << "the input must not change";
  }
}

TEST(RenderNAT64, TranslatorAddressOnlyForNonGlobalIPv4WithTheWellKnownPrefix) {
  const std::pair<const char*, bool> cases[] = {
      {"192.0.2.1", true},    {"10.0.0.1", true},     {"172.16.0.1", true},  {"192.168.0.1", true},
      {"100.64.0.1", true},   {"127.0.0.2", true},    {"169.254.0.1", true}, {"198.18.0.1", true},
      {"198.51.100.1", true}, {"203.0.113.1", true},  {"0.1.2.3", true},     {"240.0.0.1", true},
      {"192.0.0.9", true},    {"192.88.99.1", false}, {"8.8.8.1", false},    {"203.0.114.1", false},
  };
  for (const auto& [address, want] : cases) {
    SCOPED_TRACE(address);
    config::Config config = Load("default");
    config.nat.nat64.ipv4_address = address;
    auto artifact = Render(config);
    ASSERT_TRUE(artifact) << artifact.error().Text();
    // The searched text spans three lines, so the ipv6-addr line must also stand directly between
    // ipv4-addr and prefix, not just somewhere in the file.
    EXPECT_EQ(artifact->config.find("ipv4-addr " + std::string(address) +
                                    "\nipv6-addr fd64:7661:6e74::1\nprefix ") != std::string::npos,
              want)
        << artifact->config;
  }
}

TEST(RenderNAT64, Refusals) {
  const testing::RefusalCase cases[] = {
      {"IPv4 prefix", [](config::Config& c) { c.nat.nat64.prefix = "192.0.2.0/24"; },
       "NAT64 prefix must be a valid IPv6 CIDR prefix"},
      {"bare prefix", [](config::Config& c) { c.nat.nat64.prefix = "64:ff9b::"; },
       "NAT64 prefix must be a valid IPv6 CIDR prefix"},
      {"address with length", [](config::Config& c) { c.nat.nat64.ipv4_address = "192.0.2.1/24"; },
       "NAT64 IPv4 address must be a valid IPv4 address"},
      {"IPv6 address", [](config::Config& c) { c.nat.nat64.ipv4_address = "2001:db8::1"; },
       "NAT64 IPv4 address must be a valid IPv4 address"},
      {"IPv6 pool", [](config::Config& c) { c.nat.nat64.ipv4_pool = "2001:db8::/120"; },
       "NAT64 IPv4 pool must be a valid IPv4 CIDR prefix"},
      {"LAN network", [](config::Config& c) { c.nat.nat64.interface = "lan"; },
       R"(NAT64 interface "lan" must reference a configured WAN network)"},
      {"WAN without interface name", [](config::Config& c) { c.networks[0].interface.name = ""; },
       R"(NAT64 interface "wan" must reference a configured WAN network)"},
      // The first failing check speaks.
      {"prefix before address",
       [](config::Config& c) {
         // Both fields are wrong, so only the order of the checks decides which message comes
         // back.
         c.nat.nat64.prefix = "bad";
         c.nat.nat64.ipv4_address = "bad";
       },
       "NAT64 prefix must be a valid IPv6 CIDR prefix"},
  };
  testing::ExpectRefusals(Load("default"), cases,
                          [](const config::Config& c) { return Render(c); });
}

TEST(RenderNAT64, DisabledNeverFails) {
  config::Config config = Load("default");
  config.nat.nat64.enabled = false;
  // With NAT64 enabled this prefix is refused, so a successful render shows that the switch is
  // looked at before the values.
  config.nat.nat64.prefix = "bad";
  auto artifact = Render(config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  EXPECT_EQ(json::Encode(*artifact),
            R"({"enabled":false,"config_path":"/run/vantel-router/nat64/tayga.conf",)"
            R"("pid_path":"/run/vantel-router/nat64/tayga.pid",)"
            R"("data_dir":"/run/vantel-router/nat64/state","tun_interface":"nat64"})");
  EXPECT_EQ(Summary(*artifact), "stop managed NAT64 translator");
}

TEST(RenderNAT64, RefusesLineBreaksInTheTunName) {
  // A line break in the name would end its line in the tayga text, and what follows, such as
  // "data-dir /etc", would be read as a setting of its own.
  const std::vector<std::string> breakers = testing::LineBreakValues("nat64", "data-dir /etc");
  for (const std::string& b : breakers) {
    SCOPED_TRACE(base::Quote(b));
    config::Config config = Load("default");
    config.nat.nat64.tun_interface = b;
    auto artifact = Render(config);
    ASSERT_FALSE(artifact) << artifact->config;
    EXPECT_EQ(artifact.error().Text(),
              testing::WithQuoted("NAT64 tun_interface %s contains unsafe characters", b));
  }
}

}  // namespace
}  // namespace corvane::nat64
