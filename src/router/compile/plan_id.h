// Identifiers of compiled plans.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace corvane::compile {

// A source of cryptographically random bytes.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of `out`, or fails.
  [[nodiscard]] virtual base::Status Fill(std::span<uint8_t> out) = 0;
};

// The operating system's random source (getrandom). Safe to call from any thread.
class SystemRandom final : public RandomSource {
 public:
  [[nodiscard]] base::Status Fill(std::span<uint8_t> out) override;
};

// "plan-<Unix seconds>-<12 lower-case hex digits>" from 6 random bytes; when the source
// fails, "plan-<Unix nanoseconds>" without a random part. Never fails.
[[nodiscard]] std::string NewPlanID(RandomSource& random, const base::Clock& clock);

// The same with the system's random source and clock.
[[nodiscard]] std::string NewPlanID();

// Where a compiled plan's id and creation time come from: the system's sources, or a
// test's fakes.
struct PlanStamp {
  RandomSource& random;
  const base::Clock& clock;
};

// The system's random source and clock; safe from any thread.
[[nodiscard]] PlanStamp SystemPlanStamp();

}  // namespace corvane::compile
