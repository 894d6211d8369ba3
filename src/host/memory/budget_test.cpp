#include "host/memory/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace corvane::memory {
namespace {

using namespace std::chrono_literals;

// A budget of 100 bytes with a floor of 10, a resident set the test sets, and room made by
// dropping `droppable` bytes of it, as often as asked unless `interval` says otherwise.
struct Fixture {
  explicit Fixture(std::chrono::milliseconds every = 0ms) : interval(every) {}

  std::chrono::milliseconds interval;
  std::atomic<uint64_t> resident{0};
  std::atomic<uint64_t> droppable{0};
  std::atomic<int> rooms{0};
  Budget budget{BudgetSettings{.limit = 100,
                               .floor = 10,
                               .resident = [this] { return resident.load(); },
                               .make_room =
                                   [this] {
                                     ++rooms;
                                     resident -= droppable.exchange(0);
                                   },
                               .room_interval = interval,
                               .first_grace = 200ms}};

  // A claim of `bytes` that counts its settlements into `settled`.
  std::unique_ptr<Budget::Claim> Claim(uint64_t bytes, std::atomic<int>* settled = nullptr,
                                       Urgency urgency = Urgency::kMayRefuse) {
    return budget.Queue(
        bytes,
        [settled] {
          if (settled != nullptr) ++*settled;
        },
        urgency);
  }
};

// Whether `claim` is settled (admitted or refused) within `within`: room is made on the
// budget's own thread, so what waited for it is settled a moment after the call that asked.
bool SettlesWithin(const Budget::Claim& claim, std::chrono::milliseconds within = 5s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!claim.Granted() && !claim.Refused()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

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
  auto too_big = f.Claim(91);
  ASSERT_TRUE(too_big->Refused());
  const Refusal why = too_big->Why();
  EXPECT_TRUE(why.never_fits);
  EXPECT_EQ(why.need, 91u);
  EXPECT_EQ(why.limit, 100u);
  EXPECT_EQ(f.rooms.load(), 0);  // no room made could give it its bytes
  EXPECT_TRUE(f.Claim(90)->Granted());
}

TEST(Budget, RefusalErrorsCarryTheirFigures) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const base::Error never = RefusalError(
      {.never_fits = true, .need = 300 * kMiB + 1, .free = 200 * kMiB - 1, .limit = 256 * kMiB});
  EXPECT_TRUE(base::Is(never, kNeverFits));
  EXPECT_EQ(never.Text(),
            "work never fits in the memory the process may use: it needs 301 MiB, 199 MiB of the "
            "256 MiB the process may use are free");
  const base::Error busy =
      RefusalError({.need = 195 * kMiB, .free = 180 * kMiB, .limit = 256 * kMiB});
  EXPECT_TRUE(base::Is(busy, kDoesNotFit));
  EXPECT_FALSE(base::Is(busy, kNeverFits));
  EXPECT_EQ(busy.Text(),
            "work does not fit in the memory the process has free: it needs 195 MiB, 180 MiB of "
            "the 256 MiB the process may use are free");
  // A budget that knows which limit it keeps to names it in its refusals.
  Budget named(
      BudgetSettings{.limit = 256 * kMiB,
                     .floor = 32 * kMiB,
                     .resident = {},
                     .make_room = {},
                     .limit_name = "the limit of its memory cgroup, /sys/fs/cgroup/memory.max"});
  auto refused = named.Queue(300 * kMiB, nullptr);
  ASSERT_TRUE(refused->Refused());
  EXPECT_EQ(RefusalError(refused->Why()).Text(),
            "work never fits in the memory the process may use: it needs 300 MiB, 224 MiB of the "
            "256 MiB the process may use (the limit of its memory cgroup, "
            "/sys/fs/cgroup/memory.max) are free");
}

