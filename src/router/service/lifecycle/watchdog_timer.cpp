#include "router/service/lifecycle/watchdog_timer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace corvane::service {

struct WatchdogTimer::State {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<Clock::time_point> due;
  std::function<void()> callback;
  bool closing = false;
  std::thread thread;

  void Run() {
    std::unique_lock lock(mu);
    while (!closing) {
      if (!due) {
        changed.wait(lock);
        continue;
      }
      if (Clock::now() < *due) {
        // Re-armed, stopped or closed meanwhile: every case is looked at again.
        changed.wait_until(lock, *due);
        continue;
      }
      std::function<void()> fire = std::exchange(callback, nullptr);
      due.reset();
      lock.unlock();
      fire();
      fire = nullptr;  // the callback's captures go before the lock is taken again
      lock.lock();
    }
  }
};

WatchdogTimer::WatchdogTimer() : state_(std::make_unique<State>()) {}

WatchdogTimer::~WatchdogTimer() { Close(); }

void WatchdogTimer::Close() {
  std::thread thread;
  {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
    state_->due.reset();
    state_->callback = nullptr;
    thread = std::move(state_->thread);
  }
  state_->changed.notify_all();
  if (thread.joinable()) thread.join();
}

void WatchdogTimer::Arm(std::chrono::nanoseconds delay, std::function<void()> callback) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closing) return;
    state_->due = Clock::now() + std::max(delay, std::chrono::nanoseconds::zero());
    state_->callback = std::move(callback);
    if (!state_->thread.joinable())
      state_->thread = std::thread([state = state_.get()] { state->Run(); });
  }
  state_->changed.notify_all();
}

void WatchdogTimer::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->due.reset();
    state_->callback = nullptr;
  }
  state_->changed.notify_all();
}

std::optional<WatchdogTimer::Clock::time_point> WatchdogTimer::Due() const {
  std::lock_guard lock(state_->mu);
  return state_->due;
}

}  // namespace corvane::service
