#include "host/memory/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace corvane::memory {
namespace {

using namespace std::chrono_literals;

// A budget of 100 bytes with a floor of 10 and a resident set the test sets.
struct Fixture {
  std::atomic<uint64_t> resident{0};
  Budget budget{
      BudgetSettings{.limit = 100, .floor = 10, .resident = [this] { return resident.load(); }}};

  // A claim of `bytes` that counts its grants into `grants`.
  std::unique_ptr<Budget::Claim> Claim(uint64_t bytes, std::atomic<int>* grants = nullptr) {
    auto claim = budget.Queue(bytes, [grants] {
      if (grants != nullptr) ++*grants;
    });
    EXPECT_TRUE(claim) << bytes;
    return claim ? std::move(*claim) : nullptr;
  }
};

TEST(Budget, AdmitsWhatFitsBesideWhatIsHeld) {
  Fixture f;
  EXPECT_EQ(f.budget.Capacity(), 90u);
  auto a = f.Claim(50);
  auto b = f.Claim(40);
  EXPECT_TRUE(a->Granted());
  EXPECT_TRUE(b->Granted());
  EXPECT_EQ(f.budget.Held(), 90u);
  std::atomic<int> grants{0};
  auto c = f.Claim(30, &grants);
  EXPECT_FALSE(c->Granted());
  b.reset();  // 50 held: 30 more fit beside them and the floor
  EXPECT_TRUE(c->Granted());
  EXPECT_EQ(grants.load(), 1);
  EXPECT_EQ(f.budget.Held(), 80u);
}

TEST(Budget, WaitersStartInTheOrderTheyAsked) {
  Fixture f;
  auto held = f.Claim(60);
  std::atomic<int> big_grants{0};
  std::atomic<int> small_grants{0};
  auto big = f.Claim(80, &big_grants);
  auto small = f.Claim(20, &small_grants);  // would fit now, but waits behind the big one
  EXPECT_FALSE(big->Granted());
  EXPECT_FALSE(small->Granted());
  held.reset();
  EXPECT_TRUE(big->Granted());
  EXPECT_FALSE(small->Granted());
  big.reset();
  EXPECT_TRUE(small->Granted());
  EXPECT_EQ(big_grants.load(), 1);
  EXPECT_EQ(small_grants.load(), 1);
}

TEST(Budget, AWaiterThatGoesLeavesItsPlace) {
  Fixture f;
  auto held = f.Claim(60);
  std::atomic<int> grants{0};
  auto first = f.Claim(40, &grants);
  auto second = f.Claim(20, &grants);
  first.reset();  // hung up while it waited: the one behind it is next, and fits
  EXPECT_TRUE(second->Granted());
  EXPECT_EQ(grants.load(), 1);
  second.reset();
  held.reset();
  EXPECT_EQ(f.budget.Held(), 0u);
}

TEST(Budget, NeverFitsIsRefusedAtOnce) {
  Fixture f;
  auto too_big = f.budget.Queue(91, [] {});
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(base::Is(too_big.error(), kNeverFits));
  EXPECT_EQ(too_big.error().Text(), "work never fits in the memory the process may use");
  EXPECT_TRUE(f.Claim(90)->Granted());
}

TEST(Budget, WhatTheProcessHoldsAtRestCounts) {
  Fixture f;
  f.resident = 70;  // at rest, nothing held: 30 bytes left
  auto a = f.Claim(30);
  EXPECT_TRUE(a->Granted());
  a.reset();
  auto b = f.Claim(40);
  EXPECT_FALSE(b->Granted());
  f.resident = 50;
  f.budget.Reconsider();  // the rest fell: it fits now
  EXPECT_TRUE(b->Granted());
  // Work that took more than it said: the resident set less what is held (110 - 40) is the
  // rest, so nothing more fits even though 40 + 10 would.
  f.resident = 110;
  auto c = f.Claim(10);
  EXPECT_FALSE(c->Granted());
}

TEST(Budget, AcquireBlocksUntilAdmittedOrTheContextEnds) {
  Fixture f;
  auto held = f.Claim(80);
  auto late = f.budget.Acquire(base::Context::Background().WithTimeout(50ms), 20);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::kDeadlineExceeded));
  EXPECT_EQ(f.budget.Held(), 80u);

  auto waiting = std::async(std::launch::async, [&f] {
    return f.budget.Acquire(base::Context::Background().WithTimeout(10s), 20);
  });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  held.reset();
  auto got = waiting.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)->Granted());
  EXPECT_EQ(f.budget.Held(), 20u);
}

}  // namespace
}  // namespace corvane::memory
