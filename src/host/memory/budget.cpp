#include "host/memory/budget.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "base/format.h"

namespace corvane::memory {

const base::Error kNeverFits("work never fits in the memory the process may use");
const base::Error kDoesNotFit("work does not fit in the memory the process has free");

base::Error RefusalError(const Refusal& refusal) {
  const base::Error& cause = refusal.never_fits ? kNeverFits : kDoesNotFit;
  const std::string name = refusal.limit_name.empty() ? "" : " (" + refusal.limit_name + ")";
  return base::Error::Wrapping(
      base::Sprintf("%s: it needs %d MiB, %d MiB of the %d MiB the process may use%s are free",
                    cause.Text(), NeedMiB(refusal.need), FreeMiB(refusal.free),
                    FreeMiB(refusal.limit), name),
      {cause});
}

Budget::Budget(BudgetSettings settings) : settings_(std::move(settings)) {}

Budget::~Budget() = default;

uint64_t Budget::Capacity() const {
  return settings_.limit > settings_.floor ? settings_.limit - settings_.floor : 0;
}

uint64_t Budget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

Refusal Budget::RefusalOf(uint64_t bytes, uint64_t rest) const {
  return {.never_fits = bytes > Capacity(),
          .need = bytes,
          .free = settings_.limit > rest ? settings_.limit - rest : 0,
          .limit = settings_.limit,
          .limit_name = settings_.limit_name};
}

bool Budget::SettleLocked(bool room_made, Calls& calls) {
  if (waiting_.empty()) return false;
  const uint64_t resident = settings_.resident ? settings_.resident() : 0;
  if (held_ == 0) idle_resident_ = resident;
  // Work admitted a moment ago may not have taken its memory yet, so the resident set less
  // what is held may understate the rest: the sample taken while nothing was held stands.
  uint64_t rest = std::max(settings_.floor, idle_resident_);
  if (resident > held_) rest = std::max(rest, resident - held_);
  while (!waiting_.empty()) {
    Entry& head = *waiting_.front();
    const bool fits = held_ + head.bytes + rest <= settings_.limit;
    if (!fits && held_ > 0) break;  // what is held ends, and gives its memory back
    if (!fits && !room_made && settings_.make_room) return true;
    if (fits || head.urgency == Urgency::kMustRun) {
      head.state = State::kAdmitted;
      held_ += head.bytes;
    } else {
      head.state = State::kRefused;
      head.refusal = RefusalOf(head.bytes, rest);
    }
    if (head.settled) calls.push_back(std::move(head.settled));
    waiting_.pop_front();
  }
  return false;
}

void Budget::Settle() {
  Calls calls;
  bool room;
  {
    std::lock_guard lock(mu_);
    room = SettleLocked(false, calls);
  }
  for (auto& call : calls) call();
  if (!room) return;
  {
    std::lock_guard room_lock(room_mu_);
    settings_.make_room();
  }
  calls.clear();
  {
    std::lock_guard lock(mu_);
    (void)SettleLocked(true, calls);
  }
  for (auto& call : calls) call();
}

std::unique_ptr<Budget::Claim> Budget::Queue(uint64_t bytes, std::function<void()> settled,
                                             Urgency urgency) {
  auto entry = std::make_shared<Entry>();
  entry->bytes = bytes;
  entry->urgency = urgency;
  auto claim = std::make_unique<Claim>(*this, entry);
  if (urgency == Urgency::kMayRefuse && bytes > Capacity()) {
    entry->state = State::kRefused;
    std::lock_guard lock(mu_);
    entry->refusal = RefusalOf(bytes, std::max(settings_.floor, idle_resident_));
    return claim;
  }
  entry->settled = std::move(settled);
  bool head = false;
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(entry);
    head = waiting_.size() == 1;
  }
  // Alone in the queue, it may be settled now; behind others, it is settled after them.
  if (head) Settle();
  return claim;
}

std::expected<std::unique_ptr<Budget::Claim>, base::Error> Budget::Acquire(const base::Context& ctx,
                                                                           uint64_t bytes,
                                                                           Urgency urgency) {
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool settled = false;
  };
  auto wake = std::make_shared<Wake>();
  auto claim = Queue(
      bytes,
      [wake] {
        std::lock_guard lock(wake->mu);
        wake->settled = true;
        wake->cv.notify_all();
      },
      urgency);
  // Woken when settled; every tenth of a second it looks at the context and at the memory
  // at rest again.
  constexpr auto kTick = std::chrono::milliseconds(100);
  while (!claim->Granted()) {
    if (claim->Refused()) return std::unexpected(RefusalError(claim->Why()));
    if (auto err = ctx.Err()) return std::unexpected(*err);
    std::unique_lock lock(wake->mu);
    if (!wake->cv.wait_for(lock, kTick, [&wake] { return wake->settled; })) {
      lock.unlock();
      Reconsider();
    }
  }
  return claim;
}

std::unique_ptr<Budget::Claim> Budget::AcquireNow(uint64_t bytes, Urgency urgency) {
  auto entry = std::make_shared<Entry>();
  entry->bytes = bytes;
  entry->urgency = urgency;
  auto claim = std::make_unique<Claim>(*this, entry);
  std::lock_guard lock(mu_);
  const uint64_t resident = settings_.resident ? settings_.resident() : 0;
  if (held_ == 0) idle_resident_ = resident;
  // What the process holds at rest, as SettleLocked counts it.
  uint64_t rest = std::max(settings_.floor, idle_resident_);
  if (resident > held_) rest = std::max(rest, resident - held_);
  if (urgency == Urgency::kMustRun || held_ + bytes + rest <= settings_.limit) {
    entry->state = State::kAdmitted;
    held_ += bytes;
  } else {
    entry->state = State::kRefused;
    // What it could have had: the limit less what is held and the rest.
    entry->refusal = RefusalOf(bytes, rest + held_);
  }
  return claim;
}

void Budget::Reconsider() { Settle(); }

void Budget::Leave(const std::shared_ptr<Entry>& entry) {
  {
    std::lock_guard lock(mu_);
    if (entry->state == State::kAdmitted) {
      held_ -= entry->bytes;
    } else if (entry->state == State::kWaiting) {
      const bool head = !waiting_.empty() && waiting_.front() == entry;
      waiting_.remove(entry);
      // Those behind the head waited for it alone.
      if (!head) return;
    } else {
      return;
    }
  }
  Settle();
}

Budget::Claim::~Claim() { budget_.Leave(entry_); }

bool Budget::Claim::Granted() const {
  std::lock_guard lock(budget_.mu_);
  return entry_->state == State::kAdmitted;
}

bool Budget::Claim::Refused() const {
  std::lock_guard lock(budget_.mu_);
  return entry_->state == State::kRefused;
}

Refusal Budget::Claim::Why() const {
  std::lock_guard lock(budget_.mu_);
  return entry_->refusal;
}

}  // namespace corvane::memory
