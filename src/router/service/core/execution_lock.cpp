#include "router/service/core/execution_lock.h"

#include <chrono>

namespace corvane::service {
namespace {

// How often a waiting runtime plan looks at its context; a release wakes it at once.
constexpr std::chrono::milliseconds kContextPoll{100};

}  // namespace

ExecutionLock::Turn::~Turn() {
  if (lock_ != nullptr) lock_->Release();
}

ExecutionLock::Turn ExecutionLock::ForConfiguration() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return !running_ && runtime_waiting_ == 0; });
  running_ = true;
  return Turn(this);
}

std::optional<ExecutionLock::Turn> ExecutionLock::ForRuntime(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // Counted as waiting before the first look: a configuration plan that ends now hands the
  // turn over instead of taking it again, whichever thread the scheduler runs first.
  ++runtime_waiting_;
  while (running_) {
    if (ctx.Err()) {
      // A plan still runs: the configuration plans behind this one wake when it ends.
      --runtime_waiting_;
      return std::nullopt;
    }
    changed_.wait_for(lock, kContextPoll);
  }
  --runtime_waiting_;
  running_ = true;
  return Turn(this);
}

void ExecutionLock::Release() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  changed_.notify_all();
}

}  // namespace corvane::service
