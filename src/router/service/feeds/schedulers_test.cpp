// The refresh tasks on a real store, a fake clock and a fake wait: every wait is recorded
// and moves the clock on by its length, so a task's whole day runs in the test's thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/memory/budget.h"
#include "observability/logs/event.h"
#include "router/service/feeds/feeds.h"
#include "router/service/feeds/schedule.h"
#include "router/service/lifecycle/lifecycle_fixture_test.h"
#include "testing/fake_rule_source_refresher.h"
#include "testing/recording_log.h"

namespace corvane::service {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Runs the real scheduler loop with time under the test's control. The loop returns only when its
// wait says so, so `limit_` decides how long a run lasts, and `waits_` shows afterwards what the
// loop asked for. `on_wait_` lets a test change the store or the memory figures in the middle of a
// run.
class FeedScheduler : public LifecycleTest {
 protected:
  // Starts without a rule source refresher or a memory budget; tests that need one, or a different
  // store, call BuildScheduled again.
  FeedScheduler() { BuildScheduled(nullptr); }

  // A dry-run service whose tasks wait through Wait below; the daemon's own API address
  // `listen` is imposed on every configuration it validates.
  void BuildScheduled(intrusion::RuleSourceRefresher* refresher, std::string listen = "",
                      memory::Budget* budget = nullptr) {
    // The runtime gets a bare pointer, so the fixture has to own the executor while the service
    // uses it.
    executor_ = std::make_unique<testing::FakeExecutor>(apply::kModeDryRun);
    ServiceRuntime runtime;
    runtime.executor = executor_.get();
    runtime.intrusion_rule_sources = refresher;
    runtime.management_listen = std::move(listen);
    runtime.memory_budget = budget;
    service_ = NewWithRuntimeAndSeams(
        *store_, std::move(runtime),
        ServiceSeams{.now = [this] { return clock_.Now(); },
                     .planner = {},
                     .verify_password = {},
                     .scheduler_wait = [this](const base::Context&,
                                              nanoseconds wait) { return Wait(wait); }});
  }

  // Ends the task at the `limit`-th wait; before each earlier one runs `on_wait_` with its
  // index, then moves the clock on.
  bool Wait(nanoseconds wait) {
    const size_t index = waits_.size();
    // Recorded before the limit is checked, so the last wait appears in `waits_` although it does
    // not elapse. A run with limit 4 has four entries, but the clock moves three times.
    waits_.push_back(wait);
    // The count includes waits of an earlier run, so a test that runs a task twice clears `waits_`
    // in between; otherwise the second run could end at its first wait.
    if (waits_.size() >= limit_) return true;
    // Runs before the clock moves: a change made here happens during the wait, and the task sees
    // it at its next look.
    if (on_wait_) on_wait_(index);
    clock_.Advance(wait);
    return false;
  }

  std::string Feed(const std::string& text) {
    const std::string path = dir_.File("feed.txt");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // path is handed out. Each call overwrites the same file.
    std::ofstream(path) << text;
    return path;
  }

  // The shield on with auto-refresh every `interval` and one local feed, with `statuses`.
  config::Config Shield(std::string interval,
                        std::vector<config::DNSBlocklistFeedStatus> statuses = {}) {
    config::Config cfg = NamedConfig("edge");
    config::DNSShieldConfig& shield = cfg.dns.shield;
    shield.enabled = true;
    shield.auto_refresh = true;
    shield.refresh_interval = std::move(interval);
    // The id "a" is the one Status() fills in, which is how a status passed to Shield() finds its
    // feed.
    shield.feeds = {
        {.id = "a", .name = "", .enabled = true, .url = "", .path = Feed("ads.example\n")}};
    shield.feed_statuses = std::move(statuses);
    return cfg;
  }

  static config::DNSBlocklistFeedStatus Status(std::string status, std::string at) {
    return {.feed_id = "a",
            .source = "",
            .status = std::move(status),
            .error = "",
            .domains = 1,
            .updated_at = std::move(at)};
  }

  void RunShield(size_t limit) {
    limit_ = limit;
    service_->feeds().RunDNSShieldFeedScheduler(ctx_, "system", log_.logger());
  }

  // The minute of each refresh since the start, from its audit entries.
  std::vector<int64_t> RefreshMinutes(std::string_view action, base::Time start) {
    // Whole minutes, rounded toward zero. Tests compare these with the minutes at which the clock
    // should have stood when a refresh was stored.
    std::vector<int64_t> out;
    for (const auto& a : AuditsOf(action)) {
      out.push_back(std::chrono::duration_cast<minutes>(a.created_at.Sub(start)).count());
    }
    std::reverse(out.begin(), out.end());  // oldest first
    return out;
  }

