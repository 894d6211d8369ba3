// The daemon's background tasks (the schedulers and the start-up reconciliation), each on a
// thread of its own, and the bounded wait for them at shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace corvane::corvane {

// Not thread-safe: one owner starts and waits.
class BackgroundTasks {
 public:
  BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  // Waits for every task that was not waited for.
  ~BackgroundTasks();

  void Start(std::function<void()> body);
  // Waits until every task has returned (their threads joined) or `timeout` has passed;
  // true when all returned. Those still running then are left running, detached: whatever
  // they use must stay alive until the process ends.
  [[nodiscard]] bool WaitAll(std::chrono::nanoseconds timeout);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};

}  // namespace corvane::corvane
