// Dynamic DNS on the service's side: which providers are due and when the next one is, how
// the updater's statuses are cleaned (every provider's secrets redacted, plain and
// query-escaped) and merged into the stored ones, and the answer of a refresh. The
// refresh itself and its task are the WAN area's (wan/dynamic_dns.cpp); the updater reaches
// the providers. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "base/time.h"
#include "config/config.h"
#include "config/dns.h"
#include "router/validate/result.h"

namespace corvane::service {

inline constexpr std::chrono::seconds kDynamicDNSDefaultInterval{900};
inline constexpr std::chrono::seconds kDynamicDNSErrorInterval{300};
inline constexpr std::chrono::seconds kDynamicDNSLongestWait{60};
inline constexpr std::chrono::seconds kDynamicDNSStoreFailureWait{300};
inline constexpr int kDynamicDNSFieldRunes = 128;
inline constexpr int kDynamicDNSErrorRunes = 512;
inline constexpr std::string_view kDynamicDNSRefreshAction = "dns.dynamic.refresh";

// What a refresh answers: the configuration after the runtime overrides with the statuses
// as they now stand, its validation, and those statuses.
struct DynamicDNSRefreshResult {
  config::Config config;
  validate::Result validation;
  std::vector<config::DynamicDNSStatus> providers;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = DynamicDNSRefreshResult;
    return std::tuple{F("config", &R::config), F("validation", &R::validation),
                      F("providers", &R::providers)};
  }
};

using DynamicDNSProviderSet = std::set<std::string, std::less<>>;

// dns.dynamic.enabled with at least one enabled provider.
[[nodiscard]] bool DynamicDNSAutoRefreshActive(const config::Config& cfg);

// The statuses by trimmed provider id (empty ids skipped, a later duplicate wins).
[[nodiscard]] std::map<std::string, config::DynamicDNSStatus, std::less<>>
DynamicDNSStatusByProvider(const std::vector<config::DynamicDNSStatus>& statuses);

// The enabled providers of `cfg` due at `now`: no status, no readable checked_at, or
// checked_at plus the interval (its own, 900 s when invalid, 300 s after an "error") not
// after now. None when automatic refresh is off.
[[nodiscard]] std::optional<DynamicDNSProviderSet> DueDynamicDNSProviders(
    base::Time now, const config::Config& cfg);

// `now` when a provider is due, else the earliest due time of the enabled providers; the
// zero time when none is enabled.
[[nodiscard]] base::Time NextDynamicDNSRefreshAt(base::Time now, const config::Config& cfg);
// The same two for a configuration already normal (as the store returns it), read in place
// rather than normalised into a copy of the whole document at every look.
[[nodiscard]] std::optional<DynamicDNSProviderSet> DueDynamicDNSProvidersOfNormal(
    base::Time now, const config::Config& normal);
[[nodiscard]] base::Time NextDynamicDNSRefreshAtOfNormal(base::Time now,
                                                         const config::Config& normal);

// Every configured provider's trimmed password and token, in order, the empty ones left out.
[[nodiscard]] std::vector<std::string> DynamicDNSSecrets(
    const std::vector<config::DynamicDNSProvider>& providers);

// Every occurrence of each secret, as it is and query-escaped, replaced by "[redacted]".
[[nodiscard]] std::string RedactDynamicDNSSecrets(std::string_view text,
                                                  const std::vector<std::string>& secrets);

// Trimmed, white-space runs as one blank, cut to `limit` code points (empty for 0 or less).
[[nodiscard]] std::string SanitizeDynamicDNSText(std::string_view text, int limit);

// The updater's statuses cleaned: the five short fields to 128 code points, the error
// redacted of every provider's secrets and cut to 512.
[[nodiscard]] std::vector<config::DynamicDNSStatus> SanitizeDynamicDNSStatuses(
    const std::vector<config::DynamicDNSProvider>& providers,
    const std::vector<config::DynamicDNSStatus>& fresh);

// The stored statuses of configured providers, each replaced or joined by the fresh one of
// its provider; one per provider, sorted by provider id.
[[nodiscard]] std::vector<config::DynamicDNSStatus> MergeDynamicDNSStatuses(
    const std::vector<config::DynamicDNSStatus>& fresh, const config::Config& cfg);

// "refreshed dynamic DNS providers: N healthy, M failed", or "refreshed dynamic DNS: no
// enabled providers" for none.
[[nodiscard]] std::string DynamicDNSAuditSummary(
    const std::vector<config::DynamicDNSStatus>& fresh);

// The "ok" or "updated" statuses, and the "error" ones, of `statuses`.
struct DynamicDNSHealth {
  int64_t healthy = 0;
  int64_t failed = 0;
};
[[nodiscard]] DynamicDNSHealth CountDynamicDNSHealth(
    const std::vector<config::DynamicDNSStatus>& statuses);

}  // namespace corvane::service
