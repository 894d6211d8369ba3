// The HTTP server's handler threads: made on demand up to a maximum, so that a slow handler
// stalls no I/O thread. A thread that has had nothing to do for the idle limit ends and
// gives back what it held: its JSON caches and the heap's free pages. The thread that went
// idle last is the first to get new work, so that the pool shrinks to what the load needs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::api::detail {

class WorkerPool {
 public:
  WorkerPool(size_t max_threads, std::chrono::nanoseconds idle_limit);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Runs `task` on a pool thread, at once when one is free or may be made, else after the
  // tasks queued before it; dropped once Stop has begun.
  void Submit(std::move_only_function<void()> task);
  // Lets the running tasks finish, drops the queued ones and joins every thread.
  void Stop();
  // Threads alive now, busy or idle.
  [[nodiscard]] size_t Threads();

 private:
  // A thread waiting for work; Submit hands a task straight to the one that waited least.
  struct Waiter {
    std::condition_variable cv;
    std::move_only_function<void()> task;
  };
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void Run(Worker* self);
  // Joins the threads that have ended; called with `mu_` held.
  void ReapLocked();

  const size_t max_threads_;
  const std::chrono::nanoseconds idle_limit_;
  std::mutex mu_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<Waiter*> waiting_;  // the last one waited least
  std::list<Worker> workers_;
  size_t alive_ = 0;
  bool stopped_ = false;
};

}  // namespace corvane::api::detail
