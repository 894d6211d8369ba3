// The firewall alias refresh on a real SQLite store with the test executor, its due times,
// and its scheduler loop on an injected clock and wait.
#include "router/service/aliases/firewall_alias_refresh.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/memory/budget.h"
#include "router/service/aliases/aliases.h"
#include "router/service/errors.h"
#include "router/service/feeds/refresh.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/lifecycle_fixture_test.h"
#include "testing/recording_log.h"

namespace corvane::service {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

class AliasRefresh : public LifecycleTest {
 protected:
  // Gives each test a service in Linux mode. Tests that need another mode, a memory budget or a
  // fresh store call BuildAliases again.
  AliasRefresh() { BuildAliases(apply::kModeLinux); }

  // A service whose clock runs `on_clock_` once, the first time the refresh asks it: in
  // the preparation, after the record was read and before the commit.
  void BuildAliases(std::string_view mode, memory::Budget* budget = nullptr) {
    // The service is tied to the store and the executor it was built with, so call this again
    // after OpenStore; otherwise the test would go on using a service made for the earlier store.
    executor_ = std::make_unique<testing::FakeExecutor>(mode);
    ServiceRuntime runtime;
    runtime.executor = executor_.get();
    runtime.allow_unsafe_firewall_apply = true;
    runtime.memory_budget = budget;
    service_ =
        NewWithRuntimeAndSeams(*store_, std::move(runtime),
                               ServiceSeams{.now =
                                                [this] {
                                                  // The hook is taken out of on_clock_ before it runs,
                                                  // so a clock reading made from within the hook does
                                                  // not start it again.
                                                  if (auto hook = std::exchange(on_clock_, nullptr))
                                                    hook();
                                                  return clock_.Now();
                                                },
                                            .planner = {},
                                            .verify_password = {}});
  }

  // Writes an alias table and returns its path. The mode is set outright so that the umask of
  // whoever runs the tests has no say in it.
  std::string Table(const std::string& name, const std::string& text) {
    const std::string path = dir_.File(name);
    std::ofstream(path) << text;
    EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
    return path;
  }

  // An alias on the table at `path`, with a static value so that it is valid unresolved.
  static config::AddressAlias TableAlias(std::string id, std::string path) {
    config::AddressAlias alias;
    alias.id = std::move(id);
    alias.values = {"192.0.2.200"};
    alias.url_tables = {{.url = "", .path = std::move(path)}};
    return alias;
  }

  // The host name marks a configuration, so a test can tell afterwards which of two is stored.
  config::Config WithAliases(std::vector<config::AddressAlias> aliases,
                             std::string_view host = "edge") {
    config::Config cfg = NamedConfig(host);
    cfg.firewall.aliases.addresses = std::move(aliases);
    return cfg;
  }

  // The actor ends up in the audit entry; a test passes another name to see it carried through.
  RefreshOutcome<FirewallAliasRefreshResult> Refresh(std::string_view actor = "system") {
    return service_->aliases().RefreshFirewallAliases(ctx_, actor);
  }

  // A failed listing already fails the test through the expectation, so the 0 returned then is
  // just a filler.
  size_t Snapshots() {
    auto listed = store_->ListSnapshots(ctx_);
    EXPECT_TRUE(listed);
    return listed ? listed->size() : 0;
  }

