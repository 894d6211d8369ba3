// The execution lock: one plan at a time, and a runtime plan's wait bounded by the plan that
// runs when it asks, measured on two cores kept busy by configuration plans back to back.
#include "router/service/core/execution_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "testing/two_cores.h"

namespace corvane::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a runtime plan may wait while configuration plans of 5 ms each follow one another:
// the one that runs when it asks, and the scheduler's delays on a loaded machine. An unfair
// lock lets them take it back for seconds, on two cores often for good.
constexpr auto kRuntimeWaitBound = 1s;
constexpr auto kPlanTime = 5ms;

// Counts the plans inside a turn at once.
struct Overlap {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  void Run(std::chrono::milliseconds time) {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(time);
    --inside;
  }
};

TEST(ExecutionLock, ARuntimePlanWaitsForThePlanThatRunsAndNoOtherOnTwoCores) {
  const testing::TwoCores pinned;
  ExecutionLock lock;
  Overlap overlap;
  std::atomic<bool> stop{false};
  std::atomic<int> configuration_plans{0};
  // Two writers, so that a configuration plan always waits when one ends.
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&] {
      while (!stop) {
        const ExecutionLock::Turn turn = lock.ForConfiguration();
        ++configuration_plans;
        overlap.Run(kPlanTime);
      }
    });
  }
  Clock::duration longest{};
  int most_passed = 0;  // configuration plans that began while a runtime plan waited
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + i % 4));
    const int before = configuration_plans.load();
    const auto asked = Clock::now();
    std::optional<ExecutionLock::Turn> turn = lock.ForRuntime(base::Context::Background());
    longest = std::max(longest, Clock::now() - asked);
    ASSERT_TRUE(turn.has_value());
    most_passed = std::max(most_passed, configuration_plans.load() - before);
    overlap.Run(1ms);
  }
  stop = true;
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(overlap.most.load(), 1);
  EXPECT_GT(configuration_plans.load(), 20) << "the writers ran beside the runtime plans";
  // The one that had its turn as the runtime plan asked, counted once it began.
  EXPECT_LE(most_passed, 1);
  EXPECT_LT(longest, kRuntimeWaitBound)
      << "longest wait " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
      << " ms" << (pinned.Pinned() ? " on two cores" : "");
}

// A runtime plan whose task ends while it waits leaves without its turn, and without a
// claim that would hold the configuration plans back.
TEST(ExecutionLock, ARuntimePlanThatGivesUpHoldsNothingBack) {
  ExecutionLock lock;
  std::optional<ExecutionLock::Turn> running(lock.ForConfiguration());
  const base::Context ctx = base::Context::Background().WithTimeout(50ms);
  const auto asked = Clock::now();
  EXPECT_FALSE(lock.ForRuntime(ctx).has_value());
  const auto waited = Clock::now() - asked;
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 5s);
  auto next = std::async(std::launch::async, [&] { (void)lock.ForConfiguration(); });
  running.reset();
  EXPECT_EQ(next.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace corvane::service
