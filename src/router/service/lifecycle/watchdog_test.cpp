// The confirmation watchdog on its own thread: real (short) delays, the service clock set
// by the test.

#include "router/service/lifecycle/watchdog_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host/memory/budget.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/lifecycle_fixture_test.h"

namespace corvane::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(WatchdogTimer, ArmReplacesStopForgetsAndNeitherWaitsForTheCallback) {
  std::atomic<int> fired{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    WatchdogTimer timer;
    EXPECT_FALSE(timer.Due().has_value());
    timer.Arm(seconds(3600), [&] { fired += 100; });
    timer.Arm(milliseconds(0), [&] {
      fired += 1;
      released.wait();  // holds the timer's thread, as a callback waiting for a lock would
    });
    while (fired.load() == 0) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_FALSE(timer.Due().has_value()) << "a fired timer is no longer armed";
    // With the callback still running: neither call waits for it.
    timer.Arm(milliseconds(20), [&] { fired += 10; });
    timer.Stop();
    EXPECT_FALSE(timer.Due().has_value());
    timer.Arm(milliseconds(0), [&] { fired += 1000; });
    release.set_value();
    while (fired.load() < 1001) std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(40));
  }
  EXPECT_EQ(fired.load(), 1001) << "the replaced and the stopped firings never ran";
}

TEST(WatchdogTimer, CloseWaitsForTheRunningCallbackAndArmsNoMore) {
  std::atomic<int> fired{0};
  WatchdogTimer timer;
  timer.Arm(milliseconds(0), [&] {
    std::this_thread::sleep_for(milliseconds(100));
    ++fired;
  });
  while (timer.Due().has_value()) std::this_thread::sleep_for(milliseconds(1));
  timer.Close();
  EXPECT_EQ(fired.load(), 1) << "closed before the running callback ended";
  timer.Arm(milliseconds(0), [&] { fired += 10; });
  EXPECT_FALSE(timer.Due().has_value());
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(fired.load(), 1);
}

class Watchdog : public LifecycleTest {};

TEST_F(Watchdog, ExpiryRollsBackAsSystem) {
  Build();
  const store::ConfigRecord pending = StorePendingOverLive(milliseconds(50));
  lifecycle().Schedule(pending);
  clock_.Advance(milliseconds(50));  // the deadline has passed when the timer fires
  ASSERT_TRUE(WaitNotPending());
  const store::ConfigRecord after = Record();
  EXPECT_EQ(after.state, store::kConfigConfirmed);
  EXPECT_EQ(after.config.system.hostname, "old");
  auto audits = AuditsOf("config.apply.auto_rollback");
  ASSERT_EQ(audits.size(), 1U);
  EXPECT_EQ(audits[0].actor, "system");
  EXPECT_EQ(audits[0].summary, "auto-rolled back unconfirmed live apply to " +
                                   rollback_snapshot_id_ + ": unconfirmed live apply timed out");
  EXPECT_FALSE(lifecycle().Due().has_value());
}

TEST_F(Watchdog, ArmingTwiceKeepsOneTimerForTheLastRecord) {
  Build();
  const store::ConfigRecord pending = StorePendingOverLive(milliseconds(30));
  store::ConfigRecord later = pending;
  later.pending_confirm_by = pending.pending_confirm_by->Add(seconds(3600));
  const auto before = WatchdogTimer::Clock::now();
  lifecycle().Schedule(pending);
  lifecycle().Schedule(later);
  auto due = lifecycle().Due();
  ASSERT_TRUE(due.has_value());
  EXPECT_GT(*due - before, seconds(3599));
  // The stored record expires; only the replaced timer would have rolled it back.
  clock_.Advance(milliseconds(30));
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(Record(), pending);
}