  // At 1 the task ends at its first wait, before it can refresh anything, so tests that expect a
  // refresh raise it.
  size_t limit_ = 1;
  std::vector<nanoseconds> waits_;
  std::function<void(size_t)> on_wait_;
  testing::RecordingLog log_;
};

// The parentheses choose the constructor taking a count and a value; braces would ask for a list
// of elements.
std::vector<nanoseconds> Repeat(nanoseconds wait, size_t n) { return std::vector(n, wait); }

TEST_F(FeedScheduler, RefreshesAFeedWithoutStatusAtOnceThenWakesEveryMinute) {
  StoreConfirmed(Shield(""));
  const base::Time start = clock_.Now();
  // The feed has no status, so it is due now and the first wait is zero. After the refresh its
  // "ok" puts the next one 12 hours off, and each further wait is cut to 60 seconds.
  RunShield(4);
  EXPECT_EQ(waits_,
            (std::vector<nanoseconds>{nanoseconds(0), seconds(60), seconds(60), seconds(60)}));
  EXPECT_EQ(RefreshMinutes("dns.shield.refresh", start), std::vector<int64_t>{0});
  EXPECT_EQ(AuditsOf("dns.shield.refresh")[0].actor, "system");
  const auto done = log_.Matching("scheduled DNS shield feed refresh completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].find("level=INFO") != std::string::npos) << done[0];
  EXPECT_TRUE(done[0].ends_with("healthy_feeds=1 failed_feeds=0")) << done[0];
}

TEST_F(FeedScheduler, WaitsForTheIntervalMinuteByMinute) {
  // Ok 5 minutes ago on a 15-minute interval: due in 10 minutes.
  StoreConfirmed(Shield("15m", {Status("ok", "2026-01-31T11:55:00Z")}));
  const base::Time start = clock_.Now();
  // The feed is due at 11:55 plus 15 minutes, 12:10. Eleven of the twelve waits elapse, taking the
  // clock to 12:11, past the one refresh and far short of the next at 12:25.
  RunShield(12);
  EXPECT_EQ(std::vector(waits_.begin(), waits_.begin() + 11), Repeat(seconds(60), 11));
  EXPECT_EQ(RefreshMinutes("dns.shield.refresh", start), std::vector<int64_t>{10});
}

TEST_F(FeedScheduler, RetriesAFailedFeedHalfAnHourAfterItsStatus) {
  // Failed 10 minutes ago: due in 20; the refresh fails again (the file is gone), so the
  // next one follows 30 minutes after that one.
  config::Config cfg = Shield("", {Status("error", "2026-01-31T11:50:00Z")});
  // Only the feed fails, not the refresh as a whole: its status is stored as "error" and the log
  // says "completed with feed errors". The retry time therefore comes from that status, not from
  // the loop's back-off.
  cfg.dns.shield.feeds[0].path = dir_.File("missing.txt");
  StoreConfirmed(cfg);
  const base::Time start = clock_.Now();
  // 54 waits elapse, enough to reach minutes 20 and 50 but not a third refresh at minute 80.
  RunShield(55);
  EXPECT_EQ(RefreshMinutes("dns.shield.refresh", start), (std::vector<int64_t>{20, 50}));
  const auto warned = log_.Matching("completed with feed errors");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_TRUE(warned[0].find("level=WARN") != std::string::npos) << warned[0];
  EXPECT_TRUE(warned[0].ends_with("healthy_feeds=0 failed_feeds=1")) << warned[0];
}

TEST_F(FeedScheduler, BacksOffHalfAnHourAfterAFailedRefresh) {
  // Due at once, but the configuration does not validate with the daemon's address: the
  // refresh fails, and is not tried again for 30 minutes though the feed stays due.
  BuildScheduled(nullptr, "no-port");
  StoreConfirmed(Shield(""));
  // The first attempt is at 12:00 and the second at 12:30. With the first wait zero, 40 waits end
  // the run at 12:38, before a third attempt at 13:00.
  RunShield(40);
  const auto failed = log_.Matching("scheduled DNS shield feed refresh failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_TRUE(failed[0].ends_with("error=\"invalid router config\"")) << failed[0];
  EXPECT_EQ(waits_[0], nanoseconds(0));
  // Without a status the feed is due at every look, so only the back-off holds the task here:
  // thirty one-minute waits between the two attempts.
  EXPECT_EQ(std::vector(waits_.begin() + 1, waits_.begin() + 31), Repeat(seconds(60), 30));
  // Neither attempt stored a configuration, so neither left an audit entry.
  EXPECT_TRUE(AuditsOf("dns.shield.refresh").empty());
}

// A scheduled refresh takes the whole document: it waits its turn for the daemon's memory
// budget behind work that holds it, and one that could never fit fails as a refresh does.
TEST_F(FeedScheduler, RefreshWaitsForTheMemoryBudget) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  memory::Budget budget(
      memory::BudgetSettings{.limit = kGiB, .floor = 0, .resident = {}, .make_room = {}});
  BuildScheduled(nullptr, "", &budget);
  StoreConfirmed(Shield(""));
  // Takes the whole limit, so nothing is left for the refresh until this hold is given back.
  auto held = budget.Acquire(ctx_, kGiB);
  ASSERT_TRUE(held) << held.error().Text();
  // The task blocks inside its memory hold, so it needs a thread of its own while this one keeps
  // the budget occupied.
  std::thread task([&] { RunShield(2); });
  // Gives the task time to reach the hold. On a slow machine the check below merely proves less;
  // it does not fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(AuditsOf("dns.shield.refresh").empty()) << "refreshed while the memory was held";
  // Gives the memory back, which lets the waiting refresh go on.
  held->reset();
  // The task's thread writes `waits_` and the store, so it must have ended before they are read or
  // reset here.
  task.join();
  EXPECT_EQ(AuditsOf("dns.shield.refresh").size(), 1u);
  // The hold lasts only as long as the refresh, so nothing remains taken once the task has ended.
  EXPECT_EQ(budget.Held(), 0u);