  // Runs at the next clock reading and is then cleared; empty means a plain clock.
  std::function<void()> on_clock_;
};

TEST_F(AliasRefresh, EarlyCasesApplyNothing) {
  // A null error means the refresh succeeds without doing anything. The alias count is what the
  // result should list, which is not the same as what is stored.
  struct Case {
    std::string name;
    std::function<void()> setup;
    size_t aliases;
    const base::Error* error;
  };
  // Four reasons to stop early: no record, a record that was initialized but not applied, no alias
  // with a source to resolve, and an apply that still awaits confirmation. The last alone is an
  // error.
  const Case cases[] = {
      {"nothing stored", [] {}, 0, nullptr},
      {"initialized",
       [this] {
         ASSERT_TRUE(store_->InitializeConfig(
             ctx_, WithAliases({TableAlias("a", Table("a.txt", "192.0.2.1\n"))}),
             {"system", "config.init", ""}));
       },
       1, nullptr},
      {"no dynamic alias",
       [this] {
         // This alias has static values and nothing to look up, so the result lists no aliases
         // although one is stored.
         config::AddressAlias plain;
         plain.id = "plain";
         plain.values = {"192.0.2.0/24"};
         StoreConfirmed(WithAliases({plain}));
       },
       0, nullptr},
      {"pending confirmation",
       [this] {
         // The old configuration has no alias and the pending one has one. The expected count of 1
         // shows that the result comes from the pending record.
         StoreConfirmed(NamedConfig("old"));
         BeginPending(WithAliases({TableAlias("a", Table("a.txt", "192.0.2.1\n"))}, "new"),
                      seconds(60));
       },
       1, &kErrPendingLiveApply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store, named after it, so records and audits of one case cannot reach
    // the next.
    OpenStore(c.name);
    BuildAliases(apply::kModeLinux);
    c.setup();
    auto before = store_->LoadConfigRecord(ctx_);
    ASSERT_TRUE(before);
    const size_t audits = Audits().size();

    auto out = Refresh();
    EXPECT_EQ(out.error.has_value(), c.error != nullptr);
    if (c.error) {
      ASSERT_TRUE(out.error);
      EXPECT_TRUE(base::Is(*out.error, *c.error)) << out.error->Text();
    }
    // With nothing stored, the result shows the defaults, passed through the same RuntimeConfig as
    // a stored configuration.
    const config::Config shown =
        *before ? peer().RuntimeConfig((*before)->config) : peer().RuntimeConfig(config::Default());
    EXPECT_EQ(out.result.config, shown);
    EXPECT_TRUE(out.result.validation.valid);
    ASSERT_EQ(out.result.aliases.size(), c.aliases);
    // As stored: not resolved again.
    for (const auto& alias : out.result.aliases) EXPECT_TRUE(alias.resolve_status.empty());
    // Neither a plan nor an execution exists after an early stop, so callers must check both
    // before using them.
    EXPECT_FALSE(out.result.plan);
    EXPECT_FALSE(out.result.execution);
    EXPECT_TRUE(executor_->Plans().empty());
    EXPECT_EQ(Audits().size(), audits);
    auto after = store_->LoadConfigRecord(ctx_);
    ASSERT_TRUE(after);
    // Both sides are optional: for the empty store this also proves that the refresh did not
    // create a record.
    EXPECT_EQ(*after, *before);
  }
}

// In both modes a refresh is runtime state: committed at once, the stored state kept, no
// snapshot taken and no confirmation awaited.
TEST_F(AliasRefresh, CommitsDirectlyKeepingTheStateWithoutASnapshot) {
  for (const std::string_view mode : {apply::kModeLinux, apply::kModeDryRun}) {
    for (const bool reconciled : {false, true}) {
      SCOPED_TRACE(std::string(mode) + (reconciled ? " reconciled" : " confirmed"));
      OpenStore(std::string(mode) + (reconciled ? "-r" : "-c"));
      BuildAliases(mode);
      // One prefix and one bare address, in an order that differs from the expected result.
      const std::string table = Table("t.txt", "198.51.100.0/24\n192.0.2.7\n");
      StoreConfirmed(NamedConfig("old"));
      StoreConfirmed(WithAliases({TableAlias("blocklist", table)}));
      if (reconciled) {
        // The mark is conditional on the record still having the given update time. The check
        // below needs both parts: the call worked, and the record was in fact marked.
        auto marked = store_->MarkConfigReconciledIfUnchanged(ctx_, Record().updated_at,
                                                              {"system", "config.reconcile", ""});
        ASSERT_TRUE(marked && *marked);
      }
      const store::ConfigRecord before = Record();
      const size_t snapshots = Snapshots();
      // Moves the clock away from the setup time, so the attempt time checked below can only come
      // from the refresh.
      clock_.Advance(seconds(5));

      auto out = Refresh("alice");
      ASSERT_FALSE(out.error) << out.error->Text();
      ASSERT_EQ(out.result.aliases.size(), 1U);
      const config::AddressAlias& alias = out.result.aliases[0];
      EXPECT_EQ(alias.resolve_status, "resolved");
      EXPECT_EQ(alias.resolved_values,
                (std::vector<std::string>{"192.0.2.7/32", "198.51.100.0/24"}));
      EXPECT_EQ(alias.last_resolve_attempt_at, base::FormatRFC3339(clock_.Now()));
      ASSERT_TRUE(out.result.plan);
      ASSERT_TRUE(out.result.execution);
      EXPECT_EQ(out.result.execution->mode, mode);

      const store::ConfigRecord after = Record();
      // A confirmed record stays confirmed and a reconciled one stays reconciled, while the update
      // time moves on, so a writer holding the old time can notice the change.
      EXPECT_EQ(after.state, before.state);
      EXPECT_FALSE(after.updated_at.Equal(before.updated_at));
      // What the refresh returns is also what it stored, including the status and the resolved
      // values.
      EXPECT_EQ(after.config.firewall.aliases.addresses.at(0), alias);
      EXPECT_EQ(Snapshots(), snapshots) << "a refresh takes no snapshot";
      auto pending = service_->lifecycle().PendingLiveApply(ctx_);
      ASSERT_TRUE(pending);
      EXPECT_FALSE(*pending);
      EXPECT_FALSE(lifecycle().Due()) << "no watchdog is armed";
      const auto audits = AuditsOf("firewall.aliases.refresh");
      ASSERT_EQ(audits.size(), 1U);
      EXPECT_EQ(audits[0].actor, "alice");
      EXPECT_EQ(audits[0].summary, "refresh firewall address aliases");
    }
  }
}

// The refresh reads the record, resolves the aliases and then commits against the record it read.
// The hook stores another configuration in between, so the commit must fail and leave the newer
// configuration in place.
TEST_F(AliasRefresh, LosesToAnApplyThatCommitsMeanwhile) {
  StoreConfirmed(WithAliases({TableAlias("a", Table("a.txt", "192.0.2.1\n"))}));
  on_clock_ = [this] { StoreConfirmed(NamedConfig("meanwhile")); };
  auto out = Refresh();
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(base::Is(*out.error, kErrConfigChanged)) << out.error->Text();
  EXPECT_EQ(Record().config.system.hostname, "meanwhile");
  EXPECT_TRUE(AuditsOf("firewall.aliases.refresh").empty());
  // An outcome can carry an error and a result at once; the aliases resolved before the failed
  // commit are still reported.
  ASSERT_EQ(out.result.aliases.size(), 1U);
  EXPECT_EQ(out.result.aliases[0].resolve_status, "resolved") << "the result is still filled";
}

// Builds an alias with just the fields the schedule depends on. The name makes it dynamic; the
// schedule tests compute times from it and do not refresh it.
config::AddressAlias Scheduled(std::string status, std::string attempt, std::string resolved,
                               std::string interval, int64_t ttl) {
  config::AddressAlias alias;
  alias.id = "a";
  alias.fqdns = {"a.example"};
  alias.resolve_status = std::move(status);
  alias.last_resolve_attempt_at = std::move(attempt);
  alias.last_resolved_at = std::move(resolved);
  alias.refresh_interval = std::move(interval);
  alias.resolved_ttl_seconds = ttl;
  return alias;
}

TEST(FirewallAliasSchedule, DueTimesAndIntervals) {
  // The last attempt lies an hour back, so several expected times are already past. The function
  // returns them as they are and does not raise them to now.
  const base::Time now = ServiceTestTime("2026-01-31T12:00:00Z");
  const std::string last = "2026-01-31T11:00:00Z";
  const base::Time at = ServiceTestTime(last);
  struct Case {
    std::string name;
    config::AddressAlias alias;
    std::optional<base::Time> want;
  };
  // A resolved alias waits for the shorter of its interval and its TTL, with the TTL raised to at
  // least 60 seconds. With a 1 h interval and an attempt at 11:00, a TTL of 300 gives 11:05, 30
  // gives 11:01 and 7200 gives 12:00. A missing or invalid interval counts as 15 minutes. Partial,
  // stale and unresolved aliases are due after 5 minutes, whatever their interval or TTL. Without
  // a usable attempt or resolve time the alias is due now.
  const Case cases[] = {
      {"never attempted", Scheduled("", "", "", "1h", 0), now},
      {"unparsable attempt", Scheduled("resolved", "yesterday", "", "1h", 0), now},
      {"TTL below the interval", Scheduled("resolved", last, "", "1h", 300), at.Add(minutes(5))},
      {"TTL below a minute", Scheduled("resolved", last, "", "1h", 30), at.Add(seconds(60))},
      {"TTL above the interval", Scheduled("resolved", last, "", "1h", 7200), at.Add(hours(1))},
      {"invalid interval, no TTL", Scheduled("resolved", last, "", "soon", 0), at.Add(minutes(15))},
      {"default interval", Scheduled("resolved", last, "", "", 0), at.Add(minutes(15))},
      {"resolve time when never attempted since",
       Scheduled("resolved", "", "2026-01-31T11:30:00.5Z", "1h", 0),
       ServiceTestTime("2026-01-31T12:30:00.5Z")},
      {"partial", Scheduled("partial", last, "", "1h", 0), at.Add(minutes(5))},
      {"stale", Scheduled("stale", last, "", "1h", 7200), at.Add(minutes(5))},
      {"unresolved", Scheduled("unresolved", last, "", "24h", 0), at.Add(minutes(5))},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.firewall.aliases.addresses = {c.alias};
    const std::optional<base::Time> got = NextFirewallAliasRefreshAt(now, cfg);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_TRUE(got->Equal(*c.want)) << c.name << ": " << base::FormatRFC3339Nano(*got);
    }
    // Active means that there is something to refresh, not that it is due at this moment.
    EXPECT_TRUE(FirewallAliasRefreshActive(cfg));
  }
  // The earliest of several; none without a dynamic alias.
  config::Config cfg;
  // The first is due at 11:00 + 1 h = 12:00, the second at 11:50 + 5 min = 11:55. The earlier one
  // stands second, so taking the first alias of the list would fail.
  cfg.firewall.aliases.addresses = {Scheduled("resolved", last, "", "1h", 0),
                                    Scheduled("resolved", "2026-01-31T11:50:00Z", "", "5m", 0)};
  // Scheduled gives each alias the id "a", so one is renamed to keep the ids distinct.
  cfg.firewall.aliases.addresses[0].id = "b";
  EXPECT_TRUE(NextFirewallAliasRefreshAt(now, cfg)->Equal(ServiceTestTime("2026-01-31T11:55:00Z")));
  config::AddressAlias plain;
  plain.id = "plain";
  plain.values = {"192.0.2.1"};
  cfg.firewall.aliases.addresses = {plain};
  EXPECT_FALSE(NextFirewallAliasRefreshAt(now, cfg));
  EXPECT_FALSE(FirewallAliasRefreshActive(cfg));
}

TEST_F(AliasRefresh, SchedulerDelay) {
  // The attempts below are counted back from a fixed 12:00:00, so the expected delays hold as long
  // as the fixture's clock starts at that time.
  const base::Time now = clock_.Now();
  // Returns a setup step to be run later, once the case's store is open. The alias is captured by
  // value because the argument is gone by then.
  auto stored = [this](config::AddressAlias alias) {
    return [this, alias] {
      config::Config cfg = WithAliases({alias});
      // Adds a static value, so the alias has an address without its name being resolved.
      cfg.firewall.aliases.addresses[0].values = {"192.0.2.200"};
      StoreConfirmed(cfg);
    };
  };
  // Last attempted at `ago` before now, on a 15-minute interval.
  auto attempted = [](std::chrono::seconds ago) {
    return Scheduled("resolved",
                     base::FormatRFC3339(ServiceTestTime("2026-01-31T12:00:00Z").Add(-ago)), "",
                     "15m", 0);
  };
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::optional<base::Time> retry;
    // The delay is how long to wait before the next look; check tells whether that look may find
    // something to refresh.
    FirewallAliasSchedulerWait want;
  };
  // The wait is the later of the due time and the retry time, capped at 60 seconds so that a
  // changed configuration is noticed soon. Due in 600 seconds gives 60; overdue by 30 with a retry
  // in 20 gives 20; due in 10 with a retry time already past gives 10. An overdue alias yields a
  // negative delay, not zero. With nothing stored or an apply pending, check is false and the wait
  // is 60 seconds.
  const Case cases[] = {
      {"nothing stored", [] {}, {}, {.delay = seconds(60), .check = false}},
      {"pending", [this] { StorePendingOverLive(seconds(60)); }, {}, {seconds(60), false}},
      {"due in ten minutes", stored(attempted(minutes(5))), {}, {seconds(60), true}},
      {"due in ten seconds", stored(attempted(seconds(890))), {}, {seconds(10), true}},
      {"overdue", stored(attempted(seconds(930))), {}, {seconds(-30), true}},
      {"a retry time after the due time",
       stored(attempted(seconds(930))),
       now.Add(seconds(20)),
       {seconds(20), true}},
      {"a retry time before the due time",
       stored(attempted(seconds(890))),
       now.Add(seconds(-20)),
       {seconds(10), true}},
      {"store failure",
       [this] {
         // Storing a record first and then dropping its table makes the read itself fail, which is
         // a different case from an empty store and waits 5 minutes.
         StoreConfirmed(NamedConfig("edge"));
         Sql("DROP TABLE router_config;");
       },
       {},
       {minutes(5), true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenStore(c.name);
    BuildAliases(apply::kModeLinux);
    c.setup();
    const FirewallAliasSchedulerWait got =
        service_->aliases().FirewallAliasRefreshSchedulerDelay(ctx_, now, c.retry);
    EXPECT_EQ(got.delay, c.want.delay);
    EXPECT_EQ(got.check, c.want.check);
  }
}

// The loop with a wait that moves the fake clock by what it is asked and ends the run
// after `rounds` waits; `on_wait` runs before each wait with its index.
class AliasScheduler : public AliasRefresh {
 protected:
  // Returns each wait the loop asked for, including the last one, which is refused. The result
  // thus has rounds + 1 entries, and the loop gets to look at the store after the first `rounds`
  // of them.
  std::vector<std::chrono::nanoseconds> Run(int rounds,
                                            const std::function<void(int)>& on_wait = {}) {
    std::vector<std::chrono::nanoseconds> waits;
    const SchedulerTiming timing{.now = [this] { return clock_.Now(); },
                                 .wait =
                                     [&](const base::Context&, std::chrono::nanoseconds d) {
                                       // Called before the wait is recorded, so the first wait has
                                       // index 0.
                                       if (on_wait) on_wait(static_cast<int>(waits.size()));
                                       waits.push_back(d);
                                       // Returning false ends the loop. The refused wait does not
                                       // move the clock.
                                       if (static_cast<int>(waits.size()) > rounds) return false;
                                       clock_.Advance(d);
                                       return true;
                                     }};
    // The loop runs on the calling thread and returns once a wait is refused, so the lambdas can
    // refer to local variables.
    service_->aliases().RunFirewallAliasRefreshLoop(ctx_, "system", log_.logger(), timing);
    return waits;
  }

  testing::RecordingLog log_;
};

TEST_F(AliasScheduler, RefreshesANeverAttemptedAliasAtOnceThenLooksEveryMinute) {
  StoreConfirmed(WithAliases({TableAlias("a", Table("a.txt", "192.0.2.1\n"))}));
  // The first wait is 0 because the alias was never attempted. After that refresh it is due again
  // in 15 minutes, and the 60-second cap sets the later waits. The clock moves 0 + 3 * 60 = 180
  // seconds in all, too little for a second refresh.
  const auto waits = Run(4);
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{seconds(0), seconds(60), seconds(60),
                                                          seconds(60), seconds(60)}));
  EXPECT_EQ(AuditsOf("firewall.aliases.refresh").size(), 1U);
  const auto done = log_.Matching("scheduled firewall alias refresh completed");
  ASSERT_EQ(done.size(), 1U);
  EXPECT_NE(done[0].find("level=INFO"), std::string::npos) << done[0];
  EXPECT_NE(done[0].find("resolved_aliases=1 degraded_aliases=0 unresolved_aliases=0"),
            std::string::npos)
      << done[0];
}

