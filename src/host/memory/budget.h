// A budget of memory for a process's large work. Each piece of work asks for the bytes it
// is estimated to take and holds them from its admission until it ends; a new piece starts
// only while its estimate fits beside what is held and what the process holds at rest, and
// the pieces start in the order they asked. How much a piece takes is its caller's
// estimate; the budget only counts.
//
// The daemon builds one at start from ReadLimit (limit.h) with a floor of 32 MiB. The API's
// large work, the start-up reconcile, the feed refreshes and the confirmation watchdog's
// rollback wait for it, with the estimates of router/service/memory (per byte of the posted
// body and of the stored document).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace corvane::memory {

// Work whose estimate is past Budget::Capacity(): it would not fit even alone.
extern const base::Error kNeverFits;  // "work never fits in the memory the process may use"

struct BudgetSettings {
  uint64_t limit = 0;  // the memory the process may use (ReadLimit)
  // What the process holds at rest at the least: its code, threads and the store's cache.
  // A piece of work may hold at most limit - floor.
  uint64_t floor = 0;
  // The process's resident set now (ResidentBytes); null: the floor alone stands for what
  // it holds at rest.
  std::function<uint64_t()> resident;
};

// Thread-safe. What the process holds at rest is the larger of the floor, its resident set
// when it last held nothing for work, and its resident set less what work holds now: so
// the answers and documents it keeps count, and so does work that took more than its
// estimate.
class Budget {
 public:
  explicit Budget(BudgetSettings settings);
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
  ~Budget();

  class Claim;

  // The most one piece of work may hold: limit - floor.
  [[nodiscard]] uint64_t Capacity() const;

  // Asks for `bytes` behind the pieces that asked before. Admitted at once when it fits and
  // nothing waits (Granted() then holds on return); otherwise `granted` is called once, on
  // the thread that admits it, without a lock held, unless the claim goes first. Errors:
  // kNeverFits for more than Capacity().
  [[nodiscard]] std::expected<std::unique_ptr<Claim>, base::Error> Queue(
      uint64_t bytes, std::function<void()> granted);
  // Queue, then blocks until admitted or `ctx` ends (its error; the claim then goes).
  [[nodiscard]] std::expected<std::unique_ptr<Claim>, base::Error> Acquire(const base::Context& ctx,
                                                                           uint64_t bytes);
  // Admits the waiting pieces that fit now, in order. Waiters call it while they wait: what
  // the process holds at rest may have fallen without anything being released.
  void Reconsider();

  // What admitted work holds now, in bytes.
  [[nodiscard]] uint64_t Held() const;

 private:
  struct Entry {
    uint64_t bytes = 0;
    std::function<void()> granted;
    bool admitted = false;
  };
  // With mu_ held: admits the head of the queue while it fits; the callbacks to run once
  // mu_ is released.
  [[nodiscard]] std::list<std::function<void()>> AdmitLocked();
  void Leave(const std::shared_ptr<Entry>& entry);

  const BudgetSettings settings_;
  mutable std::mutex mu_;
  std::list<std::shared_ptr<Entry>> waiting_;  // guarded by mu_, in order
  uint64_t held_ = 0;                          // guarded by mu_
  uint64_t idle_resident_ = 0;                 // guarded by mu_: when held_ was last 0
};

// One piece of work's place: waiting in the budget's queue, then holding its bytes. Going
// (destruction) leaves the queue, or gives the bytes back and admits who waits next. The
// budget must outlive it.
class Budget::Claim {
 public:
  Claim(Budget& budget, std::shared_ptr<Entry> entry) : budget_(budget), entry_(std::move(entry)) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

  // Admitted: the bytes are held.
  [[nodiscard]] bool Granted() const;
  [[nodiscard]] uint64_t Bytes() const { return entry_->bytes; }

 private:
  Budget& budget_;
  std::shared_ptr<Entry> entry_;
};

}  // namespace corvane::memory
