// The health view's look at one supervised daemon. Each member package names it under its
// own namespace (dnsmasq::ProcessChecker, unbound::ProcessChecker, ...); its manager
// implements it.
#pragma once

#include "host/supervise/supervise.h"

namespace corvane::supervise {

class ProcessChecker {
 public:
  virtual ~ProcessChecker() = default;
  // Looks only; never starts, stops or changes anything. Safe from any thread.
  [[nodiscard]] virtual ProcessStatus ManagedProcessStatus() = 0;
};

}  // namespace corvane::supervise