// Work that learns what more it needs once admitted gets it at once when it fits, ahead of
// those that wait, or at once a refusal with the figures; work that must run gets it
// whatever the figures. It never waits.
TEST(Budget, AcquireNowAdmitsOrRefusesAtOnce) {
  Fixture f;
  auto running = f.Claim(40);
  ASSERT_TRUE(running->Granted());
  std::atomic<int> settled{0};
  auto waiting = f.Claim(60, &settled);  // 40 + 60 + the floor's 10 pass the 100
  ASSERT_FALSE(waiting->Granted());
  auto more = f.budget.AcquireNow(30);
  EXPECT_TRUE(more->Granted());
  EXPECT_EQ(f.budget.Held(), 70u);
  auto too_much = f.budget.AcquireNow(30);
  ASSERT_TRUE(too_much->Refused());
  EXPECT_EQ(too_much->Why().need, 30u);
  EXPECT_EQ(too_much->Why().free, 20u);  // of the 100, the 70 held and the floor's 10
  auto must = f.budget.AcquireNow(30, Urgency::kMustRun);
  EXPECT_TRUE(must->Granted());
  EXPECT_EQ(f.budget.Held(), 100u);
  // Given back, what they held lets the waiter in.
  must.reset();
  more.reset();
  running.reset();
  EXPECT_TRUE(waiting->Granted());
  EXPECT_EQ(settled.load(), 1);
}

TEST(Budget, WhatTheProcessHoldsAtRestCounts) {
  Fixture f;
  f.resident = 70;  // at rest, nothing held: 30 bytes left
  auto a = f.Claim(30);
  EXPECT_TRUE(a->Granted());
  // Work that took more than it said: the resident set less what is held (110 - 30) is the
  // rest, so nothing more fits even though 30 + 10 + 10 would.
  f.resident = 110;
  std::atomic<int> settled{0};
  auto c = f.Claim(10, &settled);
  EXPECT_FALSE(c->Granted());
  EXPECT_FALSE(c->Refused());  // it waits: what is held ends
  f.resident = 60;
  a.reset();  // 60 at rest with nothing held: 10 fit
  EXPECT_TRUE(c->Granted());
  EXPECT_EQ(settled.load(), 1);
}

// Nothing held frees memory for a piece that does not fit beside what is at rest: the
// process makes room, and what fits then starts; what does not is refused at once with its
// figures, and those behind it are settled in turn instead of waiting for it.
TEST(Budget, WhatCannotFitBesideTheRestIsSettledAtOnce) {
  Fixture f;
  f.resident = 70;
  f.droppable = 30;  // kept views: room made brings the rest to 40
  auto fits_after_room = f.Claim(50);
  ASSERT_TRUE(SettlesWithin(*fits_after_room));
  EXPECT_TRUE(fits_after_room->Granted());
  EXPECT_EQ(f.rooms.load(), 1);
  fits_after_room.reset();

  auto refused = f.Claim(70);  // 40 at rest, no more room: 60 free
  ASSERT_TRUE(SettlesWithin(*refused));
  ASSERT_TRUE(refused->Refused());
  EXPECT_EQ(f.rooms.load(), 2);
  const Refusal why = refused->Why();
  EXPECT_FALSE(why.never_fits);
  EXPECT_EQ(why.need, 70u);
  EXPECT_EQ(why.free, 60u);
  EXPECT_EQ(f.budget.Held(), 0u);

  // Queued behind held work, then settled when it ends: the big one refused, the small one
  // behind it admitted, neither left waiting.
  auto held = f.Claim(30);
  std::atomic<int> big_settled{0};
  std::atomic<int> small_settled{0};
  auto big = f.Claim(70, &big_settled);
  auto small = f.Claim(20, &small_settled);
  EXPECT_FALSE(big->Granted() || big->Refused());
  held.reset();
  ASSERT_TRUE(SettlesWithin(*small));
  EXPECT_TRUE(big->Refused());
  EXPECT_TRUE(small->Granted());
  EXPECT_EQ(big_settled.load(), 1);
  EXPECT_EQ(small_settled.load(), 1);
}

