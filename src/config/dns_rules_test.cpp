/*
 * Checks the DNS rules mainly through tables of cases, each row traced by its name or input so
 * that a failure points at it. Some tests call the functions directly on small structs, while the
 * NormalizeDNS tests decode JSON and run the whole Normalize, which shows how absent fields and
 * the other DNS lists are treated. Error texts are compared in full, so a change of wording in the
 * rules or in the duration parser shows up here. The block-list test changes one config step by
 * step, so the order of its statements matters.
 */
#include "config/dns_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/codec.h"
#include "config/config.h"
#include "config/detail/rules.h"
#include "config/normalize.h"
#include "testing/config_testdata.h"

namespace corvane::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using Strings = std::vector<std::string>;

DNSBlocklistFeed Feed(std::string id) {
  DNSBlocklistFeed feed;
  feed.id = std::move(id);
  return feed;
}

// Fields not listed as parameters keep their defaults, which lets whole statuses be compared with
// == after normalisation.
DNSBlocklistFeedStatus FeedStatus(std::string feed_id, std::string status, std::string error = "",
                                  int64_t domains = 0) {
  DNSBlocklistFeedStatus out;
  out.feed_id = std::move(feed_id);
  out.status = std::move(status);
  out.error = std::move(error);
  out.domains = domains;
  return out;
}

using corvane::testing::DecodedConfig;