  // 40 MiB is less than the refresh needs even with nothing else held, so waiting could not help
  // and the hold is refused.
  memory::Budget small(
      memory::BudgetSettings{.limit = 40 << 20, .floor = 0, .resident = {}, .make_room = {}});
  // A fresh store leaves the first half's audit entry behind, and the service is then rebuilt
  // because it is bound to the store it was given.
  OpenStore("small");
  BuildScheduled(nullptr, "", &small);
  StoreConfirmed(Shield(""));
  // The first run left two entries, which already meet the limit of 2; kept, they would end this
  // run before its refresh.
  waits_.clear();
  RunShield(2);
  const auto failed = log_.Matching("scheduled DNS shield feed refresh failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("error=\"work never fits in the memory the process may use: it needs "),
            std::string::npos)
      << failed[0];
  EXPECT_TRUE(AuditsOf("dns.shield.refresh").empty());
}

// With nothing else holding memory and the daemon at rest too full for it, a scheduled
// refresh does not wait for memory that nothing will free: it warns with the figures, shows
// in the observability events as failing and why, and is tried again after the back-off,
// when it runs once the memory is there; then the event goes.
TEST_F(FeedScheduler, ARefreshThatCannotFitWarnsShowsAndTriesAgain) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  std::atomic<uint64_t> resident{220 * kMiB};
  // At rest 220 of the 256 MiB are in use, so 36 MiB are free, the figure the logged error must
  // show. The resident size is read through a callback, so the test can lower it during the run.
  memory::Budget budget(memory::BudgetSettings{.limit = 256 * kMiB,
                                               .floor = 32 * kMiB,
                                               .resident = [&] { return resident.load(); },
                                               .make_room = {}});
  BuildScheduled(nullptr, "", &budget);
  StoreConfirmed(Shield(""));
  const base::Time start = clock_.Now();
  std::vector<logs::Event> shown;
  on_wait_ = [&](size_t index) {
    // Wait 0 comes before the first attempt and has length zero; wait 1 is the first after the
    // failure, when the event must be visible.
    if (index != 1) return;
    shown = service_->feeds().ScheduledRefreshFailureEvents();
    // Room is there from now on, yet the task keeps to its back-off: the next attempt comes at
    // minute 30, not at the next look.
    resident = 40 * kMiB;
  };
  // The run ends at 12:38, after the retry at 12:30.
  RunShield(40);
  const auto failed = log_.Matching("scheduled DNS shield feed refresh failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("level=WARN"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("error=\"work does not fit in the memory the process has free: it "
                           "needs "),
            std::string::npos)
      << failed[0];
  EXPECT_TRUE(failed[0].ends_with(" MiB, 36 MiB of the 256 MiB the process may use are free\""))
      << failed[0];
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].id, "scheduled-refresh-dns-shield");
  EXPECT_EQ(shown[0].source, "dns");
  EXPECT_EQ(shown[0].kind, "scheduler.refresh_failed");
  EXPECT_EQ(shown[0].severity, "warning");
  EXPECT_EQ(shown[0].summary, "scheduled DNS shield feed refresh failed");
  // The event carries the time of the failed attempt, which followed a zero wait and so equals the
  // start.
  EXPECT_EQ(shown[0].at, start);
  // 12:00 plus the 30-minute back-off. The one-minute retry is kept for a lack of storage, not of
  // memory.
  EXPECT_EQ(shown[0].fields.at("retry_at"), "2026-01-31T12:30:00Z");
  EXPECT_TRUE(shown[0].fields.at("error").starts_with("work does not fit"))
      << shown[0].fields.at("error");
  // The refused attempt at minute 0 stored nothing; only the retry that succeeded is audited.
  EXPECT_EQ(RefreshMinutes("dns.shield.refresh", start), std::vector<int64_t>{30});
  // A refresh without an error clears the task's recorded failure, and its event goes with it.
  EXPECT_TRUE(service_->feeds().ScheduledRefreshFailureEvents().empty());
  EXPECT_EQ(budget.Held(), 0u);
}