// Work that must run waits its turn, and when it cannot fit even with nothing held it runs
// alone; past the capacity too.
TEST(Budget, WorkThatMustRunRunsAlone) {
  Fixture f;
  f.resident = 70;
  auto held = f.Claim(20);
  std::atomic<int> settled{0};
  auto must = f.Claim(95, &settled, Urgency::kMustRun);
  EXPECT_FALSE(must->Granted() || must->Refused());  // behind the held work
  held.reset();
  ASSERT_TRUE(SettlesWithin(*must));
  EXPECT_TRUE(must->Granted());
  EXPECT_EQ(settled.load(), 1);
  auto beside = f.Claim(1);
  EXPECT_FALSE(beside->Granted() || beside->Refused());  // nothing starts beside it
  must.reset();
  EXPECT_TRUE(beside->Granted());
}

// Room is made on the budget's thread: the call that asked for it (here the release of a
// claim, on an I/O thread in the daemon) returns while it is made, and however many ask at
// once, it is made once, and never while work holds memory.
TEST(Budget, RoomIsMadeOnItsOwnThreadOnceAndOnlyWhileNothingIsHeld) {
  const std::thread::id caller = std::this_thread::get_id();
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> rooms{0};
  std::atomic<bool> on_caller{false};
  std::atomic<uint64_t> resident{70};
  Budget budget{BudgetSettings{.limit = 100,
                               .floor = 10,
                               .resident = [&] { return resident.load(); },
                               .make_room =
                                   [&] {
                                     on_caller = std::this_thread::get_id() == caller;
                                     ++rooms;
                                     released.wait();
                                     resident = 20;
                                   },
                               .room_interval = 0ms}};
  auto held = budget.Queue(20, nullptr);
  ASSERT_TRUE(held->Granted());
  auto big = budget.Queue(50, nullptr);  // does not fit beside the 20 held: it waits for them
  std::this_thread::sleep_for(50ms);
  budget.Reconsider();
  EXPECT_EQ(rooms.load(), 0) << "room made while work held memory";
  held.reset();  // returns while room is made
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) waiters.emplace_back([&] { budget.Reconsider(); });
  for (std::thread& t : waiters) t.join();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (rooms.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(on_caller.load());
  EXPECT_FALSE(big->Granted() || big->Refused());
  release.set_value();
  ASSERT_TRUE(SettlesWithin(*big));
  EXPECT_TRUE(big->Granted());
  EXPECT_EQ(rooms.load(), 1);
}

// Made a moment ago, room is not made again until the interval has passed: the piece that
// asks waits for it (it is not refused on the spot). Work that must run does not wait.
TEST(Budget, RoomIsMadeAtMostOnceInItsIntervalUnlessWorkThatMustRunWaits) {
  Fixture f(400ms);
  f.resident = 70;
  auto first = f.Claim(50);  // 50 + 70 > 100 however much room is made
  ASSERT_TRUE(SettlesWithin(*first));
  EXPECT_TRUE(first->Refused());
  EXPECT_EQ(f.rooms.load(), 1);
  const auto asked = std::chrono::steady_clock::now();
  auto second = f.Claim(50);
  std::this_thread::sleep_for(150ms);
  f.budget.Reconsider();
  EXPECT_FALSE(second->Granted() || second->Refused());
  EXPECT_EQ(f.rooms.load(), 1);
  f.droppable = 30;  // the readers built their views again meanwhile
  ASSERT_TRUE(SettlesWithin(*second));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 200ms);
  EXPECT_TRUE(second->Granted());
  EXPECT_EQ(f.rooms.load(), 2);
  second.reset();

  f.resident = 70;
  f.droppable = 10;
  auto must = f.Claim(35, nullptr, Urgency::kMustRun);
  ASSERT_TRUE(SettlesWithin(*must, 300ms)) << "work that must run waited for the interval";
  EXPECT_TRUE(must->Granted());
  EXPECT_EQ(f.rooms.load(), 3);
}

