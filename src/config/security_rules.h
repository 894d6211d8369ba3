// Rules for the security section: the authentication policy, the refresh-interval parsers of
// IP reputation and intrusion rules, and the intrusion defaults with their built-in rule
// sources. Pure functions over plain values; safe to call from any number of threads at once.
// Downloading and applying rule sources is left to the intrusion driver and its scheduler.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/security.h"

namespace corvane::config {

// The authentication policy with every zero value replaced by its default (passwords 15 to
// 256 characters, session "12h", "strict", 128 sessions, lock-out after 5 for "5m", MFA and
// API tokens "disabled", certificates "unmanaged" with reminder "720h"), enumeration words
// lower-cased, and common-password rejection and HTTPS always required.
// NormalizeAuthSecurity({}) is the default policy.
[[nodiscard]] AuthSecurityConfig NormalizeAuthSecurity(AuthSecurityConfig auth);

// security.ip_reputation.refresh_interval: empty gives 12h; 15m to 168h. Errors carry no
// path: the duration parser's own text, "must be at least 15m0s", "must be no more than
// 168h0m0s".
[[nodiscard]] std::expected<std::chrono::nanoseconds, base::Error> IPReputationFeedRefreshInterval(
    std::string_view text);

// security.intrusion.refresh_interval: empty gives 24h; 1h to 168h; an unreadable text gives
// "must be a duration such as 24h: <parser error>".
[[nodiscard]] std::expected<std::chrono::nanoseconds, base::Error> IntrusionRuleRefreshInterval(
    std::string_view text);

// The interval of one rule source: an empty source text gives IntrusionRuleRefreshInterval
// of the section text (its errors included); otherwise 5m to 168h, an unreadable text giving
// "must be a duration such as 10m or 24h: <parser error>".
[[nodiscard]] std::expected<std::chrono::nanoseconds, base::Error>
IntrusionRuleSourceRefreshInterval(std::string_view section_text, std::string_view source_text);

// The default intrusion configuration: disabled, engine "suricata", mode "alert", refreshed
// every "24h" on "lan", response "block" from severity 2, and the three built-in rule sources
// with their categories. Every call returns fresh lists.
[[nodiscard]] IntrusionConfig DefaultIntrusionConfig();

// The built-in rule sources "et-open", "sslbl-ja3" and "sslbl-tls-cert" with their
// categories, and the 25 ET Open categories; fresh copies on every call.
[[nodiscard]] std::vector<IntrusionRuleSource> DefaultIntrusionRuleSources();
[[nodiscard]] std::vector<IntrusionRuleCategory> DefaultETOpenRuleCategories();

// `sources` with a disabled copy of every built-in source whose id none of them carries
// (deleted ones included) appended in built-in order. Ids are compared trimmed.
[[nodiscard]] std::vector<IntrusionRuleSource> AppendMissingDefaultIntrusionRuleSources(
    std::vector<IntrusionRuleSource> sources);

// For "et-open", `categories` without the obsolete "policy" category (file name empty or
// "emerging-policy.rules"); any other source's categories unchanged.
[[nodiscard]] std::vector<IntrusionRuleCategory> PruneObsoleteBuiltInIntrusionRuleCategories(
    std::string_view source_id, std::vector<IntrusionRuleCategory> categories);

// The engine's interface list: entries trimmed, blanks dropped, repeats that differ only in
// letter case dropped (the first written form wins); "lan" alone when nothing is left.
[[nodiscard]] std::vector<std::string> NormalizeIntrusionInterfaces(
    const std::vector<std::string>& interfaces);

}  // namespace corvane::config