TEST_F(FeedScheduler, InactiveUntilSwitchedOnAndNeverForAStoreNotLive) {
  config::Config off = Shield("");
  off.dns.shield.auto_refresh = false;
  StoreConfirmed(off);
  const base::Time start = clock_.Now();
  // Switched on during the fourth wait: noticed when it ends.
  on_wait_ = [&](size_t index) {
    // Index 3 is the fourth wait, from 12:03 to 12:04. It was begun as inactive, so the loop looks
    // again when it ends, finds the feed due, waits zero and refreshes at minute 4.
    if (index == 3) StoreConfirmed(Shield(""));
  };
  // Four idle waits, the zero wait before the refresh, and a sixth that ends the run.
  RunShield(6);
  EXPECT_EQ(std::vector(waits_.begin(), waits_.begin() + 4), Repeat(seconds(60), 4));
  EXPECT_EQ(RefreshMinutes("dns.shield.refresh", start), std::vector<int64_t>{4});

  // Stored but never applied: the task only looks, once a minute.
  OpenStore("initialized");
  BuildScheduled(nullptr);
  // The same settings that were due at once above, but in a record that was only initialized,
  // which the task treats as inactive.
  ASSERT_TRUE(store_->InitializeConfig(ctx_, Shield(""), {"system", "config.init", ""}));
  waits_.clear();
  // The old callback would store a confirmed configuration at the fourth wait and make this store
  // live.
  on_wait_ = nullptr;
  RunShield(5);
  EXPECT_EQ(waits_, Repeat(seconds(60), 5));
  EXPECT_TRUE(AuditsOf("dns.shield.refresh").empty());
}

TEST_F(FeedScheduler, AStoreThatCannotBeReadIsLoggedAndWaitedOut) {
  // No configuration is stored yet, so the first wait is the idle 60 seconds. The store closes
  // during it, and every later look fails.
  on_wait_ = [&](size_t index) {
    if (index == 0) {
      ASSERT_TRUE(store_->Close());
    }
  };
  limit_ = 4;
  service_->feeds().RunIPReputationFeedScheduler(ctx_, "system", log_.logger());
  // A failed look asks for 30 minutes, and the failure is logged by the second look after that
  // wait. The last of the three ends the run instead, hence two warnings.
  EXPECT_EQ(waits_, (std::vector<nanoseconds>{seconds(60), minutes(30), minutes(30), minutes(30)}));
  const auto warned = log_.Matching("IP reputation feed scheduler could not inspect config");
  EXPECT_EQ(warned.size(), 2u);
  ASSERT_FALSE(warned.empty());
  EXPECT_TRUE(warned[0].find("level=WARN msg=\"IP reputation feed scheduler could not inspect "
                             "config\" error=") != std::string::npos)
      << warned[0];
}

