/*
 * Checks which DNS names count as blocked, how logged queries are marked from that, and what the
 * log and firewall views return, including on errors. The first tests call the matching and
 * marking code directly, on lists and configurations built in memory. The later ones go through a
 * service with scripted log readers, and once with the real file reader. Both groups share the
 * same helpers for log entries and filtering configurations. A stored configuration is written
 * before the service is built, and a reader's answer is set before the listing that should see it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "config/default.h"
#include "dhcpdns/dnsmasq/query_log.h"
#include "firewall/analyze/analyze.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/observability/dns_policy.h"
#include "router/service/observability/observability.h"
#include "testing/fake_observability_readers.h"
#include "testing/fake_service_readers.h"

namespace corvane::service {
namespace {

// Entries go in as written, with spaces, capitals or dots, so the cases also test how the set
// normalises them.
DNSDomainSet Set(std::vector<std::string> domains) { return DNSDomainSet(std::move(domains)); }

TEST(DNSQueryBlocked, MatchesTheNameAndItsParentsOnly) {
  struct Case {
    std::string name;
    std::string query;
    std::vector<std::string> blocked;
    std::vector<std::string> allowed;
    bool want;
  };
  // A name matches an entry that equals it or one of its parents, cut at dots: a.b.c.example.com
  // falls under example.com, badexample.com does not. An allowed match wins at any depth, so
  // x.ads.example.com passes when example.com is allowed, although the closer ads.example.com is
  // blocked.
  const std::vector<Case> cases = {
      {"parent domain, name not normal", " Ads.Example.com. ", {"example.com"}, {}, true},
      {"the domain itself", "example.com", {"example.com"}, {}, true},
      {"deep subdomain", "a.b.c.example.com", {"example.com"}, {}, true},
      {"allowed subdomain wins", "Ads.Example.com.", {"example.com"}, {"ads.example.com"}, false},
      {"allowed parent wins", "x.ads.example.com", {"ads.example.com"}, {"example.com"}, false},
      {"a longer label is no subdomain", "badexample.com", {"example.com"}, {}, false},
      {"a child of the name does not block it", "example.com", {"ads.example.com"}, {}, false},
      {"blank and dot entries match nothing", "example.com", {" . ", ""}, {}, false},
      {"empty name", " .. ", {"example.com"}, {}, false},
      {"blocked entry in raw form", "tracker.net", {" Tracker.NET. "}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DNSQueryBlocked(c.query, Set(c.blocked), Set(c.allowed)), c.want);
  }
  EXPECT_TRUE(DomainMatches("ads.example.com", " Example.COM. "));
  EXPECT_FALSE(DomainMatches("badexample.com", "example.com"));
  // An entry of only a dot normalises to nothing and must not act as a parent of every name.
  EXPECT_FALSE(DomainMatches("example.com", " . "));
}

// Looks like an ordinary reply, so a blocked mark shows as a change of action and result, and an
// untouched entry can be compared whole.
dnsmasq::QueryLogEntry Query(std::string name, std::string answer = {}) {
  dnsmasq::QueryLogEntry e;
  e.name = std::move(name);
  e.action = "reply";
  e.result = "reply";
  e.answer = std::move(answer);
  return e;
}

// The lists are filled even when their switch is off, so a test with a switch off shows that the
// switch decides and not an empty list. Bad.Test has capitals so that it must be normalised before
// bad.test can match.
config::Config DNSFiltering(bool security, bool shield) {
  config::Config cfg = config::Default();
  cfg.dns.security.enabled = security;
  cfg.dns.security.sinkhole_address = "10.9.9.9";
  cfg.dns.security.blocked_domains = {"example.com"};
  cfg.dns.security.allowed_domains = {"ok.example.com", "good.test"};
  cfg.dns.shield.enabled = shield;
  cfg.dns.shield.block_ads = false;
  cfg.dns.shield.block_telemetry = false;
  cfg.dns.shield.managed_blocked_domains = {"Bad.Test"};
  return cfg;
}

TEST(AnnotateDNSQueryPolicy, MarksBlockedQueriesAndKeepsTheRest) {
  const std::vector<dnsmasq::QueryLogEntry> logged = {
      Query("ads.example.com"), Query("ok.example.com"), Query("x.example.com", "192.0.2.7"),
      Query("bad.test"),        Query("www.good.test"),  Query("other.org")};
  auto marked = AnnotateDNSQueryPolicy(logged, DNSFiltering(true, true));
  ASSERT_EQ(marked.size(), logged.size());
  // The answer is compared too, because marking fills in the sinkhole address only where the log
  // had no answer.
  auto blocked = [](const dnsmasq::QueryLogEntry& e, std::string answer) {
    return e.action == "blocked" && e.result == "blocked" && e.answer == answer;
  };
  EXPECT_TRUE(blocked(marked[0], "10.9.9.9"));
  EXPECT_EQ(marked[1], logged[1]);               // under an allowed domain
  EXPECT_TRUE(blocked(marked[2], "192.0.2.7"));  // its logged answer kept
  EXPECT_TRUE(blocked(marked[3], "10.9.9.9"));   // the shield's managed domain
  EXPECT_EQ(marked[4], logged[4]);
  // On no list at all, so it stays a plain reply.
  EXPECT_EQ(marked[5], logged[5]);

  // Only the shield: its domains, and DNS security's allowed list still applies.
  auto shield_only = AnnotateDNSQueryPolicy(logged, DNSFiltering(false, true));
  EXPECT_EQ(shield_only[0], logged[0]);  // example.com is DNS security's, which is off
  EXPECT_TRUE(blocked(shield_only[3], "10.9.9.9"));

  // Neither: nothing marked.
  EXPECT_EQ(AnnotateDNSQueryPolicy(logged, DNSFiltering(false, false)), logged);

  // No sinkhole address: the unspecified address.
  config::Config no_sinkhole = DNSFiltering(true, false);
  // The first query has no logged answer, so it needs an address even when none is configured.
  no_sinkhole.dns.security.sinkhole_address.clear();
  EXPECT_TRUE(blocked(AnnotateDNSQueryPolicy(logged, no_sinkhole)[0], "0.0.0.0"));
}

// The policy kept beside its configuration reads the lists in place; it must hold exactly
// the domains of the copying one, for entries in normal form and for the rest, and its
// copies must own theirs once the configuration is gone.
TEST(DNSQueryPolicy, BorrowingHoldsTheSameDomainsAsCopying) {
  const std::vector<std::string> probes = {
      "example.com",    "ads.example.com", "tracker.net",   "bücher.de", "x.bücher.de", "bad.test",
      "ok.example.com", "good.test",       "www.good.test", "other.org", "ads.test"};
  // Holds raw forms on purpose: capitals, a trailing dot, a duplicate, letters outside ASCII,
  // blank entries and leading dots. Both policies must drop or merge them alike, or their sizes
  // would differ.
  const std::vector<std::string> blocked = {
      "example.com", " Tracker.NET. ", "example.com", "BüCHER.de", "", " . ", "..ads.test"};
  for (const bool security : {false, true}) {
    for (const bool shield : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "security " << security << " shield " << shield);
      // Declared outside the inner block so that it outlives the configuration.
      std::optional<DNSQueryPolicy> copied;
      {
        config::Config cfg = DNSFiltering(security, shield);
        cfg.dns.security.blocked_domains = blocked;
        cfg.dns.security.allowed_domains = {" OK.example.com", "good.test", ""};
        cfg.dns.shield.block_ads = true;
        // Both policies are built from the same configuration, which must stay alive and unchanged
        // while the borrowing one is in use.
        const DNSQueryPolicy want(cfg.dns);
        const DNSQueryPolicy got = DNSQueryPolicy::Borrowing(cfg.dns);
        EXPECT_EQ(got.Filtering(), want.Filtering());
        EXPECT_EQ(got.SinkholeAnswer(), want.SinkholeAnswer());
        EXPECT_EQ(got.BlockedDomains().Size(), want.BlockedDomains().Size());
        EXPECT_EQ(got.AllowedDomains().Size(), want.AllowedDomains().Size());
        for (const std::string& name : probes) {
          SCOPED_TRACE(name);
          EXPECT_EQ(got.Blocked(name), want.Blocked(name));
          EXPECT_EQ(got.BlockedDomains().Contains(name), want.BlockedDomains().Contains(name));
          EXPECT_EQ(got.AllowedDomains().Contains(name), want.AllowedDomains().Contains(name));
        }
        // Copied while the configuration still exists and read after the block has destroyed it. A
        // copy that still pointed into those lists would then read freed memory.
        copied = got;
      }
      // tracker.net is only on DNS security's list, so it must be found exactly when that is on,
      // whatever the shield does.
      EXPECT_EQ(copied->BlockedDomains().Contains("tracker.net"), security);
      EXPECT_EQ(copied->Blocked("www.example.com"), security);
    }
  }
}

class DNSQueryViewTest : public ServiceTest {
 protected:
  // A test may call this again to replace a service built on other readers. The fakes are reached
  // through pointers, so their answers can be changed between listings without building again.
  Service& BuildWithReaders() {
    ServiceRuntime runtime;
    runtime.dns_query_logs = &queries_;
    runtime.firewall_logs = &logs_;
    return Build(apply::kModeDryRun, {}, runtime);
  }
  testing::FakeQueryLogReader queries_;
  testing::FakeFirewallLogReader logs_;
};

TEST_F(DNSQueryViewTest, MissingQueryLogIsAnEmptyList) {
  // The real reader over a file dnsmasq has not written yet.
  dnsmasq::FileQueryLogReader file(dir_.File("no-such-query.log"));
  ServiceRuntime runtime;
  // The service keeps a pointer to this local reader, until BuildWithReaders further down puts the
  // fake in its place.
  runtime.dns_query_logs = &file;
  Service& s = Build(apply::kModeDryRun, {}, runtime);
  auto listed = s.observability().ListDNSQueries(ctx_, 50);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_TRUE(listed->empty());

  // Also when a reader wraps the missing-file error.
  BuildWithReaders();
  // Wrapped twice, so the view has to look through the whole chain of errors; comparing only the
  // outer one would miss it.
  queries_.answer.error = base::Wrap(base::Wrap(base::kNotExist, "open log"), "list queries");
  listed = service_->observability().ListDNSQueries(ctx_, 50);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_TRUE(listed->empty());

  // Any other error is the caller's.
  const base::Error denied("read dns query log: permission denied");
  queries_.answer.error = denied;
  listed = service_->observability().ListDNSQueries(ctx_, 50);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(base::Is(listed.error(), denied));
}

TEST_F(DNSQueryViewTest, AnnotatesWithTheStoredConfiguration) {
  // example.com is blocked only by this stored configuration, so the mark on ads.example.com shows
  // that the view read it from the store.
  ASSERT_TRUE(
      store_->InitializeConfig(ctx_, DNSFiltering(true, false), {"system", "config.init", ""}));
  BuildWithReaders();
  queries_.answer.value = {Query("ads.example.com"), Query("other.org")};
  auto listed = service_->observability().ListDNSQueries(ctx_, 10);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[0].action, "blocked");
  EXPECT_EQ((*listed)[0].answer, "10.9.9.9");
  EXPECT_EQ((*listed)[1].action, "reply");
}

TEST_F(DNSQueryViewTest, FirewallLogErrorsAreReturned) {
  BuildWithReaders();
  // The fake has no entries yet: an empty log is a success with an empty list.
  auto empty = service_->observability().ListFirewallLogs(ctx_, 25);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
  // Unlike the query log, a missing firewall log is an error.
  logs_.answer.error = base::Wrap(base::kNotExist, "read kernel log");
  auto failed = service_->observability().ListFirewallLogs(ctx_, 25);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), base::kNotExist));
  // Both listings reached the reader with the caller's limit unchanged, the failing one included.
  EXPECT_EQ(logs_.limits, (std::vector<int>{25, 25}));
}

TEST_F(DNSQueryViewTest, FirewallAnalysisOfTheDefaultWhenNothingIsStored) {
  BuildWithReaders();
  auto analysis = service_->observability().FirewallAnalysis(ctx_);
  ASSERT_TRUE(analysis) << analysis.error().Text();
  // With no stored configuration the view must give the same analysis as the default configuration
  // does when analysed directly.
  EXPECT_EQ(*analysis, analyze::Config(config::Default()));
}

}  // namespace
}  // namespace corvane::service
