/*
 * Checks Render from a loaded router configuration to the finished artifact or the exact error
 * text. Unedited configurations are compared with golden files; the other tests start from one
 * known configuration and change it through a function kept in a table row. The loops here load
 * the configuration anew on each pass, so one row's edit cannot leak into the next.
 */
#include "dhcpdns/unbound/render.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "config/codec.h"
#include "config/config.h"
#include "testing/config_testdata.h"
#include "testing/golden.h"

namespace corvane::unbound {
namespace {

config::Config Load(const std::string& name) { return testing::LoadConfig(UNBOUND_TESTDATA, name); }

TEST(RenderUnbound, GoldenTexts) {
  struct Case {
    const char* name;
    bool dns64;
    const char* prefix;
  };
  const Case cases[] = {
      {"dot_preset", false, ""},
      {"dot_custom", false, ""},
      {"dns64_no_forward", true, "64:ff9b::/96"},
      {"dns64_plain", true, "2001:db8:64::/96"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Config input = Load(c.name);
    auto artifact = Render(input);
    ASSERT_TRUE(artifact) << artifact.error().Text();
    // The golden comparison below leaves out the final line feed, so it is checked here. Stopping
    // at this point also keeps size() - 1 from wrapping around on an empty text.
    ASSERT_TRUE(artifact->config.ends_with("\n"));
    testing::ExpectGolden(UNBOUND_TESTDATA, std::string(c.name) + ".conf",
                          artifact->config.substr(0, artifact->config.size() - 1));
    // The fields are given by position and must follow the declaration order of UnboundArtifact.
    // The config text is taken from the result itself because the golden file has already checked
    // it; the paths and port are spelled out, so a changed constant in render.h fails here.
    UnboundArtifact want{true,
                         artifact->config,
                         "/run/vantel-router-unbound/vantel-unbound.conf",
                         "/run/vantel-router/unbound/vantel-unbound.pid",
                         "127.0.0.1",
                         5335,
                         true,
                         "/var/lib/unbound/root.key",
                         c.dns64,
                         c.prefix};
    EXPECT_EQ(*artifact, want);
    EXPECT_EQ(input, Load(c.name)) << "the input must not change";
  }
}

// The base configuration uses plain DNS and runs the resolver only for DNS64. Each edit takes
// DNS64 away, so Render must give a disabled artifact without an error, with the paths, listener
// and trust anchor still filled in.
TEST(RenderUnbound, DisabledWithoutTLSOrDNS64) {
  struct Case {
    const char* name;
    void (*edit)(config::Config&);
  };
  const Case cases[] = {
      // Unusable upstream settings are not looked at.
      {"plain without NAT64",
       [](config::Config& c) {
         c.nat.nat64.enabled = false;
         c.dns.privacy.provider = "nonsense";
       }},
      {"NAT64 with dns64 false", [](config::Config& c) { c.nat.nat64.dns64 = false; }},
      {"unknown transport without NAT64",
       [](config::Config& c) {
         c.nat.nat64.enabled = false;
         c.dns.privacy.transport = "doh";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config = Load("dns64_plain");
    c.edit(config);
    auto artifact = Render(config);
    ASSERT_TRUE(artifact) << artifact.error().Text();
    EXPECT_EQ(*artifact,
              (UnboundArtifact{false, "", "/run/vantel-router-unbound/vantel-unbound.conf",
                               "/run/vantel-router/unbound/vantel-unbound.pid", "127.0.0.1", 5335,
                               false, "/var/lib/unbound/root.key", false, ""}));
  }
}

TEST(RenderUnbound, ForwardZoneRefusals) {
  const testing::RefusalCase cases[] = {
      {"custom without upstreams", [](config::Config& c) { c.dns.upstream_servers.clear(); },
       "DNS-over-TLS requires at least one upstream"},
      {"isp over TLS", [](config::Config& c) { c.dns.privacy.provider = "isp"; },
       "ISP DNS does not support encrypted transport"},
      {"upstream without server name",
       [](config::Config& c) { c.dns.upstream_servers = {"192.0.2.53"}; },
       R"(DNS-over-TLS upstream "192.0.2.53" must include a TLS server name after #)"},
      {"unknown transport with DNS64",
       [](config::Config& c) {
         // DNS64 makes the resolver run here. With an unknown transport and no NAT64, Render
         // returns a disabled artifact, as the test above shows, and would not get as far as
         // refusing the transport.
         c.nat.nat64.enabled = true;
         c.dns.privacy.transport = "doh";
       },
       R"(unsupported DNS transport "doh")"},
  };
  testing::ExpectRefusals(Load("dot_custom"), cases,
                          [](const config::Config& c) { return Render(c); });
}

// These values are written into a text where each line is an option or a clause header, so a line
// break inside one could start a line of its own. Every breaker is tried in every field.
TEST(RenderUnbound, RefusesLineBreaksInWrittenValues) {
  struct Case {
    const char* field;
    void (*set)(config::Config&, const std::string&);
    std::string want;  // %s is the quoted value
  };
  const Case cases[] = {
      {"plain server",
       [](config::Config& c, const std::string& v) {
         c.dns.privacy = {"custom", "plain", false};
         // The bad server comes second, so a check that looked at the first entry alone would fail
         // this row.
         c.dns.upstream_servers = {"192.0.2.1", v};
         c.nat.nat64.enabled = true;  // plain DNS needs DNS64 to run the resolver
       },
       "DNS upstream server %s contains unsafe characters"},
      {"TLS server name",
       [](config::Config& c, const std::string& v) { c.dns.upstream_servers = {"192.0.2.1#" + v}; },
       "DNS-over-TLS upstream 192.0.2.1 TLS server name %s contains unsafe characters"},
      {"DNS64 prefix",
       [](config::Config& c, const std::string& v) {
         c.nat.nat64.enabled = true;
         c.nat.nat64.prefix = v;
       },
       "NAT64 prefix %s contains unsafe characters"},
  };
  const std::vector<std::string> breakers = testing::LineBreakValues("x.test", "server:");
  for (const Case& c : cases) {
    for (const std::string& b : breakers) {
      SCOPED_TRACE(std::string(c.field) + " " + base::Quote(b));
      config::Config config = Load("dot_custom");
      c.set(config, b);
      auto artifact = Render(config);
      // The error may be read only when there is no value, hence ASSERT. The streamed config is
      // evaluated only on failure, when a value does exist.
      ASSERT_FALSE(artifact) << artifact->config;
      EXPECT_EQ(artifact.error().Text(), testing::WithQuoted(c.want, b));
    }
  }
}

}  // namespace
}  // namespace corvane::unbound
