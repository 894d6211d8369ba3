#include "host/memory/budget.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

namespace corvane::memory {

const base::Error kNeverFits("work never fits in the memory the process may use");

Budget::Budget(BudgetSettings settings) : settings_(std::move(settings)) {}

Budget::~Budget() = default;

uint64_t Budget::Capacity() const {
  return settings_.limit > settings_.floor ? settings_.limit - settings_.floor : 0;
}

uint64_t Budget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::list<std::function<void()>> Budget::AdmitLocked() {
  std::list<std::function<void()>> granted;
  if (waiting_.empty()) return granted;
  const uint64_t resident = settings_.resident ? settings_.resident() : 0;
  if (held_ == 0) idle_resident_ = resident;
  // Work admitted a moment ago may not have taken its memory yet, so the resident set less
  // what is held may understate the rest: the sample taken while nothing was held stands.
  uint64_t rest = std::max(settings_.floor, idle_resident_);
  if (resident > held_) rest = std::max(rest, resident - held_);
  while (!waiting_.empty()) {
    Entry& head = *waiting_.front();
    if (held_ + head.bytes + rest > settings_.limit) break;
    head.admitted = true;
    held_ += head.bytes;
    if (head.granted) granted.push_back(std::move(head.granted));
    waiting_.pop_front();
  }
  return granted;
}

std::expected<std::unique_ptr<Budget::Claim>, base::Error> Budget::Queue(
    uint64_t bytes, std::function<void()> granted) {
  if (bytes > Capacity()) return std::unexpected(kNeverFits);
  auto entry = std::make_shared<Entry>();
  entry->bytes = bytes;
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(entry);
    // Alone in the queue, it may start now; its callback is set only if it has to wait.
    if (waiting_.size() == 1) (void)AdmitLocked();
    if (!entry->admitted) entry->granted = std::move(granted);
  }
  return std::make_unique<Claim>(*this, std::move(entry));
}

std::expected<std::unique_ptr<Budget::Claim>, base::Error> Budget::Acquire(const base::Context& ctx,
                                                                           uint64_t bytes) {
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool granted = false;
  };
  auto wake = std::make_shared<Wake>();
  auto claim = Queue(bytes, [wake] {
    std::lock_guard lock(wake->mu);
    wake->granted = true;
    wake->cv.notify_all();
  });
  if (!claim) return claim;
  // Woken when admitted; every tenth of a second it looks at the context and at the memory
  // at rest again.
  constexpr auto kTick = std::chrono::milliseconds(100);
  while (!(*claim)->Granted()) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    std::unique_lock lock(wake->mu);
    if (!wake->cv.wait_for(lock, kTick, [&wake] { return wake->granted; })) {
      lock.unlock();
      Reconsider();
    }
  }
  return claim;
}

void Budget::Reconsider() {
  std::list<std::function<void()>> granted;
  {
    std::lock_guard lock(mu_);
    granted = AdmitLocked();
  }
  for (auto& call : granted) call();
}

void Budget::Leave(const std::shared_ptr<Entry>& entry) {
  std::list<std::function<void()>> granted;
  {
    std::lock_guard lock(mu_);
    if (entry->admitted) {
      held_ -= entry->bytes;
    } else {
      const bool head = !waiting_.empty() && waiting_.front() == entry;
      waiting_.remove(entry);
      // Those behind the head waited for it alone.
      if (!head) return;
    }
    granted = AdmitLocked();
  }
  for (auto& call : granted) call();
}

Budget::Claim::~Claim() { budget_.Leave(entry_); }

bool Budget::Claim::Granted() const {
  std::lock_guard lock(budget_.mu_);
  return entry_->admitted;
}

}  // namespace corvane::memory