TEST(NormalizeDNSListDomain, ViewOnlyWhenLowerCasingChangesNothing) {
  struct Case {
    std::string_view entry;
    std::string_view normal;
    // Whether NormalizedDNSListDomainView is expected to return a value; `normal` applies to the
    // copying function in every row.
    bool view;
  };
  // White space and dots are stripped in any mixture, as ". \t.ads.example" shows. The non-ASCII
  // literals are split after the escape because a hex escape takes in every hex digit that
  // follows, and the "d" of "ds" would be one. Blank entries still give a view, an empty one.
  const Case cases[] = {
      {"ads.example", "ads.example", true},
      {" .ads.example. ", "ads.example", true},
      {". \t.ads.example", "ads.example", true},
      {"Ads.Example", "ads.example", false},
      {"\xc3\x84"
       "ds.example",
       "\xc3\xa4"
       "ds.example",
       false},
      {"", "", true},
      {" . ", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(NormalizeDNSListDomain(c.entry), c.normal);
    const std::optional<std::string_view> view = NormalizedDNSListDomainView(c.entry);
    EXPECT_EQ(view.has_value(), c.view);
    // When a view exists it must equal the copied form, so callers may use either function.
    if (view.has_value()) {
      EXPECT_EQ(*view, c.normal);
    }
  }
}

TEST(NormalizeDNS, PrivacyDefaultsAndLeakProtection) {
  struct Case {
    const char* name;
    // Raw JSON rather than a struct, because the test is about what was stored and what was
    // absent.
    const char* privacy;
    DNSPrivacyConfig want;
  };
  // Leak protection defaults to true only for the untouched section. A provider of two blanks is
  // not the empty string, so that row counts as set: the provider still becomes "quad9", but
  // protection stays false. Setting the transport alone has the same effect.
  const Case cases[] = {
      {"absent", "{}", {"quad9", "dot", true}},
      {"transport alone", R"({"transport":"plain"})", {"quad9", "plain", false}},
      {"blank provider is set", R"({"provider":"  "})", {"quad9", "dot", false}},
      {"words lower-cased",
       R"({"provider":" Google ","transport":"DOT"})",
       {"google", "dot", false}},
      {"leak protection kept",
       R"({"provider":"custom","leak_protection":true})",
       {"custom", "dot", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fragment is wrapped into a whole config because Normalize, not the test, decides whether
    // the privacy section was unset.
    Config got = Normalize(DecodedConfig(std::string(R"({"dns":{"privacy":)") + c.privacy + "}}"));
    EXPECT_EQ(got.dns.privacy, c.want);
  }
}

TEST(NormalizeDNS, SectionTextsAndEnumerations) {
  // Nearly every text carries surrounding blanks, and several carry upper-case letters or outer
  // dots, so each field shows which of the three its rule removes.
  const Config input = DecodedConfig(R"({"dns":{
    "domain":" lan ","upstream_servers":[" 9.9.9.9 ","  "],
    "security":{"enabled":true,"sinkhole_address":" 0.0.0.0 ",
                "blocked_domains":[" ..Ads.Example.COM. "],"allowed_domains":["Ok.Example."]},
    "dynamic":{"providers":[{"id":" d1 ","provider":" DuckDNS ","hostname":" h ","token":" t ","interval":" 1h "}],
               "statuses":[{"provider_id":" d1 ","status":" ok "},{"provider_id":"gone","status":"error"}]},
    "mdns":{"interfaces":[" lan "]},
    "hosts":[{"id":" h1 ","hostname":" NAS ","address":" 10.0.0.2 "}],
    "device_policies":[{"id":" p ","device_id":" d ","network_id":" lan ","servers":[" 1.1.1.1 "]}],
    "records":[{"id":" r ","type":" AAAA ","name":" .Host.Example. ","values":[" ::1 "]}],
    "zones":[{"id":" z ","domain":" Corp.Example. ","mode":" Forward ","upstream_servers":[" 10.0.0.53 "]}]}})");
  // Kept for the comparison at the end, which shows that normalising leaves its argument
  // unchanged.
  const Config before = input;
  const Config got = Normalize(input);
  const DNSConfig& dns = got.dns;
  EXPECT_EQ(dns.domain, "lan");
  // The blank server is trimmed but keeps its place as an empty string. Dropping blanks is left to
  // readers such as TrimmedStrings.
  EXPECT_EQ(dns.upstream_servers, (Strings{"9.9.9.9", ""}));
  EXPECT_EQ(dns.security.sinkhole_address, "0.0.0.0");
  EXPECT_EQ(dns.security.blocked_domains, Strings{"ads.example.com"});
  EXPECT_EQ(dns.security.allowed_domains, Strings{"ok.example"});
  EXPECT_EQ(dns.dynamic.providers[0].provider, "duckdns");
  EXPECT_EQ(dns.dynamic.providers[0].interval, "1h");
  // The status of provider "gone" stays, whereas NormalizeDNSShield drops statuses whose feed is
  // missing.
  ASSERT_EQ(dns.dynamic.statuses.size(), 2U);  // not pruned
  EXPECT_EQ(dns.dynamic.statuses[0].status, "ok");
  EXPECT_EQ(dns.mdns.interfaces, Strings{"lan"});
  // Host names are trimmed but keep their case.
  EXPECT_EQ(dns.hosts[0].hostname, "NAS");
  // The input gives this policy no mode, so "router" is the default filled in.
  EXPECT_EQ(dns.device_policies[0].mode, "router");
  EXPECT_EQ(dns.device_policies[0].network_id, "lan");
  EXPECT_EQ(dns.records[0].type, "aaaa");
  // A record name loses blanks and outer dots but keeps its case, unlike the zone domain below,
  // which is lower-cased too.
  EXPECT_EQ(dns.records[0].name, "Host.Example");
  EXPECT_EQ(dns.zones[0].domain, "corp.example");
  EXPECT_EQ(dns.zones[0].mode, "forward");
  EXPECT_EQ(dns.zones[0].upstream_servers, Strings{"10.0.0.53"});

  EXPECT_EQ(input, before);
  // A second pass must change nothing. Comparing the encoded text covers every field that is
  // written out, not just those checked above.
  EXPECT_EQ(EncodeCompact(Normalize(got)), EncodeCompact(got));
}

TEST(NormalizeDNSShield, TurnsOnBuiltInListsOnlyForAShieldThatBlocksNothing) {
  struct Case {
    const char* name;
    DNSShieldConfig input;
    // One flag serves both switches, since the rule turns them on together or not at all.
    bool want_on;
  };
  // The base for the variants below: each adds one thing that gives the shield something to block,
  // which should stop the built-in lists from being switched on.
  DNSShieldConfig empty_enabled;
  empty_enabled.enabled = true;
  DNSShieldConfig disabled_feed = empty_enabled;
  disabled_feed.feeds = {Feed("f")};
  DNSShieldConfig managed = empty_enabled;
  managed.managed_blocked_domains = {"x.example"};
  DNSShieldConfig ads = empty_enabled;
  ads.block_ads = true;
  const Case cases[] = {
      {"enabled and empty", empty_enabled, true},
      {"disabled", DNSShieldConfig{}, false},
      {"disabled feed counts", disabled_feed, false},
      {"managed domains", managed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DNSShieldConfig got = NormalizeDNSShield(c.input);
    EXPECT_EQ(got.block_ads, c.want_on);
    EXPECT_EQ(got.block_telemetry, c.want_on);
  }
  // Checked outside the table because the two switches differ here: ads stay on as given, and
  // telemetry must not be added.
  DNSShieldConfig got = NormalizeDNSShield(ads);
  EXPECT_TRUE(got.block_ads);
  EXPECT_FALSE(got.block_telemetry);
}

// The managed list follows the rule of every domain list, and one already normal is kept
// as it is, its buffer still shared with the list it came from.
TEST(NormalizeDNSShield, ManagedDomainsAsEveryDomainList) {
  // Normal entries stand between ones that need trimming, dot removal or lower-casing, along with
  // blank ones, so both kinds are handled within one list.
  const Strings raw = {"a.example", " .Tracker.Example ", "b.example.", "\u00c9T\u00c9.example", "",
                       " . ",       "c.example"};
  Strings want = raw;
  // The expected list comes from the shared rule itself, so this checks that the shield agrees
  // with it and not what the rule yields.
  detail::DomainList(want);
  DNSShieldConfig shield;
  shield.managed_blocked_domains = raw;
  EXPECT_EQ(NormalizeDNSShield(shield).managed_blocked_domains, want);

  // Each entry is already in normal form, so there is no reason to write to the list, and the copy
  // made for the by-value parameter can go on sharing its buffer.
  shield.managed_blocked_domains = {"a.example", "b.example", "xn--tda.example"};
  EXPECT_TRUE(NormalizeDNSShield(shield).managed_blocked_domains.SharesWith(
      shield.managed_blocked_domains));
}

TEST(NormalizeDNSShield, KeepsOnlyStatusesOfExistingFeeds) {
  DNSShieldConfig shield;
  shield.refresh_interval = " 6h ";
  shield.managed_blocked_domains = {" .Tracker.Example "};
  // The middle feed has a blank id. It must not become the owner of the status with an empty
  // feed_id below.
  shield.feeds = {Feed(" a "), Feed("  "), Feed("b")};
  shield.feed_statuses = {FeedStatus("b", " ok "), FeedStatus("gone", "ok"),
                          FeedStatus(" a ", "", " boom ", 7), FeedStatus("", "ok")};
  DNSShieldConfig got = NormalizeDNSShield(shield);
  EXPECT_EQ(got.refresh_interval, "6h");
  EXPECT_EQ(got.managed_blocked_domains, Strings{"tracker.example"});
  EXPECT_EQ(got.feeds[0].id, "a");
  // Of four statuses, "b" and " a " survive in their original order; "gone" has no feed and the
  // empty id never matches.
  ASSERT_EQ(got.feed_statuses.size(), 2U);
  EXPECT_EQ(got.feed_statuses[0], FeedStatus("b", "ok"));
  // The count of 7 passes through untouched; only the texts are trimmed.
  EXPECT_EQ(got.feed_statuses[1], FeedStatus("a", "", "boom", 7));

  // `shield` still holds the raw values, as the function worked on a copy. Without feeds no status
  // has an owner, so all of them go.
  shield.feeds.clear();
  EXPECT_TRUE(NormalizeDNSShield(shield).feed_statuses.empty());
}

TEST(DNSRefreshInterval, DefaultsBoundsAndMessages) {
  struct Case {
    const char* name;
    bool shield;  // DNSShieldFeedRefreshInterval, else DynamicDNSRefreshInterval
    const char* text;
    // Compared only when `error` is null; failing rows leave it zero.
    std::chrono::nanoseconds want;
    const char* error;
  };
  // The limits themselves are accepted, and the rows just outside them are close: 14m59s is one
  // second under 15m, 24h1s one second over 24h. Unreadable text gets a prefix for the shield but
  // not for dynamic DNS, while range errors read alike for both.
  const Case cases[] = {
      {"shield empty", true, "  ", hours(12), nullptr},
      {"shield minimum", true, " 15m ", minutes(15), nullptr},
      {"shield maximum", true, "168h", hours(168), nullptr},
      {"shield below", true, "14m59s", {}, "must be at least 15m0s"},
      {"shield above", true, "169h", {}, "must be no more than 168h0m0s"},
      {"shield no unit",
       true,
       "12",
       {},
       R"(must be a duration such as 12h: time: missing unit in duration "12")"},
      {"dynamic empty", false, "", minutes(15), nullptr},
      {"dynamic maximum", false, "24h", hours(24), nullptr},
      {"dynamic above", false, "24h1s", {}, "must be no more than 24h0m0s"},
      {"dynamic below", false, "4m", {}, "must be at least 5m0s"},
      {"dynamic parser error alone", false, "soon", {}, R"(time: invalid duration "soon")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.shield ? DNSShieldFeedRefreshInterval(c.text) : DynamicDNSRefreshInterval(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(DNSUpstreams, FollowProviderAndTransport) {
  // Each row states the answer of all three upstream functions for one section, so a change that
  // makes two of them claim the same section is noticed.
  struct Case {
    const char* name;
    const char* provider;
    const char* transport;
    Strings servers;
    bool system;
    Strings plain;
    std::vector<DNSTLSUpstream> tls;
    // Null means DNSTLSUpstreams must succeed, possibly with an empty list.
    const char* tls_error;
  };
  const DNSTLSUpstream quad9a{"9.9.9.9", 853, "dns.quad9.net"};
  const DNSTLSUpstream quad9b{"149.112.112.112", 853, "dns.quad9.net"};
  // In the first-error row the second entry lacks a name and stops the parsing, so the valid first
  // entry is not returned and "x#b", which has no IP address, is never reported. The unknown
  // provider is an error over "dot" but just an empty list over "plain".
  const Case cases[] = {
      {"empty privacy", "", "", {}, false, {}, {quad9a, quad9b}, nullptr},
      {"google plain ignores servers",
       "google",
       "plain",
       {"10.0.0.1"},
       false,
       {"8.8.8.8", "8.8.4.4"},
       {},
       nullptr},
      {"cloudflare raw case",
       " Cloudflare ",
       " PLAIN ",
       {},
       false,
       {"1.1.1.1", "1.0.0.1"},
       {},
       nullptr},
      {"custom plain", "custom", "plain", {"  ", " 10.0.0.1 "}, false, {"10.0.0.1"}, {}, nullptr},
      {"isp plain without servers", "isp", "plain", {" "}, true, {}, {}, nullptr},
      {"isp plain with a server", "isp", "plain", {"10.0.0.1"}, false, {"10.0.0.1"}, {}, nullptr},
      {"isp over tls",
       "isp",
       "dot",
       {},
       false,
       {},
       {},
       "ISP DNS does not support encrypted transport"},
      {"unknown provider",
       "OpenDNS",
       "dot",
       {},
       false,
       {},
       {},
       R"(unsupported DNS provider "opendns")"},
      {"unknown provider plain", "opendns", "plain", {"10.0.0.1"}, false, {}, {}, nullptr},
      {"custom tls",
       "custom",
       "dot",
       {" ", "10.0.0.1#a.example", "[::1]@8853#b.example"},
       false,
       {},
       {{"10.0.0.1", 853, "a.example"}, {"::1", 8853, "b.example"}},
       nullptr},
      {"custom tls first error",
       "custom",
       "dot",
       {"10.0.0.1#a", "10.0.0.2", "x#b"},
       false,
       {},
       {},
       R"(DNS-over-TLS upstream "10.0.0.2" must include a TLS server name after #)"},
      {"custom tls none", "custom", "dot", {}, false, {}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DNSConfig dns;
    // The values go in as written, with blanks and capitals, because the functions must normalise
    // them on their own. Leak protection is left out, as none of the three depends on it.
    dns.privacy = {.provider = c.provider, .transport = c.transport};
    dns.upstream_servers = c.servers;
    EXPECT_EQ(DNSUsesSystemResolver(dns), c.system);
    EXPECT_EQ(DNSPlainUpstreamServers(dns), c.plain);
    auto tls = DNSTLSUpstreams(dns);
    if (c.tls_error == nullptr) {
      ASSERT_TRUE(tls.has_value()) << tls.error().Text();
      EXPECT_EQ(*tls, c.tls);
    } else {
      ASSERT_FALSE(tls.has_value());
      EXPECT_EQ(tls.error().Text(), c.tls_error);
    }
  }
}

TEST(ParseDNSTLSUpstream, Entries) {
  struct Case {
    const char* text;
    DNSTLSUpstream want;
    const char* error;
  };
  const Case cases[] = {
      {"[2001:DB8::0001]@8853#dns.example", {"2001:db8::1", 8853, "dns.example"}, nullptr},
      {" 9.9.9.9 @ 0853 # dns.quad9.net ", {"9.9.9.9", 853, "dns.quad9.net"}, nullptr},
      {"1.1.1.1#one#two", {"1.1.1.1", 853, "one#two"}, nullptr},
      {"  ", {}, "empty DNS-over-TLS upstream"},
      {" 9.9.9.9# ",
       {},
       R"(DNS-over-TLS upstream "9.9.9.9#" must include a TLS server name after #)"},
      {"bogus@0", {}, R"(DNS-over-TLS upstream "bogus@0" must include a TLS server name after #)"},
      {"1.1.1.1@0#n", {}, R"(DNS-over-TLS upstream "1.1.1.1@0#n" has invalid port)"},
      {"1.1.1.1@65536#n", {}, R"(DNS-over-TLS upstream "1.1.1.1@65536#n" has invalid port)"},
      {"1.1.1.1@#n", {}, R"(DNS-over-TLS upstream "1.1.1.1@#n" has invalid port)"},
      {"dns.example#n", {}, R"(DNS-over-TLS upstream "dns.example#n" has invalid IP address)"},
      {"1.2.3.04#n", {}, R"(DNS-over-TLS upstream "1.2.3.04#n" has invalid IP address)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDNSTLSUpstream(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(EffectiveDNSBlockedDomains, UnionOfEnabledSourcesUniqueAndSorted) {
  DNSConfig dns;
  // The first two entries both become "b.example", while "..." and the empty one vanish, leaving
  // two domains from five entries.
  dns.security.blocked_domains = {"B.example.", " .b.example", "...", "a.example", ""};
  dns.shield.managed_blocked_domains = {"c.example", "A.EXAMPLE"};
  // The lists are filled but neither switch is on, so their content must not count.
  EXPECT_TRUE(EffectiveDNSBlockedDomains(dns).empty()) << "nothing enabled";

  dns.security.enabled = true;
  // "c.example" is still missing because the shield is off.
  EXPECT_EQ(EffectiveDNSBlockedDomains(dns), (Strings{"a.example", "b.example"}));

  dns.shield.enabled = true;
  // The managed "A.EXAMPLE" merges with the security entry "a.example", so the shield adds just
  // one domain.
  EXPECT_EQ(EffectiveDNSBlockedDomains(dns), (Strings{"a.example", "b.example", "c.example"}));

  dns.shield.block_ads = true;
  const Strings ads = DNSShieldBuiltinBlockedDomains(dns.shield);
  EXPECT_EQ(ads.size(), 18U);
  // The 18 advertising domains plus the three above; none of them overlap.
  EXPECT_EQ(EffectiveDNSBlockedDomains(dns).size(), 21U);

  dns.shield.block_telemetry = true;
  const Strings both = DNSShieldBuiltinBlockedDomains(dns.shield);
  // 18 and 12 add up to 30 only while no domain stands in both built-in lists. Adding a domain to
  // either table changes these counts.
  EXPECT_EQ(both.size(), 30U);
  EXPECT_TRUE(std::is_sorted(both.begin(), both.end()));

  // Both block switches stay on from here, so the empty results below show that `enabled`
  // overrides them.
  dns.security.enabled = false;
  dns.shield.enabled = false;
  EXPECT_TRUE(DNSShieldBuiltinBlockedDomains(dns.shield).empty());
  EXPECT_TRUE(EffectiveDNSBlockedDomains(dns).empty());
}

TEST(UniqueSortedDomains, NormalisesDropsAndSortsByBytes) {
  // The two spellings of "alpha.example" become one entry and ".." disappears. A name without a
  // dot, such as "Beta", is kept and lower-cased.
  EXPECT_EQ(
      UniqueSortedDomains({" Zeta.example ", "alpha.example.", "..", "ALPHA.example", "Beta"}),
      (Strings{"alpha.example", "beta", "zeta.example"}));
  // The contrast to the domain rule: the repeated "b" stays, and so does the order.
  EXPECT_EQ(TrimmedStrings({" b ", "", "  ", "a", "b"}), (Strings{"b", "a", "b"}));
}

}  // namespace
}  // namespace corvane::config
