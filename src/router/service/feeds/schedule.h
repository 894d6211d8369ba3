// When the security feeds and the intrusion rule sources are due: pure functions of a
// configuration and a point in time, which the refreshes and their schedulers share.
#pragma once

#include <chrono>
#include <vector>

#include "base/time.h"
#include "config/config.h"

namespace corvane::service {

// An item whose status is "error" is tried again this long after the status.
inline constexpr std::chrono::minutes kFeedErrorRetry{30};
// Intervals that cannot be used count as these.
inline constexpr std::chrono::hours kFeedFallbackInterval{12};
inline constexpr std::chrono::hours kRuleSourceFallbackInterval{24};

// After Normalize: the section and its auto_refresh on, with at least one enabled feed.
[[nodiscard]] bool DNSShieldFeedAutoRefreshActive(const config::Config& cfg);
[[nodiscard]] bool IPReputationFeedAutoRefreshActive(const config::Config& cfg);
// After Normalize: intrusion detection and its auto_refresh on, with at least one enabled,
// not deleted source of a kind other than "local".
[[nodiscard]] bool IntrusionRuleSourceAutoRefreshActive(const config::Config& cfg);

// The earliest due time of the section's enabled feeds, all refreshed together: now for a
// feed without a usable status (none, no or a malformed updated_at, neither "ok" nor
// "error"), updated_at plus the section's interval (12 h when it cannot be used) for "ok",
// plus 30 min for "error". The zero time when auto-refresh is not active.
[[nodiscard]] base::Time NextDNSShieldFeedRefreshAt(base::Time now, const config::Config& cfg);
[[nodiscard]] base::Time NextIPReputationFeedRefreshAt(base::Time now,
                                                       const config::Config& cfg);

// The due time of one rule source from its stored status (null: none): now without a
// usable updated_at or for a status other than "ok" and "error", else updated_at plus
// `interval` ("ok") or plus 30 min ("error").
[[nodiscard]] base::Time NextIntrusionRuleSourceRefreshForSource(
    std::chrono::nanoseconds interval, base::Time now, const config::IntrusionRuleStatus* status);
// The enabled, not deleted, non-local sources due at `now` (due time not after it), in
// configured order; each on its own interval, else the section's, 24 h when unusable.
// Nothing when auto-refresh is not active.
[[nodiscard]] std::vector<config::IntrusionRuleSource> DueIntrusionRuleSourcesAt(
    base::Time now, const config::Config& cfg);
// The earliest due time of those sources; the zero time when auto-refresh is not active.
[[nodiscard]] base::Time NextIntrusionRuleSourceRefreshAt(base::Time now,
                                                          const config::Config& cfg);

// The same for a configuration already normal (as the store returns it), read in place:
// the scheduler looks every minute, and a copy of a large document each time is the cost.
[[nodiscard]] bool DNSShieldFeedAutoRefreshActiveOfNormal(const config::Config& normal);
[[nodiscard]] bool IPReputationFeedAutoRefreshActiveOfNormal(const config::Config& normal);
[[nodiscard]] bool IntrusionRuleSourceAutoRefreshActiveOfNormal(const config::Config& normal);
[[nodiscard]] base::Time NextDNSShieldFeedRefreshAtOfNormal(base::Time now,
                                                            const config::Config& normal);
[[nodiscard]] base::Time NextIPReputationFeedRefreshAtOfNormal(base::Time now,
                                                               const config::Config& normal);
[[nodiscard]] base::Time NextIntrusionRuleSourceRefreshAtOfNormal(base::Time now,
                                                                  const config::Config& normal);

}  // namespace corvane::service
