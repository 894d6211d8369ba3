// A settable clock for tests; safe to read and move from several threads.
#pragma once

#include <chrono>
#include <mutex>

#include "base/clock.h"
#include "base/time.h"

namespace corvane::testing {

class FakeClock final : public base::Clock {
 public:
  // Starts at `start` (the zero time by default).
  explicit FakeClock(base::Time start = base::Time()) : now_(start) {}

  [[nodiscard]] base::Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void Set(base::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

  // Moves the clock by `d` (backwards when negative) and returns the new time.
  base::Time Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
    return now_;
  }

 private:
  mutable std::mutex mu_;
  base::Time now_;
};

}  // namespace corvane::testing
