/*
 * Judges the two default policies and each firewall rule, resolving a rule's references against id
 * sets supplied by the caller. Those sets are hashed once into views, and every rule then passes
 * through the same sequence of field checks, so its messages come in a fixed order. The set of
 * seen rule ids is shared by the whole loop, while repeated interfaces are tracked per rule.
 * Because views point into the rules and the id sets, both must stay unchanged during the call.
 */
#include "router/validate/firewall/firewall_rules_check.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/format.h"
#include "router/validate/detail/field.h"
#include "router/validate/names.h"
#include "router/validate/network/routing_selectors.h"
#include "router/validate/ports.h"

namespace corvane::validate {
namespace {

using detail::CheckField;
using RulePath = detail::LazyIndexPath;

// Has no leading space because AddError puts one between path and text; AddErrorFragment joins its
// two parts as they are.
constexpr std::string_view kUnknownInterface =
    "must reference a configured network, WireGuard interface, or interface group id";

// An id set hashed once per call: every rule looks several ids up.
using HashedIds = std::unordered_set<std::string_view>;

// The argument must outlive the result.
HashedIds Hashed(const IdSet& ids) { return HashedIds(ids.begin(), ids.end()); }

// The id sets a rule's references are looked up in; views into the caller's sets.
struct RuleSelectors {
  HashedIds addresses;  // address selectors and address aliases
  HashedIds port_aliases;
  HashedIds groups;
  HashedIds schedules;
  HashedIds interfaces;
};

// The first occurrences of the values of one list: scanned while few, then hashed.
class FirstOccurrences {
 public:
  // True the first time `value` is added.
  bool Add(std::string_view value) {
    // Up to eight distinct values are compared one by one. A repeat returns before `count_` moves,
    // so it takes no slot.
    if (count_ < few_.size()) {
      auto end = few_.begin() + static_cast<std::ptrdiff_t>(count_);
      if (std::find(few_.begin(), end, value) != end) {
        return false;
      }
      few_[count_++] = value;
      return true;
    }
    // An empty `many_` means the switch has not happened yet. With 12 distinct values, the ninth
    // call copies the first eight across and then adds its own; from then on the set is never
    // empty and the copy is not repeated.
    if (many_.empty()) {
      many_.insert(few_.begin(), few_.end());
    }
    return many_.insert(value).second;
  }

