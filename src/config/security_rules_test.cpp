/*
 * Checks how the security section of a config is defaulted, cleaned up and migrated: auth policy,
 * refresh intervals, intrusion rules and IP reputation feeds. Most cases decode a JSON fragment,
 * run it through Normalize and compare the resulting structs; the auth, interval, interface and
 * category pruning functions are also called directly. Several tests take their expected value
 * from DefaultIntrusionConfig, so the test that pins that default by hand is the anchor for the
 * others. The tests share no mutable state and need no order.
 */
#include "config/security_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "config/codec.h"
#include "config/config.h"
#include "config/normalize.h"
#include "testing/config_testdata.h"

namespace corvane::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using Strings = std::vector<std::string>;

// Both the shipped et-open source and the migration of older addresses must end at this exact
// address, so the two expectations move together when it changes.
constexpr std::string_view kETOpenURL =
    "https://rules.emergingthreats.net/open/suricata-8.0.5/emerging.rules.tar.gz";

using corvane::testing::DecodedConfig;

// Wraps the fragment as the intrusion member of a security object, so a case passes through
// decoding and the complete Normalize. The fragment has to be a whole JSON value: `{}` becomes
// {"security":{"intrusion":{}}}.
IntrusionConfig NormalizeIntrusion(std::string_view intrusion_json) {
  return Normalize(DecodedConfig(std::string(R"({"security":{"intrusion":)") +
                          std::string(intrusion_json) + "}}"))
      .security.intrusion;
}

// Keeps list order and duplicates, so comparing the result checks where entries sit as well as
// which ones exist.
Strings Ids(const auto& list) {
  Strings ids;
  for (const auto& entry : list) ids.push_back(entry.id);
  return ids;
}

// The result points into the given config, or is null when no source has exactly this id. Callers
// keep the config in a named local, because a pointer into a temporary would dangle.
const IntrusionRuleSource* FindSource(const IntrusionConfig& intrusion, std::string_view id) {
  auto it = std::ranges::find(intrusion.rule_sources, id, &IntrusionRuleSource::id);
  return it == intrusion.rule_sources.end() ? nullptr : &*it;
}

// An empty policy gets the defaults. A filled one keeps its own values, trimmed and with mode-like
// words in lower case, except that reject_common_passwords and require_https come out true even
// when set to false.
TEST(NormalizeAuthSecurity, FillsDefaultsAndAlwaysRequiresHardening) {
  AuthSecurityConfig want;
  want.password = {.min_runes = 15, .max_runes = 256, .reject_common_passwords = true};
  want.session = {.ttl = "12h", .cookie_same_site = "strict", .max_sessions = 128};
  want.login = {.lockout_threshold = 5, .lockout_duration = "5m"};
  want.mfa.mode = "disabled";
  want.api_tokens.mode = "disabled";
  want.certificates = {
      .require_https = true, .lifecycle = "unmanaged", .rotation_reminder = "720h"};
  EXPECT_EQ(NormalizeAuthSecurity({}), want);

  AuthSecurityConfig set;
  // A negative maximum does not count as unset: -1 stays -1 and is not replaced by the default of
  // 256.
  set.password = {.min_runes = 8, .max_runes = -1, .reject_common_passwords = false};
  set.session = {.ttl = " 1h ", .cookie_same_site = " LAX ", .max_sessions = 4};
  set.mfa = {.mode = " Required ", .providers = {" TOTP "}};
  set.api_tokens = {
      .mode = "Scoped", .max_ttl = " 720h ", .scope_model = " RBAC ", .allowed_roles = {"Viewer "}};
  set.certificates = {.require_https = false, .lifecycle = "Managed", .rotation_reminder = " 24h "};
  AuthSecurityConfig got = NormalizeAuthSecurity(set);
  EXPECT_EQ(got.password, (AuthPasswordPolicyConfig{8, -1, true}));  // left for validation
  EXPECT_EQ(got.session, (AuthSessionPolicyConfig{"1h", "lax", 4}));
  EXPECT_EQ(got.mfa, (AuthMFAPolicyConfig{"required", {"totp"}}));
  EXPECT_EQ(got.api_tokens, (AuthAPITokenPolicyConfig{"scoped", "720h", "rbac", {"viewer"}}));
  EXPECT_EQ(got.certificates, (AuthCertificatePolicyConfig{true, "managed", "24h"}));
  // Goes through the top-level function as well, so that Normalize cannot stop calling the auth
  // step unnoticed.
  EXPECT_EQ(Normalize(Config{}).security.auth, want);
}

