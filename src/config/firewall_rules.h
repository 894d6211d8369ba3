// Rules of the firewall section that several packages must apply identically: the built-in
// profile policies and their inheritance, schedule day names and clock times, and the refresh
// interval and set names of address aliases. Checking and rendering are left to their packages.
// Pure functions over constant tables; safe to call from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/firewall.h"

namespace corvane::config {

// How often a dynamic address alias is resolved: 15 minutes for an empty text, otherwise the
// duration, which must lie within 5 minutes and 24 hours (both included). Errors have no
// subject: the duration parser's own error, "must be at least 5m0s" or
// "must be no more than 24h0m0s".
[[nodiscard]] std::expected<std::chrono::nanoseconds, base::Error> FirewallAliasRefreshInterval(
    std::string_view text);

// The name of the firewall set that holds an address alias: the id with ASCII upper-case
// letters lowered and every other byte outside a-z and 0-9 replaced by '_' ("Office.LAN" gives
// "office_lan"). Distinct ids may share a name, so validation refuses such pairs.
[[nodiscard]] std::string AliasSetName(std::string_view id);

// The seven built-in profile policies in their fixed order ("admin", "guest", "iot",
// "servers", "lab", "quarantine", "vpn"). The table lives for the whole program.
[[nodiscard]] const std::vector<FirewallProfilePolicy>& BuiltinFirewallProfilePolicies();
[[nodiscard]] std::set<std::string> BuiltinFirewallProfilePolicyIDs();
// The built-in ids plus every non-empty configured id, taken as stored.
[[nodiscard]] std::set<std::string> FirewallProfilePolicyIDs(
    const std::vector<FirewallProfilePolicy>& configured);

// The effective policy of every built-in and configured id, each setting taken from the
// nearest ancestor that sets it. A configured policy with a built-in id is ignored. Fails,
// with no map, on the first of: "profile policy inheritance cycle at %q", "profile policy %q
// must inherit another profile policy", "unknown profile policy %q". Built-ins are resolved
// first, then configured policies in list order, so the error reported is deterministic.
[[nodiscard]] std::expected<std::map<std::string, FirewallProfilePolicy>, base::Error>
ResolveFirewallProfilePolicies(const std::vector<FirewallProfilePolicy>& configured);

// The canonical lower-case day name ("tuesday" for " TUES "), or nullopt for an unknown day.
// The view refers to a constant table.
[[nodiscard]] std::optional<std::string_view> NormalizeFirewallScheduleDay(std::string_view day);
// 0 for "sunday" through 6 for "saturday".
[[nodiscard]] std::optional<int> FirewallScheduleDayIndex(std::string_view day);
// The canonical name capitalised ("Monday"), or "" for an unknown day.
[[nodiscard]] std::string FirewallScheduleNftDayName(std::string_view day);

// Seconds since midnight of "HH:MM" or "HH:MM:SS". Errors have no subject: "is required",
// "must use HH:MM or HH:MM:SS", "hour must be 00 through 23", "minute must be 00 through 59",
// "second must be 00 through 59".
[[nodiscard]] std::expected<int64_t, base::Error> ParseFirewallScheduleClock(std::string_view text);
// "HH:MM:SS", clamping the seconds to 0 through 86399.
[[nodiscard]] std::string FormatFirewallScheduleClock(int64_t seconds);

}  // namespace corvane::config
