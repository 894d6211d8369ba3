// One value that a request read from the store, kept for the requests after it: it serves
// while the store's change generation stays at the mark taken before the read, and, when it
// also holds state that changes without a write of the store, no longer than its age limit.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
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

}  // namespace corvane::api::detail
