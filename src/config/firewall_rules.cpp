/*
 * Turns firewall settings written as text into values ready for use: inherited profile policies
 * become complete ones, day names and clock times become canonical names, indexes and seconds, and
 * alias ids and intervals become set names and durations. ResolveFirewallProfilePolicies indexes
 * the configured list by id, then runs ResolveOne for the built-ins and after them for the
 * configured ids. Those runs share the result map, which serves as their cache. The day functions
 * go through NormalizeFirewallScheduleDay, so one table decides which spellings count.
 */
#include "config/firewall_rules.h"

#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "config/detail/rules.h"

namespace corvane::config {
namespace {

using PolicyMap = std::map<std::string, FirewallProfilePolicy>;
using ConfiguredMap = std::unordered_map<std::string_view, const FirewallProfilePolicy*>;

struct DayForm {
  std::string_view form;
  std::string_view canonical;
};

// Forms are lower case because the lookup lowers its input and compares whole words. The array
// length must match the number of rows: a spare element would have an empty form, and blank text
// would then count as a known day.
constexpr std::array<DayForm, 18> kDayForms{{
    {"sun", "sunday"},
    {"sunday", "sunday"},
    {"mon", "monday"},
    {"monday", "monday"},
    {"tue", "tuesday"},
    {"tues", "tuesday"},
    {"tuesday", "tuesday"},
    {"wed", "wednesday"},
    {"weds", "wednesday"},
    {"wednesday", "wednesday"},
    {"thu", "thursday"},
    {"thur", "thursday"},
    {"thurs", "thursday"},
    {"thursday", "thursday"},
    {"fri", "friday"},
    {"friday", "friday"},
    {"sat", "saturday"},
    {"saturday", "saturday"},
}};

// The position is the day index, so the order matters, and each name must be spelled as in the
// canonical column above.
constexpr std::array<std::string_view, 7> kWeek{"sunday",   "monday", "tuesday", "wednesday",
                                                "thursday", "friday", "saturday"};

const FirewallProfilePolicy* FindBuiltin(std::string_view id) {
  for (const auto& policy : BuiltinFirewallProfilePolicies()) {
    if (policy.id == id) return &policy;
  }
  return nullptr;
}

// A configured policy starts from its ancestor's effective settings and overrides those it sets.
FirewallProfilePolicy Inherit(const FirewallProfilePolicy& ancestor,
                              const FirewallProfilePolicy& own) {
  // Starting from a full copy lets an empty setting keep the ancestor's value. With "lab" (full,
  // deny, default) as ancestor and own settings limited, empty, allow, the outcome is limited,
  // deny, allow.
  FirewallProfilePolicy effective = ancestor;
  effective.id = own.id;
  effective.description = own.description;
  effective.inherits = own.inherits;
  if (!own.router_access.empty()) effective.router_access = own.router_access;
  if (!own.inter_network.empty()) effective.inter_network = own.inter_network;
  if (!own.wan_access.empty()) effective.wan_access = own.wan_access;
  return effective;
}

// Walks the inheritance chain of `id` with an explicit path instead of recursion, so a long or
// cyclic chain cannot exhaust the stack; then fills the chain in from its resolved ancestor.
base::Status ResolveOne(std::string_view id, const ConfiguredMap& configured, PolicyMap& result) {
  std::vector<const FirewallProfilePolicy*> chain;
  // These views point into the configured policies or the caller's id, so both must outlive the
  // call.
  std::unordered_set<std::string_view> on_path;
  std::string_view current = id;
  const FirewallProfilePolicy* ancestor = nullptr;
  while (ancestor == nullptr) {
    // Looking here first ends the walk at an ancestor resolved by an earlier call. A repeated id
    // leaves the chain empty and changes nothing.
    if (auto found = result.find(std::string(current)); found != result.end()) {
      ancestor = &found->second;
      break;
    }
    // Must precede the configured lookup, which would succeed again for each member of a cycle and
    // keep the loop running.
    if (on_path.contains(current)) {
      return std::unexpected(base::Errorf("profile policy inheritance cycle at %q", current));
    }
    // Built-ins are matched before `inherits` is looked at, because theirs is empty and would be
    // refused below.
    if (const FirewallProfilePolicy* builtin = FindBuiltin(current)) {
      ancestor = &result.insert_or_assign(std::string(current), *builtin).first->second;
      break;
    }
    auto own = configured.find(current);
    if (own == configured.end()) {
      return std::unexpected(base::Errorf("unknown profile policy %q", current));
    }
    const FirewallProfilePolicy& policy = *own->second;
    if (policy.inherits.empty()) {
      return std::unexpected(
          base::Errorf("profile policy %q must inherit another profile policy", current));
    }
    on_path.insert(current);
    chain.push_back(&policy);
    current = policy.inherits;
  }
  // The chain was collected from the requested policy upwards, so going backwards handles the one
  // nearest the ancestor first and each step inherits from a finished policy. Keeping `ancestor`
  // across insertions works because std::map does not move its elements.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    FirewallProfilePolicy effective = Inherit(*ancestor, **it);
    std::string key = effective.id;
    ancestor = &result.insert_or_assign(std::move(key), std::move(effective)).first->second;
  }
  return {};
}

// One clock field: exactly two characters read as a decimal integer within 0 and `max`.
std::optional<int64_t> ClockField(std::string_view field, int64_t max) {
  if (field.size() != 2) return std::nullopt;
  auto value = base::ParseInt(field);
  // Two characters can still spell a negative number such as "-1", hence the lower bound.
  if (!value.has_value() || *value < 0 || *value > max) return std::nullopt;
  return *value;
}

// Expects 0 through 99; from 100 on, the first character would no longer be a digit.
void AppendTwoDigits(std::string& out, int64_t value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

std::expected<std::chrono::nanoseconds, base::Error> FirewallAliasRefreshInterval(
    std::string_view text) {
  // The durations are positional: default, lower bound, upper bound.
  static constexpr detail::IntervalRule kAliasInterval{
      std::chrono::minutes(15), std::chrono::minutes(5), std::chrono::hours(24), ""};
  return detail::ParseInterval(text, kAliasInterval);
}

std::string AliasSetName(std::string_view id) {
  std::string name;
  name.reserve(id.size());
  for (char c : id) {
    // Lowering comes before the class test, so "O" is kept as "o" instead of being replaced.
    char lower = base::AsciiToLower(c);
    name.push_back(base::IsAsciiLower(lower) || base::IsAsciiDigit(lower) ? lower : '_');
  }
  return name;
}

const std::vector<FirewallProfilePolicy>& BuiltinFirewallProfilePolicies() {
  // Each entry sets all three access settings. Since a chain that resolves ends at a built-in, no
  // resolved policy is left with an empty setting.
  static const std::vector<FirewallProfilePolicy> kBuiltins{
      {"admin", "Full-trust administrative network", "", "full", "allow", "default"},
      {"guest", "Guest network isolated from internal networks", "", "limited", "deny", "default"},
      {"iot", "Device network isolated from internal networks", "", "limited", "deny", "default"},
      {"servers", "Server network with router access but no default lateral flows", "", "full",
       "deny", "default"},
      {"lab", "Lab network with router access but no default lateral flows", "", "full", "deny",
       "default"},
      {"quarantine", "Quarantine network limited to DNS and web update access", "", "limited",
       "deny", "restricted"},
      {"vpn", "Remote VPN clients with limited router access and explicit lateral access", "",
       "limited", "deny", "default"},
  };
  return kBuiltins;
}

std::set<std::string> BuiltinFirewallProfilePolicyIDs() {
  std::set<std::string> ids;
  for (const auto& policy : BuiltinFirewallProfilePolicies()) ids.insert(policy.id);
  return ids;
}

std::set<std::string> FirewallProfilePolicyIDs(
    const std::vector<FirewallProfilePolicy>& configured) {
  std::set<std::string> ids = BuiltinFirewallProfilePolicyIDs();
  for (const auto& policy : configured) {
    if (!policy.id.empty()) ids.insert(policy.id);
  }
  return ids;
}

std::expected<std::map<std::string, FirewallProfilePolicy>, base::Error>
ResolveFirewallProfilePolicies(const std::vector<FirewallProfilePolicy>& configured) {
  ConfiguredMap by_id;
  for (const auto& policy : configured) {
    if (!policy.id.empty()) by_id[policy.id] = &policy;  // a later duplicate replaces
  }
  PolicyMap result;
  // With the built-ins stored first, a configured policy that reuses one of their ids is found in
  // the result and skipped.
  for (const auto& builtin : BuiltinFirewallProfilePolicies()) {
    if (auto resolved = ResolveOne(builtin.id, by_id, result); !resolved) {
      return std::unexpected(resolved.error());
    }
  }
  for (const auto& policy : configured) {
    if (policy.id.empty()) continue;
    if (auto resolved = ResolveOne(policy.id, by_id, result); !resolved) {
      return std::unexpected(resolved.error());
    }
  }
  return result;
}

std::optional<std::string_view> NormalizeFirewallScheduleDay(std::string_view day) {
  const std::string key = base::ToLower(base::TrimSpace(day));
  for (const auto& entry : kDayForms) {
    // Returns the table's view, not one of the local key, which is gone after the return.
    if (entry.form == key) return entry.canonical;
  }
  return std::nullopt;
}

std::optional<int> FirewallScheduleDayIndex(std::string_view day) {
  auto canonical = NormalizeFirewallScheduleDay(day);
  if (!canonical.has_value()) return std::nullopt;
  for (size_t i = 0; i < kWeek.size(); ++i) {
    if (kWeek[i] == *canonical) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::string FirewallScheduleNftDayName(std::string_view day) {
  auto canonical = NormalizeFirewallScheduleDay(day);
  if (!canonical.has_value()) return {};
  std::string name(*canonical);
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

std::expected<int64_t, base::Error> ParseFirewallScheduleClock(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::unexpected(base::Error("is required"));
  std::vector<std::string_view> parts = base::Split(trimmed, ':');
  if (parts.size() < 2 || parts.size() > 3) {
    return std::unexpected(base::Error("must use HH:MM or HH:MM:SS"));
  }
  auto hours = ClockField(parts[0], 23);
  if (!hours.has_value()) return std::unexpected(base::Error("hour must be 00 through 23"));
  auto minutes = ClockField(parts[1], 59);
  if (!minutes.has_value()) return std::unexpected(base::Error("minute must be 00 through 59"));
  int64_t seconds = 0;
  if (parts.size() == 3) {
    auto field = ClockField(parts[2], 59);
    if (!field.has_value()) return std::unexpected(base::Error("second must be 00 through 59"));
    seconds = *field;
  }
  // "07:30" gives 7 * 3600 + 30 * 60 = 27000.
  return *hours * 3600 + *minutes * 60 + seconds;
}

std::string FormatFirewallScheduleClock(int64_t seconds) {
  // Clamping first keeps the hours at 23 or less, within what AppendTwoDigits can print: 90000
  // becomes 86399, shown as 23:59:59.
  if (seconds < 0) seconds = 0;
  if (seconds >= 86400) seconds = 86399;
  std::string out;
  out.reserve(8);
  AppendTwoDigits(out, seconds / 3600);
  out.push_back(':');
  // For 3661 there are 61 whole minutes, and 61 % 60 leaves 1 past the hour.
  AppendTwoDigits(out, seconds / 60 % 60);
  out.push_back(':');
  AppendTwoDigits(out, seconds % 60);
  return out;
}

}  // namespace corvane::config
