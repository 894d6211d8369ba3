// Paths that a signal handler reads, for the cleanup of an interrupted test process: a
// fixed array of slots, filled and emptied under a lock and read without one.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

namespace corvane::testing::detail {

template <size_t N>
class PathSlots {
 public:
  static constexpr size_t kPathMax = 256;

  // Keeps `path` (cut at kPathMax - 1 bytes); nothing when every slot is taken.
  void Add(const std::string& path) {
    std::lock_guard lock(mu_);
    for (auto& slot : slots_) {
      if (slot.used.load()) continue;
      std::strncpy(slot.path.data(), path.c_str(), kPathMax - 1);
      slot.used.store(true);
      return;
    }
  }
  void Remove(const std::string& path) {
    std::lock_guard lock(mu_);
    for (auto& slot : slots_) {
      if (slot.used.load() && path == slot.path.data()) slot.used.store(false);
    }
  }
  // `fn(path)` for each kept path; async-signal-safe as long as `fn` is.
  template <typename Fn>
  void ForEach(Fn fn) const {
    for (const auto& slot : slots_) {
      if (slot.used.load()) fn(slot.path.data());
    }
  }

 private:
  struct Slot {
    std::atomic<bool> used{false};
    std::array<char, kPathMax> path{};
  };
  std::array<Slot, N> slots_;
  std::mutex mu_;
};

}  // namespace corvane::testing::detail
