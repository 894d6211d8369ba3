/*
 * Checks the configuration renderer on saved router configurations: whole texts against golden
 * files, and single lines, rule file lists and interface lists against values written out in the
 * tests. A test loads a fixture, often changes a few of its fields, calls Render and looks at the
 * artifact or at the exact error text. The tables rely on a fresh fixture for each case, so that
 * one change cannot leak into the next. Tests of refusals start from a configuration that renders,
 * which makes the changed field the reason for the error.
 */
#include "ids/suricata/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/codec.h"
#include "config/codec.h"
#include "config/config.h"
#include "testing/config_testdata.h"
#include "testing/golden.h"

namespace corvane::suricata {
namespace {

using corvane::testing::ExpectGolden;

// Returns a configuration of its own, so a test may edit the result without touching what another
// case loads.
config::Config Load(const std::string& name) {
  return testing::LoadConfig(SURICATA_TESTDATA, name);
}

// The line of `text` that starts with `prefix`, or "" when there is none.
std::string LineStarting(const std::string& text, std::string_view prefix) {
  // A text that ends in a line break leaves `start` at its size, which ends the loop without
  // looking at an empty last line.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // For a last line without a line break `end` is npos; the count is then far too large and
    // substr cuts it to the rest of the text.
    std::string line = text.substr(start, end - start);
    // The prefix must include the indentation, as the match starts at the line's first character.
    if (line.starts_with(prefix)) return line;
    // Must come before the step below: npos + 1 wraps to 0 and the search would start over without
    // end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// Takes one line break off the text before the comparison. The ASSERT leaves only this helper, so
// the calling test goes on to its next file; it also keeps an empty text away from `size() - 1`,
// which would wrap.
void ExpectGoldenFile(const std::string& name, const std::string& text) {
  ASSERT_TRUE(text.ends_with("\n")) << name;
  ExpectGolden(SURICATA_TESTDATA, name, text.substr(0, text.size() - 1));
}

// Each case covers the three texts of one fixture, plus the values that decide what is captured
// and which addresses count as home.
TEST(RenderSuricata, GoldenTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> interfaces;
    const char* home_net;
    const char* external_net;
  };
  const Case cases[] = {
      // Both LANs, sorted, with their masked prefixes; sources merged without duplicates.
      {"lan_two",
       {"br0", "eth2"},
       R"(    HOME_NET: "[192.168.10.0/24,192.168.20.0/24]")",
       R"(    EXTERNAL_NET: "!$HOME_NET")"},
      // Capture on the WAN; HOME_NET is everything else and the enabled tunnel's prefixes.
      {"wan_et_open",
       {"eth0"},
       R"(    HOME_NET: "[10.8.0.0/24,192.168.1.0/24,fd00:1::/64,fd00:8::/64]")",
       R"(    EXTERNAL_NET: "!$HOME_NET")"},
      // A disabled tunnel is captured on, but its addresses stay out.
      {"any_home", {"wg-guest"}, R"(    HOME_NET: "any")", R"(    EXTERNAL_NET: "any")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Config input = Load(c.name);
    auto artifact = Render(input);
    ASSERT_TRUE(artifact) << artifact.error().Text();
    ASSERT_TRUE(artifact->enabled);
    ExpectGoldenFile(std::string(c.name) + ".yaml", artifact->config);
    ExpectGoldenFile(std::string(c.name) + ".rules", artifact->custom_rules);
    ExpectGoldenFile(std::string(c.name) + ".threshold", artifact->suppression_config);
    EXPECT_EQ(artifact->interfaces, c.interfaces);
    // Compared with the table as well as with the golden file, so that a golden file updated
    // together with the renderer cannot hide a changed address set.
    EXPECT_EQ(LineStarting(artifact->config, "    HOME_NET:"), c.home_net);
    EXPECT_EQ(LineStarting(artifact->config, "    EXTERNAL_NET:"), c.external_net);
    EXPECT_EQ(artifact->engine, "suricata");
    EXPECT_EQ(artifact->custom_rules_path,
              "/var/lib/vantel-router/suricata/rules/vantel-custom.rules");
    // Loads the fixture a second time and compares, which shows that the normalising inside Render
    // worked on a copy.
    EXPECT_EQ(input, Load(c.name)) << "the input must not change";
  }
}

// The list of rule files appears both in the artifact and in the YAML; the two are checked apart
// because each is read on its own.
TEST(RenderSuricata, RuleFilesAndClusterIDs) {
  auto artifact = Render(Load("lan_two"));
  ASSERT_TRUE(artifact) << artifact.error().Text();
  EXPECT_EQ(artifact->rule_files,
            (std::vector<std::string>{"feed.rules", "local-a.rules", "local-b.rules",
                                      "vantel-custom.rules"}));
  // The empty line at the end of the searched text matters: it shows that the list stops after the
  // fourth file.
  EXPECT_NE(artifact->config.find("rule-files:\n  - feed.rules\n  - local-a.rules\n"
                                  "  - local-b.rules\n  - vantel-custom.rules\n\n"),
            std::string::npos);
  // Cluster ids count up from kFirstClusterID in the order of the sorted interfaces: br0 gets 90,
  // eth2 gets 91.
  EXPECT_NE(artifact->config.find("  - interface: br0\n    cluster-id: 90\n"
                                  "    cluster-type: cluster_flow\n    defrag: yes\n"
                                  "  - interface: eth2\n    cluster-id: 91\n"),
            std::string::npos);

  // A source naming the custom rules file does not list it twice.
  config::Config clash = Load("lan_two");
  // The renamed category is the one that gave local-b.rules, the name that is gone below. The list
  // shrinks from four names to three, where a repeated custom file would have kept it at four.
  clash.security.intrusion.rule_sources[0].categories[0].filename = "vantel-custom.rules";
  auto once = Render(clash);
  ASSERT_TRUE(once) << once.error().Text();
  EXPECT_EQ(once->rule_files,
            (std::vector<std::string>{"feed.rules", "local-a.rules", "vantel-custom.rules"}));

  // With no file from a rule source, custom rules alone are enough for a valid configuration.
  auto only_custom = Render(Load("any_home"));
  ASSERT_TRUE(only_custom) << only_custom.error().Text();
  EXPECT_EQ(only_custom->rule_files, std::vector<std::string>{"vantel-custom.rules"});
}

// A monitored word may be a role, a network's id or an interface name. HOME_NET follows from what
// was picked: `br0` gives that network's prefix alone, while `wan` gives the prefixes of the other
// networks and the tunnel.
TEST(RenderSuricata, MonitoredNames) {
  struct Case {
    const char* name;
    std::vector<std::string> monitored;
    std::vector<std::string> interfaces;
    const char* home_net;
  };
  const Case cases[] = {
      {"WAN network id acts as wan",
       {"wan"},
       {"eth0"},
       "[10.8.0.0/24,192.168.10.0/24,192.168.20.0/24,192.168.30.0/24]"},
      {"network by interface name", {"br0"}, {"br0"}, "[192.168.10.0/24]"},
      {"opt role", {"opt"}, {"eth3"}, "[192.168.30.0/24]"},
      {"WireGuard by name", {"wg0"}, {"wg0"}, "[10.8.0.0/24]"},
      {"both words merge",
       {"lan", "eth2", "iot"},
       {"br0", "eth2", "eth3"},
       "[192.168.10.0/24,192.168.20.0/24,192.168.30.0/24]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config = Load("lan_two");
    // Replaces the fixture's list instead of adding to it, so the expected interfaces come from
    // the case's words alone.
    config.security.intrusion.interfaces = c.monitored;
    auto artifact = Render(config);
    ASSERT_TRUE(artifact) << artifact.error().Text();
    EXPECT_EQ(artifact->interfaces, c.interfaces);
    EXPECT_EQ(LineStarting(artifact->config, "    HOME_NET:"),
              std::string("    HOME_NET: \"") + c.home_net + "\"");
  }
}

TEST(RenderSuricata, Refusals) {
  const testing::RefusalCase cases[] = {
      {"engine", [](config::Config& c) { c.security.intrusion.engine = "snort"; },
       R"(unsupported intrusion engine "snort")"},
      // "vpn" is no role word for capture, although HOME_NET would take the tunnels.
      {"no interface", [](config::Config& c) { c.security.intrusion.interfaces = {"vpn"}; },
       "intrusion detection is enabled but no monitor interfaces could be resolved"},
      {"unsupported kind",
       [](config::Config& c) { c.security.intrusion.rule_sources[1].kind = "tarball"; },
       R"(unsupported rule source kind "tarball")"},
      {"unsafe category file",
       [](config::Config& c) {
         // Written as it stands, the line break would add a second item to the YAML's list of rule
         // files. The expected error shows the break escaped, so the message stays on one line.
         c.security.intrusion.rule_sources[0].categories[0].filename = "x.rules\n  - /etc/shadow";
       },
       R"(unsafe rule filename "x.rules\n  - /etc/shadow")"},
      {"two files for one rules source",
       [](config::Config& c) {
         c.security.intrusion.rule_sources[1].categories = {{"a", "", "", true, false, "a.rules"},
                                                            {"b", "", "", true, false, "b.rules"}};
       },
       R"(suricata-rules source "feed" must enable at most one output rule file)"},
      {"nothing to load",
       [](config::Config& c) {
         // Both loops are needed, since either a rule file or a custom rule is enough to load. The
         // custom rules stay in the list, and a rule of one space counts as no rule.
         for (auto& s : c.security.intrusion.rule_sources) s.enabled = false;
         // not = " ": GCC 12 -O3 false -Wrestrict in std::string
         for (auto& r : c.security.intrusion.custom_rules) r.rule.assign(1, ' ');
       },
       "intrusion detection is enabled but no enabled rule files or custom rules are configured"},
  };
  testing::ExpectRefusals(Load("lan_two"), cases,
                          [](const config::Config& c) { return Render(c); });
}

// The engine name here is one that Refusals shows to be an error when detection is on, so the
// switch has to be looked at before the engine.
TEST(RenderSuricata, DisabledNeverFails) {
  config::Config config;
  config.security.intrusion.enabled = false;
  config.security.intrusion.engine = "snort";
  auto artifact = Render(config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  // Comparing the whole encoding also shows what is absent: no interfaces, rule files or texts,
  // and the engine is given as suricata, not the configured name.
  EXPECT_EQ(json::Encode(*artifact),
            R"({"engine":"suricata","enabled":false,)"
            R"("config_path":"/run/vantel-router/suricata/suricata.yaml",)"
            R"("pid_path":"/run/vantel-router/suricata/suricata.pid",)"
            R"("event_log_path":"/var/log/vantel-router/suricata/eve-%Y%m%d%H.json",)"
            R"("rule_dir":"/var/lib/vantel-router/suricata/rules",)"
            R"("custom_rules_path":"/var/lib/vantel-router/suricata/rules/vantel-custom.rules",)"
            R"("suppression_path":"/run/vantel-router/suricata/threshold.config"})");
}

TEST(RenderSuricata, RefusesLineBreaksInWrittenValues) {
  struct Case {
    const char* field;
    void (*set)(config::Config&, const std::string&);
    const char* want;  // %s is the quoted value
  };
  const Case cases[] = {
      {"interface name",
       [](config::Config& c, const std::string& v) { c.networks[2].interface.name = v; },
       "network lan2 interface name %s contains unsafe characters"},
      {"WireGuard name",
       [](config::Config& c, const std::string& v) {
         // The tunnel is monitored by its id because its name is replaced on the next line and
         // could no longer be matched.
         c.security.intrusion.interfaces = {"wg-home"};
         c.vpn.wireguard.interfaces[0].name = v;
       },
       "WireGuard interface wg-home name %s contains unsafe characters"},
      {"custom rule",
       [](config::Config& c, const std::string& v) {
         // Index 3 is the rule with id r4, which is the id the message must name.
         c.security.intrusion.custom_rules[3].rule = v;
       },
       "custom rule r4 rule %s contains unsafe characters"},
      {"suppression track",
       [](config::Config& c, const std::string& v) {
         c.security.intrusion.suppressions[0].track = v;
       },
       "suppression s1 track %s contains unsafe characters"},
      {"suppression ip",
       [](config::Config& c, const std::string& v) { c.security.intrusion.suppressions[0].ip = v; },
       "suppression s1 ip %s contains unsafe characters"},
  };
  const std::vector<std::string> breakers =
      testing::LineBreakValues("x", "suppress gen_id 1, sig_id 1");
  for (const Case& c : cases) {
    // Pairs each field with each breaking value on a new fixture, so a single field that lets one
    // kind of line break through is reported by name.
    for (const std::string& b : breakers) {
      SCOPED_TRACE(std::string(c.field) + " " + base::Quote(b));
      config::Config config = Load("lan_two");
      c.set(config, b);
      auto artifact = Render(config);
      ASSERT_FALSE(artifact) << artifact->config;
      EXPECT_EQ(artifact.error().Text(), testing::WithQuoted(c.want, b));
    }
  }
  // Comments and descriptions turn line breaks into spaces; a NUL is still refused.
  config::Config config = Load("lan_two");
  // The length is given because a string built from the bare literal would end at the NUL and hold
  // only "a".
  config.security.intrusion.suppressions[0].comment = std::string("a\0b", 3);
  auto artifact = Render(config);
  ASSERT_FALSE(artifact);
  EXPECT_EQ(artifact.error().Text(),
            R"(suppression s1 comment "a\x00b" contains unsafe characters)");
  // Loaded again to drop the bad comment, which leaves the description as the only cause of an
  // error.
  config = Load("lan_two");
  config.security.intrusion.custom_rules[0].description = std::string("a\0b", 3);
  artifact = Render(config);
  ASSERT_FALSE(artifact);
  EXPECT_EQ(artifact.error().Text(),
            R"(custom rule r1 description "a\x00b" contains unsafe characters)");
}

}  // namespace
}  // namespace corvane::suricata
