#include "host/memory/budget.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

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

struct Budget::RoomThread {
  std::condition_variable asked;  // with mu_
  std::once_flag end_once;
  std::thread thread;
};

Budget::Budget(BudgetSettings settings)
    : settings_(std::move(settings)), room_(std::make_unique<RoomThread>()) {
  if (settings_.make_room) room_->thread = std::thread([this] { MakeRoomWhenAsked(); });
}

Budget::~Budget() { EndRoomMaking(); }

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

uint64_t Budget::RestLocked() {
  const uint64_t resident = settings_.resident ? settings_.resident() : 0;
  if (held_ == 0) idle_resident_ = resident;
  // Work admitted a moment ago may not have taken its memory yet, so the resident set less
  // what is held may understate the rest: the sample taken while nothing was held stands.
  uint64_t rest = std::max(settings_.floor, idle_resident_);
  if (resident > held_) rest = std::max(rest, resident - held_);
  return rest;
}

bool Budget::SettleLocked(bool room_made, Calls& calls) {
  if (waiting_.empty()) return false;
  const uint64_t rest = RestLocked();
  const Clock::time_point now = Clock::now();
  const bool can_make_room = settings_.make_room && !room_ended_;
  while (!waiting_.empty()) {
    Entry& head = *waiting_.front();
    const bool fits = held_ + head.bytes + rest <= settings_.limit;
    if (!fits && held_ > 0) {
      // What is held ends, and gives its memory back; work that goes first waits for that
      // only so long.
      if (head.urgency != Urgency::kFirst || now - head.queued_at < settings_.first_grace) break;
    } else if (!fits && !room_made && can_make_room) {
      return true;
    }
    if (fits || head.urgency != Urgency::kMayRefuse) {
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
  {
    std::lock_guard lock(mu_);
    if (SettleLocked(false, calls)) {
      room_wanted_ = true;
      room_->asked.notify_one();
    }
  }
  for (auto& call : calls) call();
}

void Budget::MakeRoomWhenAsked() {
  std::unique_lock lock(mu_);
  for (;;) {
    room_->asked.wait(lock, [this] { return room_wanted_ || room_ended_; });
    if (room_ended_) return;
    room_wanted_ = false;
    Calls calls;
    bool make = SettleLocked(false, calls);
    std::optional<Clock::time_point> not_before;
    // Work that must run does not wait for the interval: nothing would refuse it, so room
    // made is all that stands between it and running beyond the limit.
    if (make && waiting_.front()->urgency == Urgency::kMayRefuse && room_made_at_ &&
        Clock::now() < *room_made_at_ + settings_.room_interval) {
      make = false;
      not_before = *room_made_at_ + settings_.room_interval;
    }
    lock.unlock();
    for (auto& call : calls) call();
    calls.clear();
    // Nothing is held now, and nothing behind the head that waits for room starts before
    // it: nothing admitted holds memory while room is made.
    if (make) settings_.make_room();
    lock.lock();
    if (make) {
      room_made_at_ = Clock::now();
      (void)SettleLocked(true, calls);
      lock.unlock();
      for (auto& call : calls) call();
      lock.lock();
    } else if (not_before) {
      // Looked at again at the interval's end, or when asked before it (each waiter asks
      // every tenth of a second, and the head may have changed).
      room_->asked.wait_until(lock, *not_before, [this] { return room_wanted_ || room_ended_; });
      room_wanted_ = true;
    }
  }
}

void Budget::EndRoomMaking() {
  std::call_once(room_->end_once, [this] {
    {
      std::lock_guard lock(mu_);
      room_ended_ = true;
    }
    room_->asked.notify_all();
    if (room_->thread.joinable()) room_->thread.join();
  });
  // What waited for room is settled without it.
  Settle();
}

std::unique_ptr<Budget::Claim> Budget::Queue(uint64_t bytes, std::function<void()> settled,
                                             Urgency urgency) {
  auto entry = std::make_shared<Entry>();
  entry->bytes = bytes;
  entry->urgency = urgency;
  entry->queued_at = Clock::now();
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
    if (urgency == Urgency::kFirst) {
      auto after = std::find_if(waiting_.begin(), waiting_.end(),
                                [](const auto& e) { return e->urgency != Urgency::kFirst; });
      waiting_.insert(after, entry);
    } else {
      waiting_.push_back(entry);
    }
    head = waiting_.front() == entry;
  }
  // At the head of the queue, it may be settled now; behind others, it is settled after them.
  if (head) Settle();
  return claim;
}

std::expected<std::unique_ptr<Budget::Claim>, Refusal> Budget::AdmitNow(uint64_t bytes) {
  std::unique_ptr<Claim> claim = AdmitAtOnce(bytes, Urgency::kMayRefuse, /*behind_waiters=*/true);
  if (claim->Refused()) return std::unexpected(claim->Why());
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
  return AdmitAtOnce(bytes, urgency, /*behind_waiters=*/false);
}

std::unique_ptr<Budget::Claim> Budget::AdmitAtOnce(uint64_t bytes, Urgency urgency,
                                                   bool behind_waiters) {
  auto entry = std::make_shared<Entry>();
  entry->bytes = bytes;
  entry->urgency = urgency;
  entry->queued_at = Clock::now();
  auto claim = std::make_unique<Claim>(*this, entry);
  std::lock_guard lock(mu_);
  const uint64_t rest = RestLocked();
  const bool fits = held_ + bytes + rest <= settings_.limit;
  if (urgency == Urgency::kMustRun || (fits && !(behind_waiters && !waiting_.empty()))) {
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
