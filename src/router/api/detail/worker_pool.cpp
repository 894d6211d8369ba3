#include "router/api/detail/worker_pool.h"

#include <utility>

namespace corvane::api::detail {

WorkerPool::WorkerPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(std::move_only_function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  queue_.push_back(std::move(task));
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { Run(); });
  } else {
    cv_.notify_one();
  }
}

void WorkerPool::Stop() {
  std::list<std::thread> threads;
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
    dropped.swap(queue_);
  }
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
    --idle_;
    if (stopped_) return;
    std::move_only_function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace corvane::api::detail
