/*
 * Makes plan ids from a clock reading and six random bytes written in hex, and fills buffers from
 * the kernel's random source. A failed fill changes the form of the id instead of reaching the
 * caller as an error.
 */
#include "router/compile/plan_id.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace corvane::compile {

base::Status SystemRandom::Fill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked, so the next pass asks for the rest after
    // `done`. A signal gives EINTR, which repeats the same request.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return std::unexpected(base::Error(base::Sprintf("getrandom: %s", std::strerror(err))));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string NewPlanID(RandomSource& random, const base::Clock& clock) {
  std::array<uint8_t, 6> bytes{};
  if (!random.Fill(bytes)) {
    // Without a random part, two such ids differ only if their nanosecond readings do.
    return base::Sprintf("plan-%d", clock.Now().UnixNanos());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0f]);
  }
  return base::Sprintf("plan-%d-%s", clock.Now().UnixSeconds(), hex);
}

std::string NewPlanID() {
  const PlanStamp system = SystemPlanStamp();
  return NewPlanID(system.random, system.clock);
}

PlanStamp SystemPlanStamp() {
  // Neither keeps state, so one of each serves every thread.
  static SystemRandom random;
  static const base::SystemClock clock;
  return PlanStamp{random, clock};
}

}  // namespace corvane::compile