TEST_F(AliasScheduler, AFailedRefreshWaitsFiveMinutesWhileStillLookingEveryMinute) {
  StoreConfirmed(WithAliases({TableAlias("a", Table("a.txt", "192.0.2.1\n"))}));
  // Makes the firewall step fail, so the refresh gets past resolving and breaks while applying.
  executor_->FailOn("firewall.nftables.apply");
  // The seven granted waits put the looks at 0, 0 + 60 and so on up to 360 seconds. The failure at
  // 0 sets the retry to 300, so the looks at 60 to 240 pass without a refresh and the one at 300
  // tries again. That makes two failures.
  const auto waits = Run(7);
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{seconds(0), seconds(60), seconds(60),
                                                          seconds(60), seconds(60), seconds(60),
                                                          seconds(60), seconds(60)}));
  // At once, then again once the 5 minutes have passed.
  EXPECT_EQ(AuditsOf("firewall.aliases.refresh.failed").size(), 2U);
  const auto failed = log_.Matching("scheduled firewall alias refresh failed");
  ASSERT_EQ(failed.size(), 2U);
  EXPECT_NE(failed[0].find("level=WARN"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("network apply failed"), std::string::npos) << failed[0];
}

TEST_F(AliasScheduler, CountsDegradedAndUnresolvedAliases) {
  config::AddressAlias resolved = TableAlias("resolved", Table("a.txt", "192.0.2.1\n"));
  // This table is not written by the test, so reading it fails for both aliases that point to it.
  config::AddressAlias stale = TableAlias("stale", dir_.File("gone.txt"));
  // Without static values, the alias has just the addresses of an earlier resolution to fall back
  // on, which makes it degraded and not unresolved.
  stale.values.clear();
  stale.resolved_values = {"198.51.100.1/32"};
  stale.resolve_status = "resolved";
  // This one has no earlier resolution. Its static value does not save it from being counted as
  // unresolved.
  config::AddressAlias unresolved = TableAlias("unresolved", dir_.File("gone.txt"));
  StoreConfirmed(WithAliases({resolved, stale, unresolved}));
  // One granted wait gives one look and so one refresh over all three aliases.
  Run(1);
  const auto done = log_.Matching("scheduled firewall alias refresh completed with degraded");
  ASSERT_EQ(done.size(), 1U) << log_.Lines().size();
  EXPECT_NE(done[0].find("level=WARN"), std::string::npos) << done[0];
  EXPECT_NE(done[0].find("resolved_aliases=1 degraded_aliases=1 unresolved_aliases=1"),
            std::string::npos)
      << done[0];
}

