// The one-shot timer behind the confirmation watchdog. It is armed and stopped under the
// configuration lock while its callback takes that same lock, so neither Arm nor Stop ever
// waits for a callback: one thread of its own waits for the due time and runs the callback
// with no lock of the timer held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace corvane::service {

class WatchdogTimer {
 public:
  using Clock = std::chrono::steady_clock;

  WatchdogTimer();
  WatchdogTimer(const WatchdogTimer&) = delete;
  WatchdogTimer& operator=(const WatchdogTimer&) = delete;
  // Forgets the armed firing and waits for a callback already running to end. The owner
  // must not hold a lock that the callback takes.
  ~WatchdogTimer();

  // Replaces the armed firing, if any, by one that runs `callback` once after `delay` (at
  // once when it is zero or less). The thread starts with the first call.
  void Arm(std::chrono::nanoseconds delay, std::function<void()> callback);
  // Forgets the armed firing, if any; a callback that has already started runs to its end.
  void Stop();
  // Forgets the armed firing and waits for a callback already running to end, as the
  // destructor does; Arm does nothing after it. The caller must not hold a lock that the
  // callback takes.
  void Close();
  // When the armed firing is due; none when nothing is armed.
  [[nodiscard]] std::optional<Clock::time_point> Due() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::service
