// Dynamic DNS: due and next due times, the cleaning and redaction of statuses, the merge,
// the refresh over a stored configuration with the test updater, and the task's waits and
// retry mark on the test clock.
#include "router/service/wan/dynamic_dns.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/memory/budget.h"
#include "router/service/errors.h"
#include "router/service/wan/wan.h"
#include "router/service/wan/wan_fixture_test.h"

namespace corvane::service {
namespace {

using Statuses = std::vector<config::DynamicDNSStatus>;
using IDs = std::vector<std::string>;

// Checks the dynamic DNS rules by direct calls with fixed times, then drives the service through
// its fixture against a stored configuration. Timestamps derive from this instant, and DDNSConfig
// supplies the providers the cases name by id or position. The fixture tests steer a fake updater
// through its answer, error and callback, then compare the outcome with the stored record and the
// audits. The scheduler tests replace the wait function, which advances the clock and cancels the
// context to end an otherwise endless loop.
const base::Time kNow = ServiceTestTime("2026-01-31T12:00:00Z");

// Gives the RFC 3339 text that the due rules parse from checked_at; At({}) is kNow itself.
std::string At(std::chrono::seconds offset) { return base::FormatRFC3339Nano(kNow.Add(offset)); }

// Address and updated_at stay empty because due times depend on the id, the status word and
// checked_at alone.
config::DynamicDNSStatus Status(std::string id, std::string status, std::string checked_at,
                                std::string error = "") {
  return {.provider_id = std::move(id),
          .status = std::move(status),
          .address = "",
          .checked_at = std::move(checked_at),
          .updated_at = "",
          .error = std::move(error)};
}

// Two enabled providers ("duck" every 15 minutes, "noip" every 24 hours) and a disabled
// one ("old"), with secrets that need escaping in a query.
config::Config DDNSConfig(Statuses statuses = {}) {
  config::Config cfg = config::Normalize(config::Default());
  config::DynamicDNSConfig& d = cfg.dns.dynamic;
  d.enabled = true;
  // The order matters: a later case changes providers[0] as "duck", and the expected secrets are
  // listed in this order.
  d.providers = {{.id = "duck",
                  .enabled = true,
                  .name = "",
                  .provider = "duckdns",
                  .hostname = "home.duckdns.org",
                  .interface = "",
                  .username = "",
                  .password = "",
                  .token = "tok/en&1",
                  .zone_id = "",
                  .interval = "15m"},
                 {.id = "noip",
                  .enabled = true,
                  .name = "",
                  .provider = "noip",
                  .hostname = "home.ddns.net",
                  .interface = "",
                  .username = "user",
                  .password = "pass word",
                  .token = "",
                  .zone_id = "",
                  .interval = "24h"},
                 {.id = "old",
                  .enabled = false,
                  .name = "",
                  .provider = "duckdns",
                  .hostname = "old.duckdns.org",
                  .interface = "",
                  .username = "",
                  .password = "",
                  .token = "oldtoken",
                  .zone_id = "",
                  .interval = ""}};
  d.statuses = std::move(statuses);
  return config::Normalize(cfg);
}

IDs Sorted(const std::optional<DynamicDNSProviderSet>& set) {
  return set ? IDs(set->begin(), set->end()) : IDs{"<none>"};
}

// Each case checks the due set and the next time against the same configuration, because the two
// must agree: the wait is zero when a provider is due and positive when none is.
TEST(DueDynamicDNSProviders, IntervalsErrorsAndUnreadableTimes) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    Statuses statuses;
    IDs due;
    std::chrono::seconds next;  // from now
  };
  // With both fresh, "duck" is due at 11:50 plus 15 minutes, 12:05, and "noip" nearly a day later,
  // so the wait is 5 minutes. In the error case "noip" was checked at 11:55:01 and is due 300 s
  // later, at 12:00:01, ahead of "duck" at 12:14. The padded " duck " id shows that ids are
  // trimmed before they are matched.
  const Case cases[] = {
      {"never checked", {}, {"duck", "noip"}, seconds(0)},
      {"one checked 10 minutes ago",
       {Status("duck", "ok", At(-minutes(10)))},
       {"noip"},
       seconds(0)},
      {"both fresh: the earliest is 5 minutes away",
       {Status("duck", "ok", At(-minutes(10))), Status("noip", "updated", At(-minutes(1)))},
       {},
       minutes(5)},
      {"exactly at the interval is due",
       {Status("duck", "ok", At(-minutes(15))), Status("noip", "ok", At(seconds(0)))},
       {"duck"},
       seconds(0)},
      {"an error is due after 300 s, even at 24h",
       {Status("duck", "ok", At(-minutes(1))), Status("noip", "error", At(-seconds(299)))},
       {},
       seconds(1)},
      {"unreadable and empty times are due",
       {Status(" duck ", "ok", "yesterday"), Status("noip", "ok", "")},
       {"duck", "noip"},
       seconds(0)},
      {"a later duplicate wins",
       {Status("duck", "ok", "yesterday"), Status("duck", "ok", At(seconds(0))),
        Status("noip", "ok", At(seconds(0)))},
       {},
       minutes(15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Config cfg = DDNSConfig(c.statuses);
    EXPECT_EQ(Sorted(DueDynamicDNSProviders(kNow, cfg)), c.due);
    EXPECT_EQ(NextDynamicDNSRefreshAt(kNow, cfg).Sub(kNow), c.next);
  }
  // Automatic refresh off: no set; no enabled provider: no time either.
  config::Config off = DDNSConfig();
  off.dns.dynamic.enabled = false;
  EXPECT_EQ(Sorted(DueDynamicDNSProviders(kNow, off)), IDs{"<none>"});
  // With the switch off but providers still enabled a next time would be returned, so the flags
  // have to go off before the zero time can be expected.
  for (auto& p : off.dns.dynamic.providers) p.enabled = false;
  EXPECT_TRUE(NextDynamicDNSRefreshAt(kNow, off).IsZero());
  // An interval the validation refuses counts as 15 minutes.
  config::Config bad =
      DDNSConfig({Status("duck", "ok", At(-minutes(14))), Status("noip", "ok", At(seconds(0)))});
  // Taken literally, one minute would make "duck" 13 minutes overdue. With the 15 minute default,
  // a check 14 minutes ago leaves one minute to wait.
  bad.dns.dynamic.providers[0].interval = "1m";
  EXPECT_EQ(NextDynamicDNSRefreshAt(kNow, bad).Sub(kNow), minutes(1));
}

// Redaction draws on the secrets of all providers together, whichever provider the status belongs
// to.
TEST(SanitizeDynamicDNSStatuses, RedactsEverySecretPlainAndEscaped) {
  const config::Config cfg = DDNSConfig();
  // The password comes before the token within a provider, empty fields are skipped, and the
  // disabled provider's token is included.
  EXPECT_EQ(DynamicDNSSecrets(cfg.dns.dynamic.providers),
            (IDs{"tok/en&1", "pass word", "oldtoken"}));
  // The first error holds the percent-escaped and the plain token, the second a space escaped as a
  // plus sign beside the plain password. The third has an id that matches no provider and must be
  // redacted all the same.
  const Statuses fresh = {
      Status(" duck ", "error", At({}),
             "GET https://www.duckdns.org/update?token=tok%2Fen%261 failed: tok/en&1 refused"),
      Status("noip", "error", At({}), "auth pass+word rejected for user\n(pass word)"),
      Status("x", "error", "", "oldtoken leaked")};
  const Statuses clean = SanitizeDynamicDNSStatuses(cfg.dns.dynamic.providers, fresh);
  ASSERT_EQ(clean.size(), 3U);
  EXPECT_EQ(clean[0].provider_id, "duck");
  EXPECT_EQ(clean[0].error,
            "GET https://www.duckdns.org/update?token=[redacted] failed: [redacted] refused");
  // The line break before the parenthesis has become a space.
  EXPECT_EQ(clean[1].error, "auth [redacted] rejected for user ([redacted])");  // username kept
  EXPECT_EQ(clean[2].error, "[redacted] leaked");
  EXPECT_TRUE(SanitizeDynamicDNSStatuses(cfg.dns.dynamic.providers, {}).empty());
}

TEST(SanitizeDynamicDNSText, FlattensAndCutsByCodePoint) {
  std::string long_text;
  // Flattening drops the last break, which leaves 300 letters joined by 299 spaces, 599 code
  // points and still above the limit of 512.
  for (int i = 0; i < 300; ++i) long_text += "é\n";  // 600 code points with the breaks
  const std::string cut = SanitizeDynamicDNSText(long_text, 512);
  EXPECT_EQ(base::CountRunes(cut), 512U);
  // The letter takes two bytes in UTF-8, so two letters with their spaces fill six bytes.
  EXPECT_EQ(cut.substr(0, 6), "é é ");
  EXPECT_EQ(cut.find('\n'), std::string::npos);
  EXPECT_EQ(SanitizeDynamicDNSText("  a \t b  ", 128), "a b");
  EXPECT_EQ(SanitizeDynamicDNSText("abc", 0), "");
  // Without providers there is nothing to redact, but the field limit of 128 still applies, even
  // to a checked_at that is no readable time.
  const Statuses clean =
      SanitizeDynamicDNSStatuses({}, {Status(std::string(200, 'p'), "ok", std::string(200, '1'))});
  EXPECT_EQ(clean[0].provider_id.size(), 128U);
  EXPECT_EQ(clean[0].checked_at.size(), 128U);
}

TEST(MergeDynamicDNSStatuses, OnePerConfiguredProviderSorted) {
  // "old" is disabled yet still configured, so its status survives; "gone" and "ghost" match no
  // provider and are dropped. Of the two "noip" entries the later one stands.
  const config::Config cfg =
      DDNSConfig({Status("old", "ok", "t1"), Status("gone", "ok", "t1"), Status("noip", "ok", "t1"),
                  Status("noip", "error", "t2")});
  const Statuses merged =
      MergeDynamicDNSStatuses({Status("duck", "updated", "t3"), Status("ghost", "ok", "t3")}, cfg);
  std::vector<std::string> got;
  for (const auto& s : merged) got.push_back(s.provider_id + ":" + s.status + "@" + s.checked_at);
  EXPECT_EQ(got, (IDs{"duck:updated@t3", "noip:error@t2", "old:ok@t1"}));
  EXPECT_EQ(DynamicDNSAuditSummary({}), "refreshed dynamic DNS: no enabled providers");
  // Four statuses give 2 healthy and 1 failed, since "updated" counts as healthy and "skipped" as
  // neither.
  EXPECT_EQ(DynamicDNSAuditSummary({Status("a", "ok", ""), Status("b", "updated", ""),
                                    Status("c", "error", ""), Status("d", "skipped", "")}),
            "refreshed dynamic DNS providers: 2 healthy, 1 failed");
}

class DynamicDNSTest : public WANTest {
 protected:
  // Reads the record anew on every call, so a test compares against what was stored and not
  // against the outcome it was handed.
  Statuses Stored() {
    const store::ConfigRecord record = Record();
    return record.config.dns.dynamic.statuses;
  }
};

// Three situations in which a refresh must leave the updater alone: nothing stored, an apply still
// pending, and dynamic DNS switched off. The call count at the end covers all three.
TEST_F(DynamicDNSTest, RefreshWithoutALiveConfiguration) {
  // With nothing stored the refresh succeeds with an empty list and answers with the default
  // configuration.
  RefreshOutcome<DynamicDNSRefreshResult> none = service_->wan().RefreshDynamicDNS(ctx_, "alice");
  EXPECT_FALSE(none.error);
  EXPECT_TRUE(none.result.providers.empty());
  EXPECT_TRUE(none.result.validation.valid);
  EXPECT_EQ(none.result.config.system.hostname, config::Default().system.hostname);

  StoreValid(DDNSConfig({Status("duck", "ok", At({}))}));
  BeginPending(DDNSConfig({Status("duck", "ok", At({}))}), std::chrono::minutes(2));
  RefreshOutcome<DynamicDNSRefreshResult> pending =
      service_->wan().RefreshDynamicDNS(ctx_, "alice");
  ASSERT_TRUE(pending.error);
  EXPECT_TRUE(base::Is(*pending.error, kErrPendingLiveApply));
  // The refusal still carries the stored status, so a caller has something to show beside the
  // error.
  EXPECT_EQ(pending.result.providers.size(), 1U);

  config::Config off = DDNSConfig();
  // Being switched off is not an error for a requested refresh.
  off.dns.dynamic.enabled = false;
  StoreValid(off);
  EXPECT_FALSE(service_->wan().RefreshDynamicDNS(ctx_, "alice").error);
  EXPECT_EQ(updater_.calls, 0);
}

TEST_F(DynamicDNSTest, RefreshStoresCleanedStatusesWithItsAudit) {
  StoreValid(DDNSConfig({Status("old", "ok", "t0")}));
  std::vector<std::string> asked;
  // Records which providers the updater is handed; "old" must be missing because it is disabled.
  updater_.on_refresh = [&](const config::Config& cfg) {
    for (const auto& p : cfg.dns.dynamic.providers) asked.push_back(p.id);
  };
  updater_.answer.value = {Status("duck", "updated", At({})),
                           Status("noip", "error", At({}), "login pass+word refused")};
  RefreshOutcome<DynamicDNSRefreshResult> out = service_->wan().RefreshDynamicDNS(ctx_, "alice");
  ASSERT_FALSE(out.error) << out.error->Text();
  EXPECT_EQ(asked, (IDs{"duck", "noip"}));
  // The two fresh statuses join the stored one of "old". Sorted by id, "noip" sits at index 1.
  ASSERT_EQ(out.result.providers.size(), 3U);
  EXPECT_EQ(out.result.providers[1].error, "login [redacted] refused");
  // The list in the answer, the configuration in the answer and the stored record must all show
  // the same statuses.
  EXPECT_EQ(out.result.config.dns.dynamic.statuses, out.result.providers);
  EXPECT_EQ(Stored(), out.result.providers);
  auto audits = AuditsOf("dns.dynamic.refresh");
  ASSERT_EQ(audits.size(), 1U);
  EXPECT_EQ(audits[0].actor, "alice");
  // The audit counts the fresh statuses alone. Counting the stored "ok" of "old" as well would
  // give 2 healthy.
  EXPECT_EQ(audits[0].summary, "refreshed dynamic DNS providers: 1 healthy, 1 failed");
  EXPECT_EQ(Record().state, store::kConfigConfirmed);

  // Only the selected providers go to the updater.
  asked.clear();
  updater_.answer.value = {Status("noip", "ok", At({}))};
  // "old" is selected but disabled, and selection does not override that, so "noip" goes out
  // alone.
  EXPECT_FALSE(wan().RefreshOnly({"noip", "old"}).error);
  EXPECT_EQ(asked, (IDs{"noip"}));
}

TEST_F(DynamicDNSTest, ARevisionRaceLosesTheFreshStatuses) {
  StoreValid(DDNSConfig());
  // The callback runs while the updater is being asked, after the refresh has read its
  // configuration and before it stores the result. Storing another configuration there makes the
  // refresh's revision stale.
  updater_.on_refresh = [&](const config::Config&) {
    config::Config moved = DDNSConfig();
    moved.system.hostname = "moved";
    StoreConfirmed(moved);
  };
  updater_.answer.value = {Status("duck", "ok", At({}))};
  RefreshOutcome<DynamicDNSRefreshResult> out = service_->wan().RefreshDynamicDNS(ctx_, "alice");
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(base::Is(*out.error, kErrConfigChanged));
  EXPECT_EQ(out.result.providers.size(), 1U);  // the answer shows them
  EXPECT_TRUE(Stored().empty());               // the store does not
  // The competing change must survive untouched; writing the statuses would have put the old host
  // name back.
  EXPECT_EQ(Record().config.system.hostname, "moved");
  // Nothing was stored, so there is no refresh to record.
  EXPECT_TRUE(AuditsOf("dns.dynamic.refresh").empty());
}

TEST_F(DynamicDNSTest, UpdaterErrorsAreRedactedAndInvalidConfigurationsContactNoOne) {
  StoreValid(DDNSConfig());
  // The token stands here in its escaped form, as an HTTP error quoting the request would show it.
  const base::Error cause("GET /update?token=tok%2Fen%261: connection refused");
  updater_.answer.error = cause;
  RefreshOutcome<DynamicDNSRefreshResult> out = service_->wan().RefreshDynamicDNS(ctx_, "alice");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Text(), "GET /update?token=[redacted]: connection refused");
  // Redaction changes the text but keeps the cause, so callers can still match the error.
  EXPECT_TRUE(base::Is(*out.error, cause));
  EXPECT_TRUE(Stored().empty());

  // The daemon's own listen address makes the runtime configuration invalid.
  ServiceRuntime bad;
  bad.management_listen = "not an address";
  BuildWAN(apply::kModeLinux, bad);
  // The failed refresh above already counted a call, so the counter starts again before the
  // invalid configuration is tried.
  updater_.calls = 0;
  out = service_->wan().RefreshDynamicDNS(ctx_, "alice");
  ASSERT_TRUE(out.error);
  // Validation comes before the updater is asked, so the error is about the configuration and the
  // call count stays at zero.
  EXPECT_TRUE(base::Is(*out.error, kErrInvalidConfig));
  EXPECT_FALSE(out.result.validation.valid);
  EXPECT_EQ(updater_.calls, 0);
}

TEST_F(DynamicDNSTest, SchedulerWaitsAndRetryMark) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Nothing stored: 60 s, inactive.
  DynamicDNSDelay d = wan().DDNSDelay(kNow, base::Time());
  EXPECT_EQ(d.wait, seconds(60));
  EXPECT_FALSE(d.active);
  StoreValid(DDNSConfig({Status("duck", "ok", At(-minutes(10))), Status("noip", "ok", At({}))}));
  d = wan().DDNSDelay(kNow, base::Time());
  EXPECT_EQ(d.wait, seconds(60));  // 5 minutes away, at most 60 s at a time
  EXPECT_TRUE(d.active);
  // At 12:04:50 "duck" is 10 seconds from its due time of 12:05, which is below the 60 s cap and
  // returned as it is.
  d = wan().DDNSDelay(kNow.Add(minutes(5)).Add(-seconds(10)), base::Time());
  EXPECT_EQ(d.wait, seconds(10));
  // A retry mark after the due time holds the wait at 60 s; one before it does nothing.
  d = wan().DDNSDelay(kNow.Add(minutes(6)), kNow.Add(minutes(10)));
  EXPECT_EQ(d.wait, seconds(60));
  // The mark at 12:00 lies before the due time of 12:05, so the overdue provider is refreshed
  // without a wait.
  d = wan().DDNSDelay(kNow.Add(minutes(6)), kNow);
  EXPECT_EQ(d.wait, seconds(0));
}

