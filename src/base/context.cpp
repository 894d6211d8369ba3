/*
 * Contexts share a mutex-guarded state that ends once, with the first cause winning. Cancelling
 * pushes the cause down through weak child links, while a deadline is copied into each child and
 * noticed only when someone checks or waits. No thread or timer is involved.
 */
#include "base/context.h"

#include <condition_variable>
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::base {

const Error kCanceled("context canceled");
const Error kDeadlineExceeded("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  size_t prune_at = 8;

  // Ends this state and, outside its lock, its children.
  void End(const Error& cause) {
    // The list is moved out so that children are ended without holding this lock; the early return
    // keeps the first cause.
    std::vector<std::weak_ptr<State>> to_end;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = cause;
      to_end.swap(children);
    }
    cv.notify_all();
    for (auto& weak : to_end) {
      if (auto child = weak.lock()) child->End(cause);
    }
  }

  // The error once ended; a passed deadline ends the state on the spot.
  std::optional<Error> Check() {
    {
      std::lock_guard lock(mu);
      if (err) return err;
      if (!deadline || Clock::now() < *deadline) return std::nullopt;
    }
    // End takes the same mutex, so the lock is dropped first. Another thread may cancel in that
    // gap, hence err is read again rather than assumed.
    End(kDeadlineExceeded);
    std::lock_guard lock(mu);
    return err;
  }
};

Context Context::Background() { return Context(nullptr); }

Context Context::Child(std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<State>();
  if (state_) {
    std::optional<Error> parent_err;
    {
      std::lock_guard lock(state_->mu);
      if (state_->deadline && (!deadline || *state_->deadline < *deadline)) {
        deadline = state_->deadline;
      }
      // Reading err and registering the child under one lock means a concurrent End either finds
      // the child in the list or is seen here.
      parent_err = state_->err;
      if (!parent_err) {
        if (state_->children.size() >= state_->prune_at) {
          std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
          // Doubling the threshold keeps pruning rare: with 10 live children left, the next sweep
          // comes at 20.
          state_->prune_at = std::max<size_t>(8, state_->children.size() * 2);
        }
        state_->children.push_back(child);
      }
    }
    if (parent_err) child->err = parent_err;
  }
  child->deadline = deadline;
  return Context(child);
}

Context Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  return Child(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

Context Context::WithDeadline(Clock::time_point deadline) const { return Child(deadline); }

Context Context::WithCancel() const { return Child(std::nullopt); }

void Context::Cancel() const {
  if (state_) state_->End(kCanceled);
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  return state_->Check();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(std::chrono::nanoseconds wait) const {
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  {
    std::unique_lock lock(state_->mu);
    // Nothing notifies the condition variable when a deadline passes, so the wait is cut short
    // there and Err() below ends the state.
    if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
    state_->cv.wait_until(lock, until, [&] { return state_->err.has_value(); });
  }
  return Err().has_value();
}

}  // namespace corvane::base
