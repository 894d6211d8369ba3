// The service's test seams: its clock, its plan compiler and the back-off of a failing
// automatic rollback. Only tests use them; no flag
// or configuration reaches them, and the daemon builds its service with NewWithRuntime.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/netaddr/ip.h"
#include "base/time.h"
#include "router/service/accounts/login_guard.h"
#include "router/service/core/planner.h"
#include "router/service/core/runtime.h"
#include "router/service/service.h"

namespace corvane::service {

struct ServiceSeams {
  std::function<base::Time()> now;       // empty: the system clock in UTC
  TransitionPlanner planner;             // empty: compile::RouterTransitionPlan[OfValidNormal]
  LoginGuard::Verifier verify_password;  // empty: authn::VerifyPassword
  // The wait after the n-th failed automatic rollback; empty: AutoRollbackRetryDelay.
  std::function<std::chrono::nanoseconds(int failures)> rollback_retry_delay = {};
  // Feed downloads: addresses a lab server stands on, allowed besides the public ones, and
  // the CA bundle to trust instead of the host's roots.
  std::vector<netaddr::Addr> feed_test_addresses = {};
  std::string feed_ca_bundle = {};
  // The schedulers' and the log retention's waits between their runs: true when `ctx` ended
  // first; empty: the context's own wait. And the logs the retention bounds; empty: the
  // daemon's own.
  std::function<bool(const base::Context& ctx, std::chrono::nanoseconds wait)> scheduler_wait = {};
  std::string eve_log_dir = {};
  std::string dns_query_log = {};
};

// NewWithRuntime with the given seams in place of the defaults.
[[nodiscard]] std::unique_ptr<Service> NewWithRuntimeAndSeams(store::ConfigStore& store,
                                                              ServiceRuntime runtime,
                                                              ServiceSeams seams);

}  // namespace corvane::service
