// The firewall alias refresh: the stored configuration prepared again, so that its dynamic
// aliases resolve afresh, and committed as runtime state the system keeps itself (no
// snapshot, no confirmation, the stored state kept); and when it is due, per alias from its
// last attempt, its interval, its answer's TTL and its last outcome. The records and pure
// schedule functions are here; the operations are the aliases area's (aliases/aliases.h).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json/fields.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "router/apply/result.h"
#include "router/compile/plan.h"
#include "router/validate/result.h"

namespace corvane::service {

class Service;

// The scheduler never waits longer than this before it looks at the stored record again.
inline constexpr std::chrono::seconds kFirewallAliasSchedulerPoll{60};
// After a failed refresh or inspection.
inline constexpr std::chrono::minutes kFirewallAliasRefreshBackoff{5};
// The interval of an alias whose last outcome was "partial", "stale" or "unresolved".
inline constexpr std::chrono::minutes kFirewallAliasDegradedInterval{5};
// The interval of an alias whose refresh_interval cannot be used.
inline constexpr std::chrono::minutes kFirewallAliasDefaultInterval{15};
// A TTL-based interval is never shorter.
inline constexpr std::chrono::seconds kFirewallAliasMinTTLInterval{60};

inline constexpr std::string_view kFirewallAliasRefreshAction = "firewall.aliases.refresh";
inline constexpr std::string_view kFirewallAliasRefreshSummary = "refresh firewall address aliases";

// What a refresh answers: the configuration (the committed one when the refresh reached the
// runtime-state apply, else the stored one through the runtime overrides), its validation,
// the plan and execution when they ran, and the dynamic aliases of `config` (always a list).
struct FirewallAliasRefreshResult {
  config::Config config;
  validate::Result validation;
  std::optional<compile::ApplyPlan> plan;
  std::optional<apply::Result> execution;
  std::vector<config::AddressAlias> aliases;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = FirewallAliasRefreshResult;
    return std::tuple{F("config", &R::config), F("validation", &R::validation),
                      F("plan", &R::plan, json::kOmitEmpty),
                      F("execution", &R::execution, json::kOmitEmpty),
                      F("aliases", &R::aliases)};
  }
};

// When a refresh is next due, and whether any alias is dynamic, for a stored record that
// is live; none and false for one that is not (or nothing stored).
struct FirewallAliasRefreshDue {
  std::optional<base::Time> due;
  bool active = false;
};

// How long the scheduler waits, and whether it then looks whether a refresh is due.
struct FirewallAliasSchedulerWait {
  std::chrono::nanoseconds delay{0};
  bool check = false;
};

// The dynamic aliases of `cfg` (normal), in order.
[[nodiscard]] std::vector<config::AddressAlias> DynamicAddressAliases(const config::Config& cfg);

// After Normalize: at least one dynamic alias.
[[nodiscard]] bool FirewallAliasRefreshActive(const config::Config& cfg);

// last_resolve_attempt_at, else last_resolved_at, as an RFC 3339 time; none when empty or
// unparsable.
[[nodiscard]] std::optional<base::Time> FirewallAliasLastRefreshAttempt(
    const config::AddressAlias& alias);

// The configured refresh_interval (15 min when it cannot be used), shortened to the
// resolved TTL when that is positive, but never below 60 s.
[[nodiscard]] std::chrono::nanoseconds FirewallAliasRefreshInterval(
    const config::AddressAlias& alias);

// The earliest due time of the dynamic aliases of `cfg` (normalised here): `now` for an
// alias never attempted, else its last attempt plus its interval (5 min after a "partial",
// "stale" or "unresolved" outcome). None without a dynamic alias.
[[nodiscard]] std::optional<base::Time> NextFirewallAliasRefreshAt(base::Time now,
                                                                   const config::Config& cfg);

// The scheduler's sense of time: its clock, and its wait, which returns false once `ctx`
// has ended (at once when it already has).
struct SchedulerTiming {
  std::function<base::Time()> now;
  std::function<bool(const base::Context& ctx, std::chrono::nanoseconds wait)> wait;
};

}  // namespace corvane::service
