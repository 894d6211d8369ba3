// The DNS shield and IP reputation refreshes on a real SQLite store, with local feed files.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "router/service/errors.h"
#include "router/service/feeds/feeds.h"
#include "router/service/feeds/refresh.h"
#include "router/service/lifecycle/lifecycle_fixture_test.h"

namespace corvane::service {
namespace {

// Drives the DNS shield and IP reputation refreshes from a stored record to the committed one,
// then checks the per-feed runs directly without a store. A typical case writes feed files, stores
// a confirmed configuration, calls the refresh, and compares the returned statuses with what
// Stored() and the audit log hold afterwards. The service is built on the currently open store and
// is given a raw pointer to executor_, so BuildFeeds must run again once a new store is opened.
// on_clock_ lets a test change the record in the middle of a refresh.
class FeedRefresh : public LifecycleTest {
 protected:
  FeedRefresh() { BuildFeeds(); }

  // A dry-run service whose clock runs `on_clock_` once when the refresh stamps its
  // statuses: after the record was read and before the commit.
  void BuildFeeds() {
    executor_ = std::make_unique<testing::FakeExecutor>(apply::kModeDryRun);
    ServiceRuntime runtime;
    runtime.executor = executor_.get();
    service_ = NewWithRuntimeAndSeams(*store_, std::move(runtime),
                                      ServiceSeams{.now = [this] {
                                        // The exchange empties on_clock_ before the hook runs, so
                                        // a clock reading made by the hook itself finds no hook
                                        // and cannot start it again.
                                        if (auto hook = std::exchange(on_clock_, nullptr)) hook();
                                        return clock_.Now();
                                      },
                                                   .planner = {},
                                                   .verify_password = {}});
  }

