// The host runs one plan at a time: a whole-configuration plan or a small runtime plan of
// the WAN health task (failover routes, load-balance next hops). A runtime plan that waits
// goes before every configuration plan that asks after it: a failover that waited behind a
// burst of changes would be a WAN outage. Safe from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace corvane::service {

class ExecutionLock {
 public:
  // The right to run one plan on the host, given back when destroyed.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class ExecutionLock;
    explicit Turn(ExecutionLock* lock) : lock_(lock) {}
    ExecutionLock* lock_;
  };

  ExecutionLock() = default;
  ExecutionLock(const ExecutionLock&) = delete;
  ExecutionLock& operator=(const ExecutionLock&) = delete;

  // A configuration plan's turn: once no plan runs and no runtime plan waits.
  [[nodiscard]] Turn ForConfiguration();
  // A runtime plan's turn: as soon as the plan that runs now ends, ahead of every
  // configuration plan, so that it waits at most for that one plan (and for runtime plans
  // that asked before it). Nothing when `ctx` ends first.
  [[nodiscard]] std::optional<Turn> ForRuntime(const base::Context& ctx);

 private:
  void Release();

  std::mutex mu_;
  std::condition_variable changed_;
  bool running_ = false;     // guarded by mu_
  int runtime_waiting_ = 0;  // guarded by mu_
};

}  // namespace corvane::service