// The three functions differ in fallback and lower bound: a blank feed interval means 12h with a
// minimum of 15m, a blank section interval means 24h with a minimum of 1h, and a blank source
// interval takes the section's value.
TEST(SecurityRefreshInterval, DefaultsBoundsAndMessages) {
  struct Case {
    const char* name;
    // Filled while the table is built, so the calls have already run when the loop starts
    // comparing.
    std::expected<std::chrono::nanoseconds, base::Error> got;
    std::chrono::nanoseconds want;
    // Null means the call must succeed. Otherwise the full error text has to match and want is
    // ignored.
    const char* error;
  };
  // An inherited interval is held to the section's bounds: 30m from the section fails for a source
  // with a blank value, yet 30m set on the source itself passes because its own minimum is 5m. The
  // limits are inclusive, as 15m and 168h pass for feeds. Feed parse errors come through bare,
  // while section and source errors add a hint with example durations.
  const Case cases[] = {
      {"reputation empty", IPReputationFeedRefreshInterval(" "), hours(12), nullptr},
      {"reputation minimum", IPReputationFeedRefreshInterval("15m"), minutes(15), nullptr},
      {"reputation maximum", IPReputationFeedRefreshInterval("168h"), hours(168), nullptr},
      {"reputation below", IPReputationFeedRefreshInterval("10m"), {}, "must be at least 15m0s"},
      {"reputation parser error alone",
       IPReputationFeedRefreshInterval("12"),
       {},
       R"(time: missing unit in duration "12")"},
      {"section empty", IntrusionRuleRefreshInterval(""), hours(24), nullptr},
      {"section below", IntrusionRuleRefreshInterval("30m"), {}, "must be at least 1h0m0s"},
      {"section above", IntrusionRuleRefreshInterval("169h"), {}, "must be no more than 168h0m0s"},
      {"section unreadable",
       IntrusionRuleRefreshInterval("daily"),
       {},
       R"(must be a duration such as 24h: time: invalid duration "daily")"},
      {"source follows section", IntrusionRuleSourceRefreshInterval(" 2h ", " "), hours(2),
       nullptr},
      {"source takes section bounds",
       IntrusionRuleSourceRefreshInterval("30m", ""),
       {},
       "must be at least 1h0m0s"},
      {"source own value", IntrusionRuleSourceRefreshInterval("30m", "30m"), minutes(30), nullptr},
      {"source below",
       IntrusionRuleSourceRefreshInterval("", "4m59s"),
       {},
       "must be at least 5m0s"},
      {"source above",
       IntrusionRuleSourceRefreshInterval("", "169h"),
       {},
       "must be no more than 168h0m0s"},
      {"source unreadable",
       IntrusionRuleSourceRefreshInterval("", "1x"),
       {},
       R"(must be a duration such as 10m or 24h: time: unknown unit "x" in duration "1x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error == nullptr) {
      // A failed ASSERT leaves the test before the dereference below, which would be undefined on
      // an error result. The streamed error text is evaluated only on failure, so error() is not
      // called on a good result.
      ASSERT_TRUE(c.got.has_value()) << c.got.error().Text();
      EXPECT_EQ(*c.got, c.want);
    } else {
      ASSERT_FALSE(c.got.has_value());
      EXPECT_EQ(c.got.error().Text(), c.error);
    }
  }
}