 private:
  // Only the first `count_` slots hold values, and after the switch this array is no longer read.
  std::array<std::string_view, 8> few_;
  size_t count_ = 0;
  std::unordered_set<std::string_view> many_;
};

void ValidateRuleID(const RulePath& path, const std::string& id,
                    std::unordered_set<std::string_view>& seen, Result& result) {
  if (id.empty()) {
    result.AddErrorFragment(path.Get(), ".id is required");
    return;
  }
  // The order of the operands matters: an invalid id is never inserted, so two rules called "bad
  // id" each get the character error and no duplicate error.
  if (CheckField(path, ".id", ValidateID(id), result) && !seen.insert(id).second) {
    result.AddErrorMessage(base::Sprintf("duplicate firewall rule id %q", id));
  }
}

void ValidateRuleInterfaces(const RulePath& path, const config::FirewallRule& rule,
                            const HashedIds& selectors, Result& result) {
  if (!rule.interface.empty() && !selectors.contains(rule.interface)) {
    result.AddError(path.Get() + ".interface", kUnknownInterface);
  }
  FirstOccurrences listed;
  for (size_t i = 0; i < rule.interfaces.size(); ++i) {
    const std::string& entry = rule.interfaces[i];
    // Called only in the failing branches, so valid entries build no path text.
    auto entry_path = [&] { return IndexPath(path.Get() + ".interfaces", i); };
    if (entry.empty()) {
      result.AddError(entry_path(), "is required");
    } else if (!selectors.contains(entry)) {
      // An unknown entry is not recorded. In {"lan", "", "nope", "lan", "nope", "lan"} both "nope"
      // entries are reported as unknown, and the "lan" at 3 and 5 as duplicates.
      result.AddError(entry_path(), kUnknownInterface);
    } else if (!listed.Add(entry)) {
      result.AddError(entry_path(), "duplicates another interface in this rule");
    }
  }
  // Comes after both fields have been judged, so their own errors are reported as well.
  if (!rule.interface.empty() && !rule.interfaces.empty()) {
    result.AddErrorFragment(path.Get(), ".interface and .interfaces cannot both be set");
  }
}

void ValidateRuleAddress(const RulePath& path, std::string_view key, const std::string& value,
                         const RuleSelectors& sets, Result& result) {
  // Ids win over parsing: a value that matches one passes whatever it looks like.
  if (sets.addresses.contains(value)) {
    return;
  }
  // Without the ids, the shared rule judges the rest and gives the same texts.
  base::Status status = ValidateAddressSelector(value);
  if (!status) {
    result.AddError(path.Get() + std::string(key), status.error());
  }
}

void ValidateRulePorts(const RulePath& path, const config::FirewallRule& rule,
                       const HashedIds& port_aliases, Result& result) {
  if (rule.ports.empty()) {
    return;
  }
  // Does not return, so the ports are still judged one by one. An empty protocol fails here too,
  // as does "all".
  if (rule.protocol != "tcp" && rule.protocol != "udp" && rule.protocol != "tcp_udp") {
    result.AddErrorFragment(path.Get(), ".ports require protocol tcp, udp, or tcp_udp");
  }
  for (size_t i = 0; i < rule.ports.size(); ++i) {
    // Aliases are tried first because a name such as "web" is no port or range.
    if (port_aliases.contains(rule.ports[i])) {
      continue;
    }
    base::Status status = ValidatePortSelector(rule.ports[i]);
    if (!status) {
      result.AddError(IndexPath(path.Get() + ".ports", i), status.error());
    }
  }
}

void ValidateRule(const RulePath& path, const config::FirewallRule& rule, const RuleSelectors& sets,
                  std::unordered_set<std::string_view>& seen_ids, Result& result) {
  ValidateRuleID(path, rule.id, seen_ids, result);
  CheckField(path, ".direction", OneOf(rule.direction, {"in", "out", "forward"}), result);
  CheckField(path, ".action", OneOf(rule.action, {"allow", "deny", "reject", "log"}), result);
  ValidateRuleInterfaces(path, rule, sets.interfaces, result);
  // Protocol is optional, and OneOf would report an empty word as required. Direction and action
  // have no such guard, which makes them mandatory.
  if (!rule.protocol.empty()) {
    CheckField(path, ".protocol",
               OneOf(rule.protocol, {"all", "tcp", "udp", "tcp_udp", "icmp", "icmpv6"}), result);
  }
  ValidateRuleAddress(path, ".source", rule.source, sets, result);
  ValidateRuleAddress(path, ".destination", rule.destination, sets, result);
  ValidateRulePorts(path, rule, sets.port_aliases, result);
  // Empty means no schedule. The lookup is exact, and the same holds for the group below, where
  // "G1" does not match "g1".
  if (!rule.schedule.empty() && !sets.schedules.contains(rule.schedule)) {
    result.AddErrorFragment(path.Get(),
                            ".schedule must reference a configured firewall schedule id");
  }
  if (!rule.group.empty() && !sets.groups.contains(rule.group)) {
    result.AddErrorFragment(path.Get(),
                            ".group must reference a configured firewall rule group id");
  }
}

}  // namespace

void ValidateFirewallDefaultPolicies(const config::FirewallConfig& firewall, Result& result) {
  result.Check("firewall.default_wan_in",
               OneOf(firewall.default_wan_in, {"deny", "reject", "allow"}));
  // Exact match: "ALLOW" gets the error above and no warning.
  if (firewall.default_wan_in == "allow") {
    result.AddWarningMessage(
        "firewall.default_wan_in is allow; this is unsafe for normal router deployments");
  }
  result.Check("firewall.default_lan_out",
               OneOf(firewall.default_lan_out, {"allow", "deny", "reject"}));
}

void ValidateFirewallRules(const std::vector<config::FirewallRule>& rules,
                           const IdSet& address_selectors, const IdSet& address_aliases,
                           const IdSet& port_aliases, const IdSet& rule_groups,
                           const IdSet& schedules, const IdSet& interface_selectors,
                           Result& result) {
  // Hashing the selector sets copies an entry per network: not for a document without rules.
  if (rules.empty()) return;
  // The values must follow the field order of RuleSelectors. All five have the same type, so a
  // swapped pair would still compile and look ids up in the wrong set.
  RuleSelectors sets{Hashed(address_selectors), Hashed(port_aliases), Hashed(rule_groups),
                     Hashed(schedules), Hashed(interface_selectors)};
  // The pass's selector set holds the alias ids already; a set without them loses nothing.
  sets.addresses.insert(address_aliases.begin(), address_aliases.end());
  std::unordered_set<std::string_view> seen_ids;  // views into `rules`
  // At most one id is added per rule, so this size avoids rehashing during the loop.
  seen_ids.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    ValidateRule(RulePath("firewall.rules", i), rules[i], sets, seen_ids, result);
  }
}

}  // namespace corvane::validate
