// The WAN health area of Service: what it keeps in memory (the failover and load-balance
// member states and the routes a configuration plan left behind at runtime values), the
// answers of its three checks, and the timing of its two background tasks.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "router/apply/result.h"
#include "router/compile/route_payloads.h"
#include "router/service/wan/failover.h"
#include "router/service/wan/load_balance.h"

namespace corvane::service {

inline constexpr std::chrono::seconds kWANHealthInterval{30};

// Blocks until `ctx` ends (true) or `wait` passes (false), as base::Context::WaitFor.
using SchedulerWait = std::function<bool(const base::Context& ctx, std::chrono::nanoseconds wait)>;

struct WANHealthState {
  // Guarded by Service::failover_mu_; keyed by WANMemberKey.
  std::map<std::string, WANFailoverMemberState> failover;
  std::map<std::string, WANFailoverLeftover> failover_leftovers;
  // Guarded by Service::load_balance_mu_; states keyed by WANMemberKey, leftovers by group.
  std::map<std::string, WANLoadBalanceMemberState> load_balance;
  std::map<std::string, compile::WANLoadBalancePayload> load_balance_leftovers;
  // Set at construction and only read: the schedulers' waits.
  SchedulerWait wait;
};

// What the failover and load-balance checks answer: every probed group's decision, whether
// a degraded flag or a route changed, the sanitised result of the plan that ran (none when
// none did) and the check's error.
template <typename Decision>
struct WANCheckRun {
  std::vector<Decision> decisions;
  bool changed = false;
  std::optional<apply::Result> result;
  std::optional<base::Error> error;
};

// What the DHCP recovery answers: the interfaces whose client it restarted (also when the
// plan failed), the sanitised result and the error.
struct WANDHCPRecoveryRun {
  std::vector<std::string> interfaces;
  std::optional<apply::Result> result;
  std::optional<base::Error> error;
};

// The texts of one kind of runtime plan: the action it is recorded under as the last
// execution, and the audit actions and failure summary of its outcomes.
struct WANRuntimeTexts {
  std::string_view record_action;
  std::string_view failed_action;
  std::string_view failed_summary;
  std::string_view apply_action;
  std::string_view observed_action;  // a change without a step to run
};

// A runtime plan's sanitised result (none when it had no step) and its error: the
// execution's, else the audit append's.
struct WANRuntimeRun {
  std::optional<apply::Result> result;
  std::optional<base::Error> error;
};

// When the next dynamic DNS provider is due, and whether automatic refresh is on.
struct DynamicDNSNext {
  base::Time at;
  bool active = false;
};

// How long the dynamic DNS task waits before its next check, and whether it then checks.
struct DynamicDNSDelay {
  std::chrono::nanoseconds wait{0};
  bool active = false;
};

// The process's default logger: standard output on the system clock.
[[nodiscard]] const base::Logger& ProcessLogger();

// `cfg` normalised when it passes validation, else kErrInvalidConfig wrapped with the
// errors joined by "; ".
[[nodiscard]] std::expected<config::Config, base::Error> NormalizedValidWANConfig(
    const config::Config& cfg);

}  // namespace corvane::service