// Pins the shipped values, then checks that a caller's edit does not leak into the next call and
// that Normalize leaves the default as it is.
TEST(DefaultIntrusionConfig, ShipsThreeSourcesAndFreshCopies) {
  IntrusionConfig got = DefaultIntrusionConfig();
  EXPECT_FALSE(got.enabled);
  EXPECT_EQ(got.engine, "suricata");
  EXPECT_EQ(got.mode, "alert");
  EXPECT_TRUE(got.auto_refresh);
  EXPECT_EQ(got.refresh_interval, "24h");
  EXPECT_EQ(got.interfaces, Strings{"lan"});
  EXPECT_EQ(got.response_policy, (IntrusionResponsePolicy{"block", 2}));
  ASSERT_EQ(Ids(got.rule_sources), (Strings{"et-open", "sslbl-ja3", "sslbl-tls-cert"}));
  const auto& et = got.rule_sources[0];
  EXPECT_TRUE(et.enabled);
  EXPECT_EQ(et.url, kETOpenURL);
  EXPECT_EQ(et.kind, "suricata-tar-gz");
  ASSERT_EQ(et.categories.size(), 25U);
  // A new category changes the size checked above; one that starts enabled changes this count too.
  EXPECT_EQ(std::ranges::count_if(et.categories, &IntrusionRuleCategory::enabled), 14);
  EXPECT_EQ(et.categories[0].filename, "emerging-attack_response.rules");
  // Filenames do not follow from ids by one rule: attack_response has the emerging- prefix, tor
  // does not.
  EXPECT_EQ(std::ranges::find(et.categories, "tor", &IntrusionRuleCategory::id)->filename,
            "tor.rules");
  // Indexes 1 and 2 are the two sslbl sources, which the id comparison above has already fixed in
  // number and order.
  for (size_t i = 1; i < 3; ++i) {
    const auto& sslbl = got.rule_sources[i];
    EXPECT_FALSE(sslbl.enabled);
    EXPECT_EQ(sslbl.kind, "suricata-rules");
    ASSERT_EQ(sslbl.categories.size(), 1U);
    EXPECT_TRUE(sslbl.categories[0].enabled);
  }
  EXPECT_EQ(DefaultETOpenRuleCategories(), et.categories);

  got.rule_sources[0].categories[0].name = "changed";
  EXPECT_EQ(DefaultIntrusionConfig().rule_sources[0].categories[0].name, "Attack Response");
  // The default is already canonical.
  Config config;
  config.security.intrusion = DefaultIntrusionConfig();
  EXPECT_EQ(Normalize(config).security.intrusion, DefaultIntrusionConfig());
}

