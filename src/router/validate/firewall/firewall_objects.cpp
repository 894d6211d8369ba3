/*
 * Walks three lists of the firewall configuration and adds a message for whatever it rejects to
 * the caller's Result, under an indexed path such as "firewall.schedules[0].windows[1]". Schedules
 * and groups hand their ids to the same list helper, which fills the set that is returned for
 * later lookups. Profile policies take two stages: each entry is judged alone against id sets
 * built before the loop, then the list is resolved once as a whole. A failed entry does not stop
 * the entries after it from being judged.
 */
#include "router/validate/firewall/firewall_objects.h"

#include <set>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/text.h"
#include "config/firewall_rules.h"
#include "router/validate/detail/list_steps.h"
#include "router/validate/names.h"

namespace corvane::validate {
namespace {

void CheckWindowDays(const std::string& window_path, const std::vector<std::string>& days,
                     Result& result) {
  // Keyed by the normalised day, so "mon", "monday" and "MON" count as one. A name that fails to
  // normalise is not recorded and cannot cause a duplicate.
  std::set<std::string_view> seen;
  for (size_t k = 0; k < days.size(); ++k) {
    const std::string path = IndexPath(window_path + ".days", k);
    auto day = config::NormalizeFirewallScheduleDay(days[k]);
    if (!day.has_value()) {
      result.AddErrorFragment(path, " must be a day name or abbreviation");
    } else if (!seen.insert(*day).second) {
      result.AddErrorFragment(path, " duplicates another day in this window");
    }
  }
}

void CheckWindow(const std::string& path, const config::FirewallScheduleWindow& window,
                 Result& result) {
  // Days come first because the time checks below return early and would otherwise hide day
  // errors.
  CheckWindowDays(path, window.days, result);
  std::string_view start = base::TrimSpace(window.start);
  std::string_view end = base::TrimSpace(window.end);
  // True when exactly one of the two is set. Both are trimmed, so a blank time counts as unset.
  if (start.empty() != end.empty()) {
    result.AddErrorFragment(path, ".start and .end must be set together");
    return;
  }
  // Both times are empty here. The raw day list decides the warning: a window whose only day is
  // misspelt gets its error, not this text.
  if (start.empty()) {
    if (window.days.empty()) result.AddWarningFragment(path, " matches all days and all times");
    return;
  }
  auto from = config::ParseFirewallScheduleClock(start);
  if (!from.has_value()) {
    result.AddError(path + ".start", from.error());
    return;
  }
  // Reached only with a valid start, so "25:00" to "bogus" reports the start alone.
  auto to = config::ParseFirewallScheduleClock(end);
  if (!to.has_value()) {
    // Compares parsed times, not text: "08:00" and "08:00:00" are equal and fail.
    result.AddError(path + ".end", to.error());
  } else if (*from == *to) {
    result.AddErrorFragment(path, ".end must differ from .start");
  }
}

// An empty verdict counts as unset and is skipped, since OneOf would report it as required.
void CheckVerdicts(const std::string& path, const config::FirewallProfilePolicy& policy,
                   Result& result) {
  if (!policy.router_access.empty()) {
    result.Check(path + ".router_access",
                 OneOf(policy.router_access, {"full", "limited", "deny", "reject"}));
  }
  if (!policy.inter_network.empty()) {
    result.Check(path + ".inter_network", OneOf(policy.inter_network, {"allow", "deny", "reject"}));
  }
  if (!policy.wan_access.empty()) {
    result.Check(path + ".wan_access",
                 OneOf(policy.wan_access, {"default", "allow", "deny", "reject", "restricted"}));
  }
}

void CheckPolicy(const config::FirewallProfilePolicy& policy, const std::string& path,
                 const std::set<std::string>& builtin_ids, const std::set<std::string>& known_ids,
                 IdSet& ids, Result& result) {
  if (base::TrimSpace(policy.id).empty()) {
    result.AddErrorFragment(path, ".id is required");
  } else if (result.Check(path + ".id", ValidateID(policy.id))) {
    // A built-in id is not added to `ids`, so repeating it gives this error each time and no
    // duplicate message.
    if (builtin_ids.contains(policy.id)) {
      result.AddErrorFragment(path, ".id must not duplicate a built-in profile policy");
    } else if (!ids.insert(policy.id).second) {
      result.AddErrorMessage(base::Sprintf("duplicate firewall profile policy id %q", policy.id));
    }
  }
  if (base::TrimSpace(policy.inherits).empty()) {
    result.AddErrorFragment(path, ".inherits is required");
  } else if (result.Check(path + ".inherits", ValidateID(policy.inherits))) {
    // Tested before the lookup, because `known_ids` also holds configured ids and could accept the
    // policy's own.
    if (policy.inherits == policy.id) {
      result.AddErrorFragment(path, ".inherits must not reference itself");
    } else if (!known_ids.contains(policy.inherits)) {
      result.AddErrorFragment(
          path, ".inherits must reference a built-in or configured firewall profile policy");
    }
  }
  CheckVerdicts(path, policy, result);
}

}  // namespace

IdSet ValidateFirewallSchedules(const std::vector<config::FirewallSchedule>& schedules,
                                Result& result) {
  IdSet ids;
  for (size_t i = 0; i < schedules.size(); ++i) {
    const config::FirewallSchedule& schedule = schedules[i];
    const std::string path = IndexPath("firewall.schedules", i);
    detail::CheckListID(schedule.id, path, "duplicate firewall schedule id %q", ids, result);
    // The id is already recorded by now, so a schedule without windows is still returned and rules
    // naming it get no second error.
    if (schedule.windows.empty()) {
      result.AddErrorFragment(path, ".windows requires at least one schedule window");
    }
    for (size_t j = 0; j < schedule.windows.size(); ++j) {
      CheckWindow(IndexPath(path + ".windows", j), schedule.windows[j], result);
    }
  }
  return ids;
}

IdSet ValidateFirewallRuleGroups(const std::vector<config::FirewallRuleGroup>& groups,
                                 Result& result) {
  IdSet ids;
  for (size_t i = 0; i < groups.size(); ++i) {
    detail::CheckListID(groups[i].id, IndexPath("firewall.groups", i),
                        "duplicate firewall rule group id %q", ids, result);
  }
  return ids;
}

void ValidateFirewallProfilePolicies(const std::vector<config::FirewallProfilePolicy>& policies,
                                     Result& result) {
  const std::set<std::string> builtin_ids = config::BuiltinFirewallProfilePolicyIDs();
  // Taken from the full list before the loop, so a policy may inherit one that is listed after it.
  const std::set<std::string> known_ids = config::FirewallProfilePolicyIDs(policies);
  IdSet ids;
  for (size_t i = 0; i < policies.size(); ++i) {
    CheckPolicy(policies[i], IndexPath("firewall.profile_policies", i), builtin_ids, known_ids, ids,
                result);
  }
  // Runs even after entries have failed, so an unknown ancestor is reported twice: at its entry
  // and here. It adds at most one error for the list.
  if (auto resolved = config::ResolveFirewallProfilePolicies(policies); !resolved) {
    result.AddError("firewall.profile_policies", resolved.error());
  }
}

}  // namespace corvane::validate