// The task on the test clock: each wait advances it, and the log shows every wake.
TEST_F(DynamicDNSTest, SchedulerRefreshesDueProvidersAndBacksOffAfterAFailure) {
  std::vector<std::chrono::nanoseconds> waits;
  const base::Context task = ctx_.WithCancel();
  // Stands in for sleeping: it notes the wait, moves the test clock by it and cancels on the
  // fourth call. The result tells the scheduler whether its context has ended.
  scheduler_wait_ = [&](const base::Context& c, std::chrono::nanoseconds wait) {
    waits.push_back(wait);
    clock_.Advance(wait);
    if (waits.size() == 4) c.Cancel();
    return c.Err().has_value();
  };
  BuildWAN();
  // "duck" failed a minute ago (due again in 4 minutes), "noip" was never checked.
  StoreValid(DDNSConfig({Status("duck", "error", At(-std::chrono::minutes(1)), "x")}));
  updater_.answer.error = base::Error("updater down");
  testing::RecordingLog log;
  service_->wan().RunDynamicDNSScheduler(task, "system", &log.logger());
  ASSERT_EQ(waits.size(), 4U);
  EXPECT_EQ(waits[0], std::chrono::seconds(0));   // noip due at once
  EXPECT_EQ(waits[1], std::chrono::seconds(60));  // after a failure: held by the retry mark
  EXPECT_EQ(waits[2], std::chrono::seconds(60));
  // Four waits give three attempts, because the cancel during the fourth ends the loop before
  // another refresh.
  EXPECT_EQ(log.Matching("scheduled dynamic DNS refresh failed").size(), 3U);
  EXPECT_EQ(log.Matching("error=\"updater down\"").size(), 3U);

  // Then the updater answers for noip; duck's earlier error still counts.
  waits.clear();
  updater_.answer.error.reset();
  updater_.answer.value = {Status("noip", "ok", "")};
  testing::RecordingLog ok_log;
  service_->wan().RunDynamicDNSScheduler(ctx_.WithCancel(), "system", &ok_log.logger());
  auto completed = ok_log.Matching("scheduled dynamic DNS refresh completed with provider errors");
  ASSERT_FALSE(completed.empty());
  // The updater answered for "noip" alone, so a failed count of 1 shows that the figures come from
  // the merged list. The first completion is enough, as the loop may finish more than one round.
  EXPECT_NE(completed[0].find("healthy_providers=1 failed_providers=1"), std::string::npos)
      << completed[0];
}