TEST_F(Watchdog, EarlyFiringArmsAgainAndRollsBackAtTheRealDeadline) {
  Build();
  const store::ConfigRecord pending = StorePendingOverLive(milliseconds(40));
  lifecycle().Schedule(pending);
  const auto first_due = lifecycle().Due();
  ASSERT_TRUE(first_due.has_value());
  clock_.Advance(milliseconds(-300));  // set back: the firing comes 300 ms early

  // The firing finds the apply not yet expired and arms the timer for what remains.
  const auto until = std::chrono::steady_clock::now() + seconds(5);
  std::optional<WatchdogTimer::Clock::time_point> due;
  while (std::chrono::steady_clock::now() < until) {
    due = lifecycle().Due();
    if (due && *due > *first_due) break;
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_TRUE(due.has_value() && *due > *first_due) << "armed again";
  EXPECT_GT(*due - *first_due, milliseconds(250));
  EXPECT_EQ(Record(), pending) << "nothing rolled back early";
  EXPECT_TRUE(AuditsOf("config.apply.auto_rollback").empty());

  clock_.Advance(milliseconds(340));
  ASSERT_TRUE(WaitNotPending());
  EXPECT_EQ(Record().config.system.hostname, "old");
  EXPECT_EQ(AuditsOf("config.apply.auto_rollback").size(), 1U);
}

TEST_F(Watchdog, FailedAutomaticRollbackIsTriedAgainOnTheTimer) {
  rollback_retry_delay_ = [](int) { return milliseconds(10); };
  Build();
  const store::ConfigRecord pending = StorePendingOverLive(milliseconds(20));
  executor_->FailNextRuns(1);
  lifecycle().Schedule(pending);
  clock_.Advance(milliseconds(20));
  ASSERT_TRUE(WaitNotPending());
  auto failed = AuditsOf("config.apply.auto_rollback.failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].actor, "system");
  EXPECT_EQ(AuditsOf("config.apply.auto_rollback").size(), 1U);
  EXPECT_EQ(Record().config.system.hostname, "old");
  EXPECT_FALSE(lifecycle().Due().has_value());
}

// At shutdown the watchdog ends before the service goes: a rollback it runs (here waiting its
// grace beside held work for memory) is waited for, and nothing fires after it.
TEST_F(Watchdog, EndedItWaitsForTheRunningRollbackAndFiresNoMore) {
  memory::Budget budget(memory::BudgetSettings{.limit = 100,
                                               .floor = 10,
                                               .resident = {},
                                               .make_room = {},
                                               .first_grace = milliseconds(300)});
  ServiceRuntime runtime;
  runtime.memory_budget = &budget;
  Build(apply::kModeLinux, {}, runtime);
  auto held = budget.Queue(90, nullptr);
  ASSERT_TRUE(held->Granted());
  const store::ConfigRecord pending = StorePendingOverLive(milliseconds(20));
  clock_.Advance(milliseconds(20));
  lifecycle().Schedule(pending);
  while (lifecycle().Due().has_value()) std::this_thread::sleep_for(milliseconds(1));
  service_->lifecycle().EndWatchdog();
  EXPECT_EQ(Record().config.system.hostname, "old") << "ended before its rollback did";
  EXPECT_EQ(Record().state, store::kConfigConfirmed);

  const store::ConfigRecord again = BeginPending(NamedConfig("newer"), milliseconds(10));
  lifecycle().Schedule(again);
  EXPECT_FALSE(lifecycle().Due().has_value());
  clock_.Advance(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(Record().state, store::kConfigPendingConfirmation) << "fired after it ended";
}

// Confirmations, operator rollbacks and expiries race on many threads; each pending
// record ends in exactly one outcome, and a confirmed one is never rolled back.
TEST_F(Watchdog, RacingOutcomesNeverDeadlockAndEndOnce) {
  Build();
  StoreConfirmed(NamedConfig("old"));
  constexpr int kRounds = 25;
  int confirmed_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "new-" + std::to_string(round);
    const store::ConfigRecord pending = BeginPending(NamedConfig(name), milliseconds(3));
    lifecycle().Schedule(pending);
    const size_t audits_before = Audits().size();

    std::atomic<int> confirmations{0};
    std::atomic<int> rollbacks{0};
    auto start = std::make_shared<std::promise<void>>();
    std::shared_future<void> go = start->get_future().share();
    std::vector<std::future<void>> racers;
    racers.push_back(std::async(std::launch::async, [&] {
      go.wait();
      if (!service_->lifecycle().ConfirmPendingLiveApply(ctx_, "alice").error) ++confirmations;
    }));
    racers.push_back(std::async(std::launch::async, [&] {
      go.wait();
      if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
      auto got = service_->lifecycle().RollbackPendingLiveApply(ctx_, "bob", "race");
      if (!got.error) ++rollbacks;
    }));
    racers.push_back(std::async(std::launch::async, [&] {
      go.wait();
      std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
      clock_.Advance(milliseconds(3));  // the deadline passes
    }));
    racers.push_back(std::async(std::launch::async, [&] {
      go.wait();
      for (int i = 0; i < 5; ++i) (void)service_->lifecycle().PendingLiveApply(ctx_);
    }));
    start->set_value();
    for (auto& racer : racers) {
      ASSERT_EQ(racer.wait_for(seconds(10)), std::future_status::ready) << "deadlock";
    }
    ASSERT_TRUE(WaitNotPending());
    std::this_thread::sleep_for(milliseconds(5));  // a late firing would show now

    int outcomes = 0;
    int auto_rollbacks = 0;
    auto audits = Audits();
    for (size_t i = 0; i + audits_before < audits.size(); ++i) {
      const std::string& action = audits[i].action;
      if (action == "config.apply.confirm" || action == "config.apply.pending_rollback") ++outcomes;
      if (action == "config.apply.auto_rollback") {
        ++outcomes;
        ++auto_rollbacks;
      }
    }
    EXPECT_EQ(outcomes, 1);
    EXPECT_EQ(confirmations + rollbacks + auto_rollbacks, 1);
    const store::ConfigRecord after = Record();
    EXPECT_EQ(after.state, store::kConfigConfirmed);
    EXPECT_EQ(after.config.system.hostname, confirmations == 1 ? name : "old");
    if (confirmations == 1) ++confirmed_rounds;
    // The next round starts over "old" again.
    if (confirmations == 1) StoreConfirmed(NamedConfig("old"));
  }
  RecordProperty("confirmed_rounds", confirmed_rounds);
}

}  // namespace
}  // namespace corvane::service
