// The source of the current time, so that code reading the time can be tested with a
// fake (corvane::testing::FakeClock).
#pragma once

#include "base/time.h"

namespace corvane::base {

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual Time Now() const = 0;
};

// The system's real-time clock, in UTC.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] Time Now() const override { return Time::Now(); }
};

}  // namespace corvane::base