// The section is swapped for the default when enabled and response_policy are the only things
// given, and both values are then lost. One further setting, even a blank engine, keeps the
// section and fills its gaps instead.
TEST(NormalizeIntrusion, WholeSectionDefaultOnlyWhenNothingWasConfigured) {
  struct Case {
    const char* name;
    const char* json;
    bool replaced;
  };
  const Case cases[] = {
      {"absent", "{}", true},
      {"enabled alone", R"({"enabled":true})", true},
      {"response alone", R"({"response_policy":{"mode":"alert","minimum_severity":4}})", true},
      {"interfaces given", R"({"enabled":true,"interfaces":["eth1"]})", false},
      {"blank engine counts as set", R"({"engine":" "})", false},
      {"auto refresh alone", R"({"auto_refresh":true})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntrusionConfig got = NormalizeIntrusion(c.json);
    EXPECT_EQ(got == DefaultIntrusionConfig(), c.replaced);
    EXPECT_EQ(got.engine, "suricata");
    EXPECT_EQ(got.mode, "alert");
    // Ids cannot tell the two outcomes apart, because a kept section gets the missing built-ins
    // appended. The difference shows elsewhere: et-open is enabled in the default but disabled
    // when appended.
    EXPECT_EQ(Ids(got.rule_sources), (Strings{"et-open", "sslbl-ja3", "sslbl-tls-cert"}));
  }
  // Same flag, opposite outcome: with interfaces the section is kept and stays enabled, without
  // them the default's false replaces it.
  EXPECT_TRUE(NormalizeIntrusion(R"({"enabled":true,"interfaces":["eth1"]})").enabled);
  EXPECT_FALSE(NormalizeIntrusion(R"({"enabled":true})").enabled);
}

// The older modes notify and observe both turn into block, whereas quarantine is kept. A missing
// minimum_severity becomes 2, but given values stay, even -1: " Observe " with 3 ends as {"block",
// 3}.
TEST(NormalizeIntrusion, ResponsePolicyMigratesEarlierModes) {
  struct Case {
    const char* policy;
    IntrusionResponsePolicy want;
  };
  const Case cases[] = {
      {R"({"mode":"notify"})", {"block", 2}},
      {R"({"mode":" Observe ","minimum_severity":3})", {"block", 3}},
      {R"({"mode":"Block"})", {"block", 2}},
      {R"({"mode":" Quarantine ","minimum_severity":-1})", {"quarantine", -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    // The interfaces member is needed here. A response policy alone would make Normalize replace
    // the whole section with the default, and the mode under test would be lost.
    std::string json = std::string(R"({"interfaces":["lan"],"response_policy":)") + c.policy + "}";
    EXPECT_EQ(NormalizeIntrusion(json).response_policy, c.want);
  }
}

// Duplicates are found without regard to case and the first spelling wins, so " wan ", "eth1",
// "WAN", "opt" gives wan, eth1, opt. Blank names are dropped, and a list that ends up empty
// becomes lan.
TEST(NormalizeIntrusionInterfaces, TrimsDedupesCaseInsensitivelyAndDefaults) {
  struct Case {
    Strings input;
    Strings want;
  };
  const Case cases[] = {
      {{"LAN", "lan", " "}, {"LAN"}},
      {{}, {"lan"}},
      {{"  ", ""}, {"lan"}},
      {{" wan ", "eth1", "WAN", "opt"}, {"wan", "eth1", "opt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(NormalizeIntrusionInterfaces(c.input), c.want);
  }
}

// Configured sources keep their order and unmentioned built-ins follow, switched off. The id "
// sslbl-ja3 " is matched after trimming; otherwise that built-in would be appended a second time.
TEST(NormalizeIntrusion, AppendsMissingBuiltInsDisabledAfterOwnSources) {
  IntrusionConfig got = NormalizeIntrusion(R"({"rule_sources":[
      {"id":"local-1","enabled":true,"kind":"local","refresh_interval":"10m",
       "categories":[{"id":"scan","enabled":true}]},
      {"id":" sslbl-ja3 ","enabled":true,"refresh_interval":" 10m "}]})");
  ASSERT_EQ(Ids(got.rule_sources), (Strings{"local-1", "sslbl-ja3", "et-open", "sslbl-tls-cert"}));
  const IntrusionRuleSource& local = got.rule_sources[0];
  // The same 10m is cleared on the built-in sslbl-ja3 below, so the legacy rule must not reach
  // custom sources.
  EXPECT_EQ(local.refresh_interval, "10m");
  EXPECT_EQ(local.categories[0].name, "") << "a custom source's categories are not built-ins";
  EXPECT_EQ(local.categories.size(), 1U);

  const IntrusionRuleSource& ja3 = got.rule_sources[1];
  EXPECT_TRUE(ja3.enabled);
  EXPECT_EQ(ja3.refresh_interval, "") << "legacy interval follows the section";
  EXPECT_EQ(ja3.name, "SSLBL JA3 Fingerprints");
  EXPECT_EQ(ja3.kind, "suricata-tar-gz") << "empty kind takes the archive default";
  EXPECT_EQ(Ids(ja3.categories), Strings{"ja3_fingerprints"});

  // The appended copy carries the full built-in category list, but not the shipped enabled state,
  // which is true for et-open.
  const IntrusionRuleSource& et = got.rule_sources[2];
  EXPECT_FALSE(et.enabled);
  EXPECT_EQ(et.categories, DefaultETOpenRuleCategories());
  EXPECT_FALSE(got.rule_sources[3].enabled);

  // Shows that the legacy rule is about the value 10m: a built-in with 15m keeps it.
  IntrusionConfig kept =
      NormalizeIntrusion(R"({"rule_sources":[{"id":"sslbl-tls-cert","refresh_interval":"15m"}]})");
  EXPECT_EQ(FindSource(kept, "sslbl-tls-cert")->refresh_interval, "15m");
}

// An empty address and the two older official ones move to the current address, while a mirror is
// only trimmed.
TEST(NormalizeIntrusion, MigratesETOpenAddressAndCategories) {
  struct Case {
    const char* name;
    const char* url;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty", "", kETOpenURL},
      {"7.0.3", " https://rules.emergingthreats.net/open/suricata-7.0.3/emerging.rules.tar.gz ",
       kETOpenURL},
      {"6.0.12", "https://rules.emergingthreats.net/open/suricata-6.0.12/emerging.rules.tar.gz",
       kETOpenURL},
      {"mirror", " https://mirror.example/et.tar.gz ", "https://mirror.example/et.tar.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The address is pasted between quotes, so a case must not contain characters that JSON would
    // need escaped.
    std::string json = std::string(R"({"rule_sources":[{"id":"et-open","enabled":true,"url":")") +
                       c.url +
                       R"(","categories":[
        {"id":"policy","enabled":true,"filename":" emerging-policy.rules "},
        {"id":"malware","enabled":false},
        {"id":" scan ","enabled":true,"name":"","filename":"own-scan.rules"}]}]})";
    IntrusionConfig got = NormalizeIntrusion(json);
    const IntrusionRuleSource& et = *FindSource(got, "et-open");
    EXPECT_EQ(et.url, c.want);
    EXPECT_EQ(et.name, "ET Open");
    // Three categories go in: policy is removed as obsolete, malware and scan stay in front, and
    // the 23 built-ins not listed follow, which makes 2 + 23 = 25.
    ASSERT_EQ(et.categories.size(), 25U);
    EXPECT_EQ(et.categories[0].id, "malware");
    EXPECT_FALSE(et.categories[0].enabled) << "enabled is the operator's";
    // malware gave no filename and gets the built-in one; scan gave its own, which must win.
    EXPECT_EQ(et.categories[0].filename, "emerging-malware.rules");
    EXPECT_EQ(et.categories[1].name, "Scan");
    EXPECT_EQ(et.categories[1].filename, "own-scan.rules");
    EXPECT_EQ(et.categories[2].id, "attack_response") << "missing ones follow in built-in order";
    EXPECT_EQ(std::ranges::count(et.categories, "policy", &IntrusionRuleCategory::id), 0);
  }
}

