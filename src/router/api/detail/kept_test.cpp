#include "router/api/detail/kept.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace corvane::api::detail {
namespace {

using namespace std::chrono_literals;

ChangeMark At(uint64_t generation, std::chrono::steady_clock::time_point at) {
  return {.generation = generation, .at = at};
}

void OnAnotherThread(const std::function<void()>& fn) { std::thread(fn).join(); }

// A thread that holds a copy reads what another thread kept or dropped after it, and
// another instance's value stays apart; marks and the age limit decide as they do for Kept.
TEST(KeptCopies, AThreadReadsWhatWasKeptLastWhereverItWasKept) {
  const auto t0 = std::chrono::steady_clock::now();
  KeptCopies<std::string> kept(10s);
  KeptCopies<std::string> other;
  auto seen = [&kept](const ChangeMark& now) {
    const std::string* value = kept.Find(now);
    return value != nullptr ? *value : "none";
  };
  EXPECT_EQ(seen(At(1, t0)), "none");
  OnAnotherThread([&] {
    kept.Keep(At(1, t0), "first");
    other.Keep(At(1, t0), "other");
  });
  EXPECT_EQ(seen(At(1, t0 + 1s)), "first");
  EXPECT_EQ(*other.Find(At(1, t0 + 1s)), "other");
  // Another generation, or past the age limit: not served.
  EXPECT_EQ(seen(At(2, t0 + 1s)), "none");
  EXPECT_EQ(seen(At(1, t0 + 10s)), "none");

  OnAnotherThread([&] { kept.Keep(At(2, t0 + 2s), "second"); });
  EXPECT_EQ(seen(At(2, t0 + 3s)), "second");
  // A read begun before the kept one does not take its place.
  OnAnotherThread([&] { kept.Keep(At(2, t0 + 1s), "older"); });
  EXPECT_EQ(seen(At(2, t0 + 3s)), "second");
  OnAnotherThread([&] { EXPECT_EQ(*kept.Find(At(2, t0 + 3s)), "second"); });

  OnAnotherThread([&] { kept.Forget(); });
  EXPECT_EQ(seen(At(2, t0 + 3s)), "none");
  EXPECT_EQ(*other.Find(At(1, t0 + 1s)), "other");
}

}  // namespace
}  // namespace corvane::api::detail