// A scheduled refresh stores the whole document: it waits its turn for the daemon's memory
// budget behind work that holds it, and one that could never fit fails with the figures
// and is tried again after the back-off, calling no provider.
TEST_F(DynamicDNSTest, SchedulerWaitsForTheMemoryBudget) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  memory::Budget budget(
      memory::BudgetSettings{.limit = kGiB, .floor = 0, .resident = {}, .make_room = {}});
  std::vector<std::chrono::nanoseconds> waits;
  scheduler_wait_ = [&](const base::Context& c, std::chrono::nanoseconds wait) {
    waits.push_back(wait);
    clock_.Advance(wait);
    // Ending at the second wait leaves room for exactly one refresh in a run.
    if (waits.size() == 2) c.Cancel();
    return c.Err().has_value();
  };
  ServiceRuntime runtime;
  runtime.memory_budget = &budget;
  BuildWAN(apply::kModeLinux, runtime);
  StoreValid(DDNSConfig());
  updater_.answer.value = {Status("duck", "ok", ""), Status("noip", "ok", "")};
  // Takes the whole limit, so a refresh that asks for memory has to queue.
  auto held = budget.Acquire(ctx_, kGiB);
  ASSERT_TRUE(held) << held.error().Text();
  testing::RecordingLog log;
  // The scheduler needs its own thread because it blocks on the budget until this thread lets go.
  std::thread task(
      [&] { service_->wan().RunDynamicDNSScheduler(ctx_.WithCancel(), "system", &log.logger()); });
  // This is real time, not the test clock: it gives the task a chance to reach the updater if it
  // failed to wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(updater_.calls, 0) << "refreshed while the memory was held";
  // The memory has to be released before the join, or both threads would wait for each other.
  held->reset();
  task.join();
  EXPECT_EQ(updater_.calls, 1);
  EXPECT_EQ(log.Matching("scheduled dynamic DNS refresh completed").size(), 1U);
  // The refresh must hand back its own share too, not just the one held by the test.
  EXPECT_EQ(budget.Held(), 0u);

  // A limit of 4096 bytes is below what the refresh asks for, so it fails at once and the
  // scheduler can run on this thread.
  memory::Budget small(
      memory::BudgetSettings{.limit = 4096, .floor = 0, .resident = {}, .make_room = {}});
  runtime.memory_budget = &small;
  BuildWAN(apply::kModeLinux, runtime);
  StoreValid(DDNSConfig());
  waits.clear();
  updater_.calls = 0;
  testing::RecordingLog small_log;
  service_->wan().RunDynamicDNSScheduler(ctx_.WithCancel(), "system", &small_log.logger());
  const auto failed = small_log.Matching("scheduled dynamic DNS refresh failed");
  ASSERT_EQ(failed.size(), 1U);
  // Just the start of the message is compared, which leaves the figures after it free to change.
  EXPECT_NE(failed[0].find("error=\"work never fits in the memory the process may use: it needs "),
            std::string::npos)
      << failed[0];
  EXPECT_EQ(updater_.calls, 0);
  ASSERT_EQ(waits.size(), 2U);
  EXPECT_EQ(waits[1], std::chrono::seconds(60));  // held by the retry mark
}

}  // namespace
}  // namespace corvane::service
