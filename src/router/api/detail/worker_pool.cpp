/*
 * Runs tasks on threads that wait, each with its own condition variable, in a stack of idle ones.
 * Submit hands a task to the top waiter, or queues it and starts a thread if the limit allows; Run
 * empties the queue before it goes idle. One mutex guards all shared state and is released while a
 * task runs.
 */
#include "router/api/detail/worker_pool.h"

#include <algorithm>
#include <utility>

#include "base/json/thread_caches.h"

namespace corvane::api::detail {

// A limit of zero becomes one, or queued tasks would never get a thread.
WorkerPool::WorkerPool(size_t max_threads, std::chrono::nanoseconds idle_limit)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_limit_(idle_limit) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(std::move_only_function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  ReapLocked();
  if (!waiting_.empty()) {
    Waiter* waiter = waiting_.back();
    // Taken off the list under the lock, so that the next Submit cannot pick the same waiter and
    // overwrite its task.
    waiting_.pop_back();
    waiter->task = std::move(task);
    waiter->cv.notify_one();
    return;
  }
  queue_.push_back(std::move(task));
  if (alive_ < max_threads_) {
    ++alive_;
    // Run keeps this pointer, so the workers live in a list, whose elements never move.
    Worker& worker = workers_.emplace_back();
    worker.thread = std::thread([this, self = &worker] { Run(self); });
  }
}

void WorkerPool::Stop() {
  std::deque<std::move_only_function<void()>> dropped;
  std::vector<std::move_only_function<void()>> handed;
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    for (Waiter* waiter : waiting_) {
      if (waiter->task) handed.push_back(std::move(waiter->task));
      waiter->cv.notify_one();
    }
    workers.splice(workers.end(), workers_);
  }
  // Joined without the lock, which each ending thread takes again to set its done flag.
  for (Worker& worker : workers) worker.thread.join();
}

size_t WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  return alive_;
}

void WorkerPool::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();  // it has only its exit left
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerPool::Run(Worker* self) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::move_only_function<void()> task;
    if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
    } else if (!stopped_) {
      Waiter waiter;
      waiting_.push_back(&waiter);
      waiter.cv.wait_for(lock, idle_limit_, [&] { return waiter.task != nullptr || stopped_; });
      // The waiter lives on this thread's stack, so its pointer must leave the list before the
      // scope ends; after a handover Submit has already removed it.
      if (waiter.task == nullptr || stopped_) std::erase(waiting_, &waiter);
      if (!stopped_) task = std::move(waiter.task);
    }
    if (task == nullptr) break;  // idle past the limit, or stopping
    lock.unlock();
    task();
    task = nullptr;  // what the task captured goes before the lock is taken again
    lock.lock();
  }
  // Counted out before the memory is released, so that Submit may start a replacement meanwhile.
  --alive_;
  lock.unlock();
  // What this thread held goes back to the system: its caches and the freed heap would
  // otherwise stay resident for good.
  json::ReleaseThreadMemory();
  lock.lock();
  self->done = true;
}

}  // namespace corvane::api::detail