TEST_F(FeedScheduler, RuleSourcesRefreshOnlyTheDueRemoteSources) {
  testing::FakeRuleSourceRefresher refresher;
  BuildScheduled(&refresher);
  config::Config cfg = NamedConfig("edge");
  config::IntrusionConfig& ids = cfg.security.intrusion;
  ids.enabled = true;
  ids.auto_refresh = true;
  config::IntrusionRuleSource remote;
  remote.id = "remote";
  remote.enabled = true;
  remote.kind = "suricata-rules";
  remote.url = "https://rules.example.com/a.rules";
  // A copy of the remote source that stays enabled, so it is left out for being local and not for
  // being switched off.
  config::IntrusionRuleSource local = remote;
  local.id = "local";
  local.kind = "local";
  local.url = "";
  ids.rule_sources = {local, remote};
  StoreConfirmed(cfg);
  config::IntrusionRuleStatus failed;
  failed.source_id = "remote";
  failed.status = "error";
  failed.error = "download failed";
  failed.updated_at = "2026-01-31T12:00:00Z";
  // The status is stamped with the start time, so its error retry falls at 12:30, the same minute
  // as the back-off after the failed refresh.
  refresher.Answer({failed}, false);
  const base::Time start = clock_.Now();
  // The first wait is zero and 33 of the others elapse, so the run ends at 12:33, between the
  // second refresh and a possible third at 13:00.
  limit_ = 35;
  service_->feeds().RunIntrusionRuleSourceScheduler(ctx_, "system", log_.logger());

  // At once, then 30 minutes on: the back-off and the error retry agree.
  EXPECT_EQ(RefreshMinutes("security.intrusion.refresh", start), (std::vector<int64_t>{0, 30}));
  // The refresher is handed the due sources alone; the local one must not appear in either call.
  for (const auto& call : refresher.Calls()) {
    ASSERT_EQ(call.rule_sources.size(), 1u);
    EXPECT_EQ(call.rule_sources[0].id, "remote");
  }
  // Unlike the feeds, a failed source makes the whole refresh an error here. The message is thus
  // "failed", and for this task that record carries the counts too.
  const auto warned = log_.Matching("scheduled intrusion rule source refresh failed");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_TRUE(
      warned[0].ends_with("error=\"one or more intrusion rule sources failed\" "
                          "healthy_sources=0 failed_sources=1"))
      << warned[0];

  // Only local sources: nothing is ever due.
  ids.rule_sources = {local};
  StoreConfirmed(cfg);
  waits_.clear();
  limit_ = 3;
  service_->feeds().RunIntrusionRuleSourceScheduler(ctx_, "system", log_.logger());
  EXPECT_EQ(waits_, Repeat(seconds(60), 3));
  // Still the two calls from the first run.
  EXPECT_EQ(refresher.Calls().size(), 2u);
}

TEST_F(FeedScheduler, RuleSourceTaskEndsAtOnceWithoutARefresher) {
  // The fixture's default service has no refresher, so the task returns before its first look or
  // wait, leaving a single debug line.
  service_->feeds().RunIntrusionRuleSourceScheduler(ctx_, "system", log_.logger());
  EXPECT_TRUE(waits_.empty());
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      "level=DEBUG msg=\"intrusion rule source scheduler disabled; no rule source refresher "
      "configured\""))
      << lines[0];
}

