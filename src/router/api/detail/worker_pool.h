// The HTTP server's handler threads: made on demand up to a maximum, each kept for later
// tasks, so that a slow handler stalls no I/O thread and no other request.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace corvane::api::detail {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Runs `task` on a pool thread; dropped once Stop has begun.
  void Submit(std::move_only_function<void()> task);
  // Lets the running tasks finish, drops the queued ones and joins every thread.
  void Stop();

 private:
  void Run();

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::list<std::thread> threads_;
  size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace corvane::api::detail