// Work that goes first is ahead of every waiter. Beside what is held it starts at once when
// it fits; when it does not, it waits for the grace alone, then starts all the same.
TEST(Budget, WorkThatGoesFirstIsAheadOfTheQueueAndStartsBesideWhatIsHeld) {
  Fixture f;
  auto held = f.Claim(60);
  std::atomic<int> waiter_settled{0};
  auto waiter = f.Claim(50, &waiter_settled);
  auto quick = f.Claim(30, nullptr, Urgency::kFirst);
  EXPECT_TRUE(quick->Granted());
  EXPECT_FALSE(waiter->Granted());
  quick.reset();

  const auto asked = std::chrono::steady_clock::now();
  auto rollback =
      f.budget.Acquire(base::Context::Background().WithTimeout(10s), 80, Urgency::kFirst);
  ASSERT_TRUE(rollback) << rollback.error().Text();
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(f.budget.Held(), 140u);
  held.reset();
  EXPECT_FALSE(waiter->Granted()) << "started beside the work that went first";
  rollback->reset();
  EXPECT_TRUE(waiter->Granted());
  EXPECT_EQ(waiter_settled.load(), 1);
}

// More for work already admitted: taken at once when it fits and nothing waits, refused
// with its figures otherwise, never waited for.
TEST(Budget, AdmitNowTakesWhatFitsWhenNothingWaits) {
  Fixture f;
  auto held = f.Claim(50);
  auto more = f.budget.AdmitNow(30);
  ASSERT_TRUE(more);
  EXPECT_TRUE((*more)->Granted());
  EXPECT_EQ(f.budget.Held(), 80u);
  auto too_much = f.budget.AdmitNow(20);
  ASSERT_FALSE(too_much);
  EXPECT_EQ(too_much.error().need, 20u);
  EXPECT_EQ(f.budget.Held(), 80u);

  auto waiter = f.Claim(15);
  EXPECT_FALSE(waiter->Granted());
  EXPECT_FALSE(f.budget.AdmitNow(1)) << "taken ahead of a waiter";
  more->reset();
  EXPECT_TRUE(waiter->Granted());
  EXPECT_TRUE(f.budget.AdmitNow(5));
  EXPECT_EQ(f.rooms.load(), 0);
}

// Once room making has ended (at shutdown), what would wait for room is settled without it.
TEST(Budget, AfterRoomMakingEndsNothingWaitsForRoom) {
  Fixture f;
  f.resident = 70;
  auto held = f.Claim(20);
  auto big = f.Claim(50);
  f.budget.EndRoomMaking();
  held.reset();
  EXPECT_TRUE(big->Refused());
  EXPECT_EQ(f.rooms.load(), 0);
  auto must = f.Claim(50, nullptr, Urgency::kMustRun);
  EXPECT_TRUE(must->Granted());
}

TEST(Budget, AcquireBlocksUntilSettledOrTheContextEnds) {
  Fixture f;
  auto held = f.Claim(80);
  auto late = f.budget.Acquire(base::Context::Background().WithTimeout(50ms), 20);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::kDeadlineExceeded));
  EXPECT_EQ(f.budget.Held(), 80u);

  // Refused once what was held ends, not at its context's end: a background context never
  // ends.
  auto refused = std::async(std::launch::async,
                            [&f] { return f.budget.Acquire(base::Context::Background(), 85); });
  EXPECT_EQ(refused.wait_for(100ms), std::future_status::timeout);
  f.resident = 20;
  held.reset();
  auto no = refused.get();
  ASSERT_FALSE(no);
  EXPECT_TRUE(base::Is(no.error(), kDoesNotFit));
  held = f.Claim(80);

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