// A policy entry without a filename is removed from et-open, while one with its own filename
// stays. The surviving id still has its spaces, so this function does not trim what it returns.
// For another source id the list comes back whole.
TEST(PruneObsoleteBuiltInIntrusionRuleCategories, OnlyETOpenPolicyFile) {
  std::vector<IntrusionRuleCategory> categories(3);
  categories[0].id = "policy";
  categories[1].id = " policy ";
  categories[1].filename = "my-policy.rules";
  categories[2].id = "scan";
  EXPECT_EQ(Ids(PruneObsoleteBuiltInIntrusionRuleCategories("et-open", categories)),
            (Strings{" policy ", "scan"}));
  EXPECT_EQ(PruneObsoleteBuiltInIntrusionRuleCategories("local", categories), categories);
}

// A deleted built-in keeps its entry, and that entry is what stops it from being appended again as
// missing.
TEST(NormalizeIntrusion, DeletedBuiltInStaysAndLosesItsStatus) {
  IntrusionConfig got = NormalizeIntrusion(R"({
    "rule_sources":[{"id":"mine","enabled":true},{"id":"et-open","enabled":false,"deleted":true},
                    {"id":"  ","enabled":false}],
    "rule_statuses":[{"source_id":"et-open","status":"ok"},{"source_id":" mine ","status":" ok ","rules":3},
                     {"source_id":"gone","status":"ok"},{"source_id":"","status":"ok"},
                     {"source_id":"sslbl-ja3","status":"error"}],
    "custom_rules":[{"id":" c ","enabled":true,"rule":" alert ip any any -> any any (sid:1;) "}],
    "suppressions":[{"id":" s ","enabled":true,"sid":5,"track":" BY_SRC ","ip":" 10.0.0.1 "}]})");
  // A source with a blank id is trimmed to an empty one and kept in place, not dropped.
  ASSERT_EQ(Ids(got.rule_sources), (Strings{"mine", "et-open", "", "sslbl-ja3", "sslbl-tls-cert"}));
  EXPECT_TRUE(got.rule_sources[1].deleted);
  // Two of five statuses survive. et-open is deleted, gone has no source, and the empty source_id
  // is dropped even though a source with an empty id exists.
  ASSERT_EQ(got.rule_statuses.size(), 2U);
  IntrusionRuleStatus mine;
  mine.source_id = "mine";
  mine.status = "ok";
  mine.rules = 3;
  EXPECT_EQ(got.rule_statuses[0], mine);
  // This fixes an order inside Normalize: built-ins are appended before statuses are pruned. The
  // other way round, this status would have no source yet and would be lost.
  EXPECT_EQ(got.rule_statuses[1].source_id, "sslbl-ja3") << "the appended built-in owns its status";
  EXPECT_EQ(got.custom_rules[0].rule, "alert ip any any -> any any (sid:1;)");
  EXPECT_EQ(got.suppressions[0].track, "by_src");
  EXPECT_EQ(got.suppressions[0].ip, "10.0.0.1");
}