TEST(FeedSchedulerWait, ReturnsPromptlyWhenTheContextEnds) {
  testing::TempDir dir;
  auto store = store::OpenSQLite(base::Context::Background(), dir.File("router.db"));
  ASSERT_TRUE(store) << store.error().Text();
  // Built without seams, so the service's own wait is tested here rather than the fake one.
  auto service = NewWithRuntime(**store, {});
  testing::RecordingLog log;
  const base::Context ctx = base::Context::Background().WithCancel();
  const auto started = std::chrono::steady_clock::now();
  // The store is empty, so the task settles into a 60-second wait. Returning within 5 seconds
  // shows that cancelling cut that wait short.
  std::thread task(
      [&] { service->feeds().RunDNSShieldFeedScheduler(ctx, "system", log.logger()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ctx.Cancel();
  task.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(NextFeedRefreshAt, FromTheStatusesAndTheInterval) {
  const base::Time now = ServiceTestTime("2026-01-31T12:00:00Z");
  // The feed "off" is disabled and has no status in any case. If it were counted, each active case
  // would answer `now`.
  auto with = [](std::string interval, std::vector<config::IPReputationFeedStatus> statuses) {
    config::Config cfg = NamedConfig("edge");
    config::IPReputationConfig& rep = cfg.security.ip_reputation;
    rep.enabled = true;
    rep.auto_refresh = true;
    rep.refresh_interval = std::move(interval);
    rep.feeds = {{.id = "a", .enabled = true, .url = "", .path = "/a"},
                 {.id = "b", .enabled = true, .url = "", .path = "/b"},
                 {.id = "off", .enabled = false, .url = "", .path = "/off"}};
    rep.feed_statuses = std::move(statuses);
    return cfg;
  };
  auto status = [](std::string id, std::string s, std::string at) {
    return config::IPReputationFeedStatus{.feed_id = std::move(id),
                                          .source = "",
                                          .status = std::move(s),
                                          .error = "",
                                          .entries = 0,
                                          .updated_at = std::move(at)};
  };
  // Feed b has the earlier time and so decides the result when both are "ok"; its half second
  // shows that fractions survive parsing and adding.
  const auto ok_a = status("a", "ok", "2026-01-31T11:00:00Z");
  const auto ok_b = status("b", "ok", "2026-01-31T10:00:00.5Z");
  struct Case {
    std::string name;
    config::Config cfg;
    std::string want;  // empty: the zero time
  };
  // Both feeds have usable statuses here and in `disabled`, so the zero time can come only from
  // the switch that is off.
  config::Config off = with("", {ok_a, ok_b});
  off.security.ip_reputation.auto_refresh = false;
  config::Config disabled = with("", {ok_a, ok_b});
  disabled.security.ip_reputation.enabled = false;
  config::Config none_enabled = with("", {});
  none_enabled.security.ip_reputation.feeds.resize(1);
  none_enabled.security.ip_reputation.feeds[0].enabled = false;
  // Worked from 10:00:00.5: plus 12 h gives 22:00:00.5, plus 1 h gives 11:00:00.5, which is
  // already past and returned as it is. An error at 11:40 gives 12:10, ahead of a's 23:00. In the
  // case with two statuses for a, using the first would give 12:10 instead of 22:00:00.5.
  const std::vector<Case> cases = {
      {"earliest ok plus the default 12 h", with("", {ok_a, ok_b}), "2026-01-31T22:00:00.5Z"},
      {"own interval", with("1h", {ok_a, ok_b}), "2026-01-31T11:00:00.5Z"},
      {"unusable interval counts as 12 h", with("soon", {ok_a, ok_b}), "2026-01-31T22:00:00.5Z"},
      {"too short an interval too", with("1m", {ok_a, ok_b}), "2026-01-31T22:00:00.5Z"},
      {"error retried after 30 min", with("", {ok_a, status("b", "error", "2026-01-31T11:40:00Z")}),
       "2026-01-31T12:10:00Z"},
      {"a later status of one id replaces the earlier",
       with("", {status("a", "error", "2026-01-31T11:40:00Z"), ok_a, ok_b}),
       "2026-01-31T22:00:00.5Z"},
      {"no status: now", with("", {ok_a}), "2026-01-31T12:00:00Z"},
      {"no time: now", with("", {ok_a, status("b", "ok", "")}), "2026-01-31T12:00:00Z"},
      {"bad time: now", with("", {ok_a, status("b", "ok", "yesterday")}), "2026-01-31T12:00:00Z"},
      {"other status: now", with("", {ok_a, status("b", "stale", "2026-01-31T11:00:00Z")}),
       "2026-01-31T12:00:00Z"},
      {"auto-refresh off", off, ""},
      {"section disabled", disabled, ""},
      {"no enabled feed", none_enabled, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Time got = NextIPReputationFeedRefreshAt(now, c.cfg);
    // The zero time becomes an empty text, so the inactive cases compare in the same way as the
    // others.
    EXPECT_EQ(got.IsZero() ? "" : base::FormatRFC3339Nano(got), c.want);
  }
  // The shield's twin reads its own section the same way.
  config::Config shield = NamedConfig("edge");
  shield.dns.shield.enabled = true;
  shield.dns.shield.auto_refresh = true;
  shield.dns.shield.feeds = {{.id = "a", .name = "", .enabled = true, .url = "", .path = "/a"}};
  shield.dns.shield.feed_statuses = {{.feed_id = "a",
                                      .source = "",
                                      .status = "error",
                                      .error = "x",
                                      .domains = 0,
                                      .updated_at = "2026-01-31T11:45:00Z"}};
  // 11:45 plus the 30-minute error retry; the empty section interval has no effect on it.
  EXPECT_EQ(base::FormatRFC3339Nano(NextDNSShieldFeedRefreshAt(now, shield)),
            "2026-01-31T12:15:00Z");
}

}  // namespace
}  // namespace corvane::service
