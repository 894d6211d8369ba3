// The checks of the firewall objects that rules and networks name: time schedules, rule
// groups and configured profile policies. The schedule and group sets they return are what
// rule `schedule` and `group` references are tested against. Pure; safe from any thread.
#pragma once

#include <vector>

#include "config/firewall.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// Judges `firewall.schedules`: ids, at least one window, each window's day names, and start
// and end times set together, valid and different (a start after the end wraps midnight and
// passes). Appends errors and the warning " matches all days and all times" after a window
// with no days and no times. Returns the ids that passed every id test.
[[nodiscard]] IdSet ValidateFirewallSchedules(
    const std::vector<config::FirewallSchedule>& schedules, Result& result);

// Judges the ids of `firewall.groups` (errors) and returns those that passed.
[[nodiscard]] IdSet ValidateFirewallRuleGroups(const std::vector<config::FirewallRuleGroup>& groups,
                                               Result& result);

// Judges `firewall.profile_policies`: ids that are neither built in nor repeated, an
// `inherits` naming another built-in or configured policy, the three verdict words, and then
// once the inheritance of the whole list (a cycle or an unknown ancestor), reported behind
// "firewall.profile_policies ". Errors only.
void ValidateFirewallProfilePolicies(const std::vector<config::FirewallProfilePolicy>& policies,
                                     Result& result);

}  // namespace corvane::validate