// Feed ids and status ids are both trimmed before they are matched, so "renamed " belongs to "
// renamed ", while old has no feed left and goes.
TEST(NormalizeIPReputation, TrimsAndPrunesStatusesOfRenamedFeeds) {
  Config got = Normalize(DecodedConfig(R"({"security":{"ip_reputation":{"enabled":true,
    "blocked_sources":[" 10.0.0.0/8 ","  "],"refresh_interval":" 1h ",
    "feeds":[{"id":" renamed ","enabled":true,"url":" https://x.example/list "}],
    "managed_blocked_sources":[" 192.0.2.1 "],
    "feed_statuses":[{"feed_id":"old","status":"ok"},{"feed_id":"renamed ","status":"ok","entries":4}]}}})"));
  const IPReputationConfig& reputation = got.security.ip_reputation;
  // The blank entry stays as an empty string, unlike a blank interface name, which is removed.
  EXPECT_EQ(reputation.blocked_sources, (Strings{"10.0.0.0/8", ""}));
  EXPECT_EQ(reputation.refresh_interval, "1h");
  EXPECT_EQ(reputation.managed_blocked_sources, Strings{"192.0.2.1"});
  EXPECT_EQ(reputation.feeds[0].url, "https://x.example/list");
  ASSERT_EQ(reputation.feed_statuses.size(), 1U);
  IPReputationFeedStatus renamed;
  renamed.feed_id = "renamed";
  renamed.status = "ok";
  renamed.entries = 4;
  EXPECT_EQ(reputation.feed_statuses[0], renamed);
}

// The input is picked to set off many rewrites at once: padded ids, a repeated interface, a blank
// address, the policy category and the legacy 10m.
TEST(NormalizeSecurity, IdempotentAndLeavesInputUnchanged) {
  const Config input = DecodedConfig(R"({"security":{
    "ip_reputation":{"feeds":[{"id":" f ","enabled":true}],"feed_statuses":[{"feed_id":"f","status":"ok"}]},
    "intrusion":{"engine":" Suricata ","interfaces":["LAN","lan"],
      "rule_sources":[{"id":" et-open ","url":" ","categories":[{"id":"policy","enabled":true}]},
                      {"id":"sslbl-ja3","refresh_interval":"10m"}],
      "rule_statuses":[{"source_id":" et-open ","status":"ok"}]},
    "auth":{"mfa":{"mode":" Optional "}}}})");
  const Config before = input;
  const Config once = Normalize(input);
  EXPECT_EQ(input, before);
  // A step that reacts to its own output, such as appending a built-in twice, would make the
  // second pass differ from the first.
  EXPECT_EQ(EncodeCompact(Normalize(once)), EncodeCompact(once));
  EXPECT_EQ(Ids(once.security.intrusion.rule_sources),
            (Strings{"et-open", "sslbl-ja3", "sslbl-tls-cert"}));
  EXPECT_EQ(once.security.intrusion.rule_statuses.size(), 1U);
}

}  // namespace
}  // namespace corvane::config
