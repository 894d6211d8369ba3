#include "cmd/corvane/tasks.h"

#include <condition_variable>
#include <mutex>

#include "base/json/thread_caches.h"

namespace corvane::corvane {

// Kept by every task's thread too, so that a detached one still finds it.
struct BackgroundTasks::Shared {
  std::mutex mu;
  std::condition_variable done;
  int running = 0;
};

BackgroundTasks::BackgroundTasks() : shared_(std::make_shared<Shared>()) {}

BackgroundTasks::~BackgroundTasks() { (void)WaitAll(std::chrono::nanoseconds::max()); }

void BackgroundTasks::Start(std::function<void()> body) {
  {
    std::lock_guard lock(shared_->mu);
    ++shared_->running;
  }
  threads_.emplace_back([shared = shared_, body = std::move(body)] {
    body();
    // A task that has ended (the start-up reconcile) gives back what it took.
    json::ReleaseThreadMemory();
    std::lock_guard lock(shared->mu);
    --shared->running;
    shared->done.notify_all();
  });
}

bool BackgroundTasks::WaitAll(std::chrono::nanoseconds timeout) {
  bool all = false;
  {
    std::unique_lock lock(shared_->mu);
    auto ended = [this] { return shared_->running == 0; };
    if (timeout == std::chrono::nanoseconds::max()) {
      shared_->done.wait(lock, ended);
      all = true;
    } else {
      all = shared_->done.wait_for(lock, timeout, ended);
    }
  }
  for (std::thread& t : threads_) {
    if (all) {
      t.join();
    } else {
      t.detach();
    }
  }
  threads_.clear();
  return all;
}

}  // namespace corvane::corvane