  std::string Feed(const std::string& name, const std::string& text) {
    const std::string path = dir_.File(name);
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before its path is handed out.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // The default configuration with the shield on and `feeds`.
  config::Config ShieldConfig(std::vector<config::DNSBlocklistFeed> feeds) {
    config::Config cfg = NamedConfig("edge");
    cfg.dns.shield.enabled = true;
    cfg.dns.shield.feeds = std::move(feeds);
    return cfg;
  }

  config::Config Stored() { return config::Normalize(Record().config); }

  std::function<void()> on_clock_;
};

config::DNSBlocklistFeed LocalFeed(std::string id, std::string path, bool enabled = true) {
  return {.id = std::move(id), .name = "", .enabled = enabled, .url = "", .path = std::move(path)};
}

// Gives one line per status in order, as "a ok 7" or "a error 0 old"; source and time are left
// out, so tests that care about them check them separately.
std::vector<std::string> Summary(const std::vector<config::DNSBlocklistFeedStatus>& statuses) {
  std::vector<std::string> out;
  for (const auto& s : statuses) {
    out.push_back(s.feed_id + " " + s.status + " " + std::to_string(s.domains) +
                  (s.error.empty() ? "" : " " + s.error));
  }
  return out;
}

// The file on disk holds one domain while the stored status claims 7. An answer of "a ok 7"
// therefore comes from the record; a real read of the feed would have given "a ok 1".
TEST_F(FeedRefresh, AnswersByTheStoredRecordWithoutFetching) {
  const std::string feed = Feed("a.txt", "a.example\n");
  config::Config with_status = ShieldConfig({LocalFeed("a", feed)});
  with_status.dns.shield.feed_statuses = {{.feed_id = "a", .source = feed, .status = "ok",
                                           .error = "", .domains = 7, .updated_at = "x"}};
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::vector<std::string> want_feeds;
    std::string want_error;  // empty: none
  };
  const std::vector<Case> cases = {
      {"nothing stored", [] {}, {}, ""},
      {"initialized",
       [&] {
         ASSERT_TRUE(store_->InitializeConfig(ctx_, with_status, {"system", "config.init", ""}));
       },
       {"a ok 7"},
       ""},
      {"pending confirmation",
       [&] {
         StoreConfirmed(with_status);
         BeginPending(with_status, std::chrono::seconds(60));
       },
       {"a ok 7"},
       "pending live apply requires confirmation"},
      {"shield disabled",
       [&] {
         config::Config off = with_status;
         off.dns.shield.enabled = false;
         StoreConfirmed(off);
       },
       {"a ok 7"},
       ""},
      {"no enabled feed, nothing to clear",
       [&] { StoreConfirmed(ShieldConfig({LocalFeed("a", feed, false)})); },
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c refers into the vector, so the pointer difference is its index. The names run from
    // router-0 to router-4, which keeps one case's record out of the next.
    OpenStore("router-" + std::to_string(&c - cases.data()));
    // The service from the constructor or the previous case was built on an earlier store and must
    // be replaced before it is used.
    BuildFeeds();
    c.setup();
    // Counted after setup, which may write audit entries of its own.
    const size_t audits = Audits().size();
    auto got = service_->feeds().RefreshDNSShieldFeeds(ctx_, "alice");
    EXPECT_EQ(got.error ? got.error->Text() : "", c.want_error);
    EXPECT_EQ(Summary(got.result.statuses), c.want_feeds);
    EXPECT_FALSE(got.result.plan.has_value());
    EXPECT_EQ(Audits().size(), audits) << "an early answer writes nothing";
  }
}

// Even a refused refresh fills its result: the failed validation, the configuration with the
// imposed address, and the stored statuses.
TEST_F(FeedRefresh, RefusesAConfigurationThatDoesNotValidateBeforeFetching) {
  // The stored document is valid; with the daemon's own API address imposed it is not.
  executor_ = std::make_unique<testing::FakeExecutor>(apply::kModeDryRun);
  ServiceRuntime runtime;
  runtime.executor = executor_.get();
  runtime.management_listen = "no-port";
  service_ = NewWithRuntimeAndSeams(*store_, std::move(runtime), ServiceSeams{});
  // This file would read without trouble and give "a ok 1", so the old error status still standing
  // at the end shows that the feed was not refreshed.
  const std::string feed = Feed("a.txt", "a.example\n");
  config::Config cfg = ShieldConfig({LocalFeed("a", feed)});
  cfg.dns.shield.feed_statuses = {{.feed_id = "a",
                                   .source = feed,
                                   .status = "error",
                                   .error = "old",
                                   .domains = 0,
                                   .updated_at = "x"}};
  StoreConfirmed(cfg);
  const size_t audits = Audits().size();
  auto got = service_->feeds().RefreshDNSShieldFeeds(ctx_, "alice");
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(base::Is(*got.error, kErrInvalidConfig)) << got.error->Text();
  EXPECT_FALSE(got.result.validation.valid);
  EXPECT_EQ(got.result.config.system.management_listen, "no-port");
  EXPECT_EQ(Summary(got.result.statuses), std::vector<std::string>{"a error 0 old"});
  EXPECT_EQ(Summary(Stored().dns.shield.feed_statuses), std::vector<std::string>{"a error 0 old"});
  EXPECT_EQ(Audits().size(), audits);
}

// After folding case and syntax, the first file gives shared.example and only-a.example, the
// second shared.example and only-b.example with one repeat. Each feed counts its own 2 distinct
// domains, while the combined list holds 3 because the shared one is stored once.
TEST_F(FeedRefresh, CommitsTheCombinedListAndOneStatusPerEnabledFeed) {
  const std::string a = Feed("a.txt", "0.0.0.0 Shared.example\nonly-a.example\n");
  const std::string b = Feed("b.txt", "||shared.example^\nonly-b.example\nshared.example\n");
  config::Config cfg = ShieldConfig({LocalFeed("a", "  " + a + " "), LocalFeed("off", a, false),
                                     LocalFeed("b", b)});
  // A status of the disabled feed from an earlier refresh goes.
  cfg.dns.shield.feed_statuses = {{.feed_id = "off", .source = a, .status = "ok", .error = "",
                                   .domains = 1, .updated_at = "2026-01-01T00:00:00Z"}};
  StoreConfirmed(cfg);

  auto got = service_->feeds().RefreshDNSShieldFeeds(ctx_, "alice");
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(Summary(got.result.statuses), (std::vector<std::string>{"a ok 2", "b ok 2"}));
  EXPECT_EQ(got.result.statuses[0].source, a);
  EXPECT_EQ(got.result.statuses[0].updated_at, "2026-01-31T12:00:00Z");
  EXPECT_TRUE(got.result.plan.has_value());
  const config::Config stored = Stored();
  EXPECT_EQ(stored.dns.shield.managed_blocked_domains,
            (std::vector<std::string>{"only-a.example", "only-b.example", "shared.example"}));
  EXPECT_EQ(Summary(stored.dns.shield.feed_statuses), Summary(got.result.statuses));
  auto audits = AuditsOf("dns.shield.refresh");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].actor, "alice");
  EXPECT_EQ(audits[0].summary, "refresh DNS shield feeds");
}

// The managed list is replaced only when every enabled feed succeeded. One good feed out of three
// would otherwise shrink the block list to new.example, so old.example stays, while the statuses
// are stored to show which feeds failed.
TEST_F(FeedRefresh, AFailingFeedKeepsTheManagedListButStoresItsStatus) {
  const std::string good = Feed("good.txt", "new.example\n");
  const std::string comments = Feed("comments.txt", "# nothing\n! here\n");
  config::Config cfg = ShieldConfig({LocalFeed("good", good), LocalFeed("empty", comments),
                                     LocalFeed("gone", dir_.File("missing.txt"))});
  cfg.dns.shield.managed_blocked_domains = {"old.example"};
  StoreConfirmed(cfg);

  auto got = service_->feeds().RefreshDNSShieldFeeds(ctx_, "system");
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(Summary(got.result.statuses),
            (std::vector<std::string>{
                "good ok 1", "empty error 0 no domains found",
                "gone error 0 lstat " + dir_.File("missing.txt") + ": No such file or directory"}));
  EXPECT_EQ(Stored().dns.shield.managed_blocked_domains,
            std::vector<std::string>{"old.example"});
  EXPECT_EQ(Summary(Stored().dns.shield.feed_statuses), Summary(got.result.statuses));
}

// With no enabled feed the run has no failure and no values, so the empty list and statuses
// overwrite the stored ones. This needs a commit, unlike the early-answer case where a disabled
// feed leaves nothing to clear.
TEST_F(FeedRefresh, DisablingEveryFeedClearsWhatWasStored) {
  config::Config cfg = ShieldConfig({LocalFeed("a", Feed("a.txt", "a.example\n"), false)});
  cfg.dns.shield.managed_blocked_domains = {"a.example"};
  cfg.dns.shield.feed_statuses = {{.feed_id = "a", .source = "", .status = "ok", .error = "",
                                   .domains = 1, .updated_at = ""}};
  StoreConfirmed(cfg);
  auto got = service_->feeds().RefreshDNSShieldFeeds(ctx_, "system");
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_TRUE(got.result.statuses.empty());
  EXPECT_TRUE(Stored().dns.shield.managed_blocked_domains.empty());
  EXPECT_TRUE(Stored().dns.shield.feed_statuses.empty());
  EXPECT_EQ(AuditsOf("dns.shield.refresh").size(), 1u);
}

TEST_F(FeedRefresh, AChangeDuringTheDownloadsStoresNothing) {
  StoreConfirmed(ShieldConfig({LocalFeed("a", Feed("a.txt", "a.example\n"))}));
  // Set after the first StoreConfirmed so that no clock reading made there can use the hook up.
  // The hook then stores a new record between the refresh's read and its commit, and the revision
  // read earlier no longer matches.
  on_clock_ = [this] { StoreConfirmed(NamedConfig("changed")); };
  auto got = service_->feeds().RefreshDNSShieldFeeds(ctx_, "system");
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(base::Is(*got.error, kErrConfigChanged)) << got.error->Text();
  EXPECT_EQ(Summary(got.result.statuses), std::vector<std::string>{"a ok 1"});
  EXPECT_EQ(Record().config.system.hostname, "changed");
  EXPECT_TRUE(AuditsOf("dns.shield.refresh").empty());
}

// pair.txt mixes comma and line separators, a trailing comment and a repeat, and leaves 3 distinct
// entries. same.txt counts its 1 entry although pair already brought it, and the comment-only file
// is ok with 0, where the DNS shield would report an error.
TEST_F(FeedRefresh, ReputationFeedsFollowTheirOwnRules) {
  config::Config cfg = NamedConfig("edge");
  config::IPReputationConfig& rep = cfg.security.ip_reputation;
  rep.enabled = true;
  rep.feeds = {
      {.id = "pair", .enabled = true, .url = "", .path = Feed("pair.txt", "192.0.2.0/24, 2001:db8::1\n198.51.100.7 # note\n192.0.2.0/24\n")},
      {.id = "same", .enabled = true, .url = "", .path = Feed("same.txt", "192.0.2.0/24\n")},
      {.id = "empty", .enabled = true, .url = "", .path = Feed("empty.txt", "# only comments\n")},
  };
  rep.managed_blocked_sources = {"203.0.113.0/24"};
  StoreConfirmed(cfg);
  auto got = service_->feeds().RefreshIPReputationFeeds(ctx_, "alice");
  ASSERT_FALSE(got.error) << got.error->Text();
  ASSERT_EQ(got.result.statuses.size(), 3u);
  EXPECT_EQ(got.result.statuses[0].entries, 3);
  EXPECT_EQ(got.result.statuses[1].entries, 1);
  EXPECT_EQ(got.result.statuses[2].status, "ok");
  EXPECT_EQ(got.result.statuses[2].entries, 0);
  // Bare addresses are stored as /32 or /128 prefixes, and the order is that of strings, not of
  // numeric addresses.
  EXPECT_EQ(Stored().security.ip_reputation.managed_blocked_sources,
            (std::vector<std::string>{"192.0.2.0/24", "198.51.100.7/32", "2001:db8::1/128"}));
  EXPECT_EQ(AuditsOf("security.ip_reputation.refresh").size(), 1u);
}

// Through the router's own translator an address of its NAT64 prefix reaches the IPv4
// address it carries, here one on the router's LAN: refused before any connection.
TEST_F(FeedRefresh, JudgesTheRoutersOwnNAT64PrefixByTheAddressItCarries) {
  config::Config cfg = NamedConfig("edge");
  cfg.nat.nat64.enabled = true;
  // The last 32 bits of the feed's address, a00:1, are the bytes 10, 0, 0 and 1, so under this /96
  // prefix it carries 10.0.0.1.
  cfg.nat.nat64.prefix = "2001:470:1:2::/96";
  cfg.security.ip_reputation.enabled = true;
  cfg.security.ip_reputation.feeds = {
      {.id = "lan", .enabled = true, .url = "http://[2001:470:1:2::a00:1]/list", .path = ""}};
  StoreConfirmed(cfg);
  auto got = service_->feeds().RefreshIPReputationFeeds(ctx_, "alice");
  ASSERT_FALSE(got.error) << got.error->Text();
  ASSERT_EQ(got.result.statuses.size(), 1u);
  EXPECT_EQ(got.result.statuses[0].error, "feed URL host must resolve to a public address");
}

TEST(RefreshIPReputationFeedSources, NamesTheFirstBadLineAndStillCountsTheRest) {
  testing::TempDir dir;
  const std::string path = dir.File("feed.txt");
  std::ofstream(path) << "192.0.2.1\n192.0.2.2\n192.0.3.0/23\n10.0.0.0/8\n0.0.0.0/0\n";
  const std::vector<config::IPReputationFeed> feeds = {
      {.id = "bad", .enabled = true, .url = "", .path = path},
      // http is allowed here; the address check still refuses before connecting.
      {.id = "http", .enabled = true, .url = "http://10.0.0.1/list", .path = ""}};
  auto run = RefreshIPReputationFeedSources(base::Context::Background(), feeds,
                                            ServiceTestTime("2026-01-31T12:00:00.5Z"), {});
  EXPECT_FALSE(run.all_succeeded);
  ASSERT_EQ(run.statuses.size(), 2u);
  EXPECT_EQ(run.statuses[0].status, "error");
  EXPECT_EQ(run.statuses[0].error, "line 3: CIDR prefix must have host bits set to zero");
  EXPECT_EQ(run.statuses[0].entries, 3);
  EXPECT_EQ(run.statuses[0].updated_at, "2026-01-31T12:00:00.5Z");
  EXPECT_EQ(run.statuses[1].error, "feed URL host must resolve to a public address");
}

TEST(RefreshDNSBlocklistFeedSources, CapsDistinctDomainsOverAllFeeds) {
  testing::TempDir dir;
  // Writes the half-open range from..to, so 0 to 150000 gives d0.example up to d149999.example.
  // The stream closes when the lambda returns, before a feed run opens the file.
  auto write = [&](const std::string& name, int from, int to) {
    std::ofstream out(dir.File(name));
    for (int i = from; i < to; ++i) out << "d" << i << ".example\n";
    return dir.File(name);
  };
  const auto now = ServiceTestTime("2026-01-31T12:00:00Z");
  const auto ctx = base::Context::Background();
  // 150,000 + 50,000 new (and 10,000 shared) is exactly the cap.
  const std::string first = write("first.txt", 0, 150000);
  const std::string second = write("second.txt", 140000, 200000);
  auto at_cap = RefreshDNSBlocklistFeedSources(
      ctx, {LocalFeed("first", first), LocalFeed("second", second)}, now, {});
  EXPECT_TRUE(at_cap.all_succeeded);
  EXPECT_EQ(at_cap.values.size(), 200000u);
  // The second feed reports its own 60,000 domains, not just the 50,000 it added to the list.
  EXPECT_EQ(Summary(at_cap.statuses),
            (std::vector<std::string>{"first ok 150000", "second ok 60000"}));

  // One more distinct domain fails the feed that brings it; its additions go back out,
  // and a later feed neither counts them as new nor is stopped.
  const std::string third = write("third.txt", 140000, 200001);
  auto over = RefreshDNSBlocklistFeedSources(
      ctx,
      {LocalFeed("first", first), LocalFeed("third", third), LocalFeed("again", second)}, now,
      {});
  EXPECT_TRUE(std::ranges::is_sorted(at_cap.values));
  EXPECT_EQ(std::ranges::adjacent_find(at_cap.values), at_cap.values.end());
  EXPECT_FALSE(over.all_succeeded);
  // Only the first feed's domains remain, d0 to d149999. d150000.example is absent although the
  // later feed also lists it and reports ok; since the run as a whole failed, a refresh would not
  // store these values.
  EXPECT_EQ(over.values.size(), 150000u);
  EXPECT_TRUE(std::ranges::binary_search(over.values, std::string("d149999.example")));
  EXPECT_FALSE(std::ranges::binary_search(over.values, std::string("d150000.example")));
  ASSERT_EQ(over.statuses.size(), 3u);
  EXPECT_EQ(over.statuses[1].error, "feed exceeds 200000 unique DNS block domains");
  EXPECT_EQ(over.statuses[1].status, "error");
  EXPECT_EQ(over.statuses[2].status, "ok");
  EXPECT_EQ(over.statuses[2].domains, 60000);
}

TEST(FeedStatusError, FlattensAndCutsTo512Characters) {
  EXPECT_EQ(FeedStatusError(base::Error("  line one\n\tline   two \r\n")), "line one line two");
  const std::string long_text = std::string(600, 'x');
  EXPECT_EQ(FeedStatusError(base::Error(long_text)), std::string(512, 'x'));
  // Collapsing must come before cutting. The 300 spaces shrink to one, so the 512 characters are
  // 300 a, one space, one accented letter and 210 b. Cutting first would keep only the 300 a and
  // 212 spaces.
  const std::string runes = std::string(300, 'a') + std::string(300, ' ') + "\xc3\xa9" + std::string(400, 'b');
  const std::string got = FeedStatusError(base::Error(runes));
  EXPECT_EQ(base::CountRunes(got), 512u);
  // The literal is split before b because b is a hexadecimal digit and would otherwise be taken
  // into the escape.
  EXPECT_TRUE(got.starts_with(std::string(300, 'a') + " \xc3\xa9" "b"));
}

}  // namespace
}  // namespace corvane::service
