// The service's test seams: its clock and its plan compiler. Only tests use them; no flag
// or configuration reaches them, and the daemon builds its service with NewWithRuntime.
#pragma once

#include <functional>
#include <memory>

#include "base/time.h"
#include "router/service/service.h"

namespace corvane::service {

struct ServiceSeams {
  std::function<base::Time()> now;     // empty: the system clock in UTC
  TransitionPlanner planner;           // empty: compile::RouterTransitionPlan
  LoginGuard::Verifier verify_password;  // empty: authn::VerifyPassword
};

// NewWithRuntime with the given seams in place of the defaults.
[[nodiscard]] std::unique_ptr<Service> NewWithRuntimeAndSeams(store::ConfigStore& store,
                                                              ServiceRuntime runtime,
                                                              ServiceSeams seams);

}  // namespace corvane::service
