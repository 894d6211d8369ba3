// One value that a request read from the store, kept for the requests after it: it serves
// while the store's change generation stays at the mark taken before the read, and, when it
// also holds state that changes without a write of the store, no longer than its age limit.
// Kept shares its value with every reader; KeptCopies, for a small value that every request
// reads, gives each thread a copy of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "router/api/store_changes.h"

namespace corvane::api::detail {

// Safe from any thread; the lock is held only to swap or copy the kept pointer.
template <typename T>
class Kept {
 public:
  explicit Kept(std::chrono::nanoseconds max_age = std::chrono::nanoseconds::max())
      : max_age_(max_age) {}

  // Keeps `value`, read after `mark` was taken, unless a read begun later is kept already.
  void Keep(const ChangeMark& mark, T value) {
    auto entry = std::make_shared<const Entry>(Entry{mark, std::move(value)});
    std::lock_guard lock(mu_);
    if (entry_ != nullptr && entry_->mark.at > mark.at) return;
    entry_ = std::move(entry);
  }
  // Drops the kept value; the next read keeps its own.
  void Forget() {
    std::shared_ptr<const Entry> dropped;  // freed once the lock is released
    std::lock_guard lock(mu_);
    dropped = std::move(entry_);
  }
  // The kept value when it was read at `now`'s generation, within its age limit.
  [[nodiscard]] std::shared_ptr<const T> Find(const ChangeMark& now) const {
    std::shared_ptr<const Entry> entry;
    {
      std::lock_guard lock(mu_);
      entry = entry_;
    }
    if (entry == nullptr || entry->mark.generation != now.generation ||
        now.at - entry->mark.at >= max_age_) {
      return nullptr;
    }
    return {entry, &entry->value};
  }

 private:
  struct Entry {
    ChangeMark mark;
    T value;
  };
  const std::chrono::nanoseconds max_age_;
  mutable std::mutex mu_;
  std::shared_ptr<const Entry> entry_;
};

// The same for a small value read on every request: each thread reads a copy of its own,
// made again only once another value is kept or the kept one dropped, so that while it
// stays the threads that read it share no lock and no count. Safe from any thread.
template <typename T>
class KeptCopies {
 public:
  explicit KeptCopies(std::chrono::nanoseconds max_age = std::chrono::nanoseconds::max())
      : max_age_(max_age) {}
  KeptCopies(const KeptCopies&) = delete;
  KeptCopies& operator=(const KeptCopies&) = delete;

  void Keep(const ChangeMark& mark, T value) {
    std::lock_guard lock(mu_);
    if (entry_ && entry_->mark.at > mark.at) return;
    entry_.emplace(Entry{mark, std::move(value)});
    version_.fetch_add(1, std::memory_order_release);
  }
  void Forget() {
    std::lock_guard lock(mu_);
    entry_.reset();
    version_.fetch_add(1, std::memory_order_release);
  }
  // The kept value when it was read at `now`'s generation, within its age limit: this
  // thread's copy, good until the thread's next Find of it.
  [[nodiscard]] const T* Find(const ChangeMark& now) const {
    Copy& copy = ThreadCopy();
    if (copy.version != version_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      copy.entry = entry_;
      copy.version = version_.load(std::memory_order_relaxed);
    }
    const std::optional<Entry>& entry = copy.entry;
    if (!entry || entry->mark.generation != now.generation || now.at - entry->mark.at >= max_age_) {
      return nullptr;
    }
    return &entry->value;
  }

 private:
  struct Entry {
    ChangeMark mark;
    T value;
  };
  struct Copy {
    uint64_t owner;
    uint64_t version;
    std::optional<Entry> entry;
  };
  // A thread keeps the copies of the last few of these it read (a process has one of each).
  static constexpr size_t kCopiesPerThread = 8;

  Copy& ThreadCopy() const {
    thread_local std::deque<Copy> copies;
    for (Copy& c : copies) {
      if (c.owner == id_) return c;
    }
    if (copies.size() == kCopiesPerThread) copies.pop_front();
    return copies.emplace_back(Copy{id_, UINT64_MAX, std::nullopt});
  }

  static inline std::atomic<uint64_t> next_id_{0};
  const uint64_t id_ = next_id_.fetch_add(1);
  const std::chrono::nanoseconds max_age_;
  mutable std::mutex mu_;
  std::optional<Entry> entry_;
  std::atomic<uint64_t> version_{0};
};

}  // namespace corvane::api::detail