TEST_F(AliasScheduler, AStoreThatCannotBeReadBacksOff) {
  StoreConfirmed(WithAliases({TableAlias("a", Table("a.txt", "192.0.2.1\n"))}));
  // The store breaks while the first wait runs: the look after it fails.
  const auto waits = Run(2, [this](int wait) {
    if (wait == 0) Sql("DROP TABLE router_config;");
  });
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{seconds(0), minutes(5), minutes(5)}));
  // Each look fails again; the delay's own read fails too, and waits 5 minutes.
  EXPECT_EQ(log_.Matching("firewall alias refresh scheduler could not inspect config").size(), 2U);
  EXPECT_TRUE(AuditsOf("firewall.aliases.refresh").empty());
}

// A scheduled refresh applies the whole document: it waits its turn for the daemon's memory
// budget behind work that holds it, and one that could never fit fails with the figures
// and is tried again after the back-off.
TEST_F(AliasScheduler, ARefreshWaitsForTheMemoryBudget) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  memory::Budget budget(
      memory::BudgetSettings{.limit = kGiB, .floor = 0, .resident = {}, .make_room = {}});
  BuildAliases(apply::kModeLinux, &budget);
  StoreConfirmed(WithAliases({TableAlias("a", Table("a.txt", "192.0.2.1\n"))}));
  // Takes the whole limit, so the refresh cannot get its share until this is released.
  auto held = budget.Acquire(ctx_, kGiB);
  ASSERT_TRUE(held) << held.error().Text();
  // The loop blocks inside the refresh while the memory is held, so it needs a thread of its own;
  // this one has to stay free to release the memory.
  std::thread task([&] { Run(1); });
  // This is real time: the loop's own waits only move the fake clock and return at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(AuditsOf("firewall.aliases.refresh").empty())
      << "refreshed while the memory was held";
  held->reset();
  // Joined before the audits are read, so the refresh has finished and the fixture is no longer
  // shared between threads.
  task.join();
  EXPECT_EQ(AuditsOf("firewall.aliases.refresh").size(), 1U);
  // The refresh gives back all that it took, so the next piece of work finds the full limit.
  EXPECT_EQ(budget.Held(), 0u);

  memory::Budget small(
      memory::BudgetSettings{.limit = 4096, .floor = 0, .resident = {}, .make_room = {}});
  // A fresh store starts with no audits and an alias that was never attempted, so the first
  // refresh is due at once again.
  OpenStore("small");
  BuildAliases(apply::kModeLinux, &small);
  StoreConfirmed(WithAliases({TableAlias("a", Table("a.txt", "192.0.2.1\n"))}));
  const auto waits = Run(7);
  // At once, then again once the 5 minutes have passed; looking every minute in between.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{seconds(0), seconds(60), seconds(60),
                                                          seconds(60), seconds(60), seconds(60),
                                                          seconds(60), seconds(60)}));
  const auto failed = log_.Matching("scheduled firewall alias refresh failed");
  ASSERT_EQ(failed.size(), 2U);
  // The match stops before the figure, which depends on how much memory the document needs.
  EXPECT_NE(failed[0].find("error=\"work never fits in the memory the process may use: it needs "),
            std::string::npos)
      << failed[0];
  // Work that cannot fit is refused before anything is committed, so no refresh is recorded as
  // done.
  EXPECT_TRUE(AuditsOf("firewall.aliases.refresh").empty());
}

}  // namespace
}  // namespace corvane::service
