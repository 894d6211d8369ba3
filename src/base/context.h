// Cancellation and deadlines passed down a call chain. A child context ends when its
// parent ends, when it is cancelled, or when its own deadline passes. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace corvane::base {

// Err() of a context that was cancelled, and of one whose deadline passed.
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline.
  [[nodiscard]] static Context Background();

  // A child that ends at the earlier of the parent's deadline and now + timeout.
  [[nodiscard]] Context WithTimeout(std::chrono::nanoseconds timeout) const;
  [[nodiscard]] Context WithDeadline(Clock::time_point deadline) const;
  // A child that ends only with its parent or its own Cancel().
  [[nodiscard]] Context WithCancel() const;

  // Ends this context and its children with kCanceled; a no-op once ended.
  void Cancel() const;

  // kCanceled or kDeadlineExceeded once the context has ended, otherwise nothing.
  [[nodiscard]] std::optional<Error> Err() const;
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `wait` passes; true when it has ended.
  bool WaitFor(std::chrono::nanoseconds wait) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  [[nodiscard]] Context Child(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<State> state_;  // null for Background
};

}  // namespace corvane::base
