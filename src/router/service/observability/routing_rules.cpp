// The expected policy rules, their selectors, and their comparison with the observed rules.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/netaddr/ip.h"
#include "base/text.h"
#include "config/config.h"
#include "network/routes/routes.h"
#include "observability/metrics/routing.h"
#include "router/service/observability/detail/policy_rules.h"

namespace corvane::service::detail {
namespace {

// Compares the policy rules that the configuration calls for with the rules observed on the host,
// and records counts, a metric per expected rule and findings. Configured sources and destinations
// are first resolved from network or WireGuard ids to selectors, then both sides are reduced to
// the same signature text, and set lookups on it decide what is missing. An observed rule without
// an expected signature is reported only if its table or priority belongs to a configured policy
// route; other rules are left unmentioned.
struct ExpectedPolicyRule {
  std::string id;
  int64_t priority = 0;
  std::string source;
  std::string destination;
  std::string table;
};

// The one IPv4 prefix among a WireGuard interface's addresses, masked; nothing when there
// are none or several.
std::optional<std::string> SingleWireGuardIPv4PolicyPrefix(const std::vector<std::string>& addrs) {
  std::optional<netaddr::Prefix> found;
  int count = 0;
  for (const std::string& text : addrs) {
    auto prefix = netaddr::ParsePrefix(base::TrimSpace(text));
    // Unparsable text and IPv6 prefixes are passed over and not counted, so an interface with one
    // IPv4 and several IPv6 addresses still gives a result.
    if (!prefix || !prefix->Addr().Is4()) continue;
    ++count;
    found = *prefix;
  }
  if (count != 1) return std::nullopt;
  // Masking clears the host bits: an interface address ending in .1/24 becomes its network, ending
  // in .0/24.
  return found->Masked().String();
}

// Tries network ids, then enabled WireGuard ids, then takes the name itself as a selector. A match
// that has no usable prefix, such as a network with an empty cidr, does not end the search but
// falls through to the next step.
std::string ResolveAddressSelectorName(std::string_view name, const config::Config& cfg) {
  for (const config::NetworkConfig& n : cfg.networks) {
    if (n.id == name && !n.cidr.empty()) return routes::NormalizeRuleSelector(n.cidr);
  }
  for (const config::WireGuardInterface& wg : cfg.vpn.wireguard.interfaces) {
    if (!wg.enabled || wg.id != name) continue;
    if (auto prefix = SingleWireGuardIPv4PolicyPrefix(wg.addresses)) return *prefix;
  }
  return routes::NormalizeRuleSelector(name);
}

// The spellings that mean no restriction. Case matters and blanks are not removed here, so the
// callers trim first.
bool AnySelector(std::string_view text) { return text.empty() || text == "any" || text == "all"; }

std::vector<ExpectedPolicyRule> ExpectedPolicyRules(const config::Config& cfg) {
  std::vector<ExpectedPolicyRule> out;
  for (const config::PolicyRoute& pr : cfg.routing.policy_routes) {
    if (!pr.enabled) continue;
    out.push_back({.id = pr.id,
                   .priority = pr.priority,
                   .source = ResolvePolicyRuleSource(pr.source, cfg),
                   .destination = ResolvePolicyRuleDestination(pr.destination, cfg),
                   .table = std::to_string(pr.table)});
  }
  return out;
}

// Builds the text shown in findings; matching uses PolicyRuleSignature instead. A destination that
// normalises to "all" is left out, giving for example "priority 100 from all table 200" when the
// table text stays as it is.
std::string PolicyRuleSummary(int64_t priority, std::string_view source,
                              std::string_view destination, std::string_view table) {
  const std::string dst = routes::NormalizeRuleSelector(destination);
  std::string out = "priority " + std::to_string(priority) + " from " +
                    routes::NormalizeRuleSelector(source);
  if (dst != "all") out += " to " + dst;
  out += " table " + routes::NormalizeTableText(table);
  return out;
}

// The decimal texts of the non-zero tables and the non-zero priorities of every policy
// route, enabled or not: rules there are the router's own.
struct ManagedScope {
  std::unordered_set<std::string> tables;
  std::unordered_set<int64_t> priorities;

  // Either match is enough: a rule in a foreign table still counts as managed when its priority
  // equals that of a configured policy route.
  [[nodiscard]] bool Manages(const routes::Rule& rule) const {
    return tables.contains(routes::NormalizeTableText(rule.table)) ||
           priorities.contains(rule.priority);
  }
};

ManagedScope ManagedPolicyRuleScope(const config::Config& cfg) {
  ManagedScope scope;
  for (const config::PolicyRoute& pr : cfg.routing.policy_routes) {
    // Zero is kept out of both sets, so a policy route with an unset table or priority does not
    // claim the rules that carry the value 0.
    if (pr.table != 0) scope.tables.insert(std::to_string(pr.table));
    if (pr.priority != 0) scope.priorities.insert(pr.priority);
  }
  return scope;
}

}  // namespace

// An unrestricted source is written "all", whereas the destination counterpart writes it as an
// empty string. The results go into the metrics as they are, so the two forms show up there.
std::string ResolvePolicyRuleSource(std::string_view raw, const config::Config& cfg) {
  const std::string_view text = base::TrimSpace(raw);
  if (AnySelector(text)) return "all";
  std::string resolved = routes::NormalizeRuleSelector(ResolveAddressSelectorName(text, cfg));
  return resolved.empty() ? "all" : resolved;
}

std::string ResolvePolicyRuleDestination(std::string_view raw, const config::Config& cfg) {
  const std::string_view text = base::TrimSpace(raw);
  if (AnySelector(text)) return "";
  std::string resolved = routes::NormalizeRuleSelector(ResolveAddressSelectorName(text, cfg));
  return resolved == "all" ? "" : resolved;
}

// Both sides of the comparison must go through this function. It folds a destination of "all" into
// the empty string, so a rule with priority 100, source "all", destination "all" and table 200
// gives "100|all||200" if normalising leaves those texts alone.
std::string PolicyRuleSignature(int64_t priority, std::string_view source,
                                std::string_view destination, std::string_view table) {
  std::string dst = routes::NormalizeRuleSelector(destination);
  if (dst == "all") dst.clear();
  return std::to_string(priority) + "|" + routes::NormalizeRuleSelector(source) + "|" + dst + "|" +
         routes::NormalizeTableText(table);
}

void ApplyPolicyRuleMetrics(const std::vector<routes::Rule>& rules, metrics::RoutingMetrics& out,
                            const config::Config& cfg) {
  out.policy_rules_status = "ok";
  std::unordered_set<std::string> observed;
  observed.reserve(rules.size());
  // The observed rules become a set, so order and duplicates do not matter: two configured routes
  // with the same signature are both satisfied by one observed rule.
  for (const routes::Rule& r : rules) {
    observed.insert(PolicyRuleSignature(r.priority, r.source, r.destination, r.table));
  }
  const ManagedScope scope = ManagedPolicyRuleScope(cfg);
  std::unordered_set<std::string> expected;
  for (ExpectedPolicyRule& e : ExpectedPolicyRules(cfg)) {
    const std::string signature = PolicyRuleSignature(e.priority, e.source, e.destination, e.table);
    // Filled for present and missing rules alike; the loop over the observed rules below relies on
    // the finished set.
    expected.insert(signature);
    metrics::PolicyRuleMetric m;
    m.id = e.id;
    m.priority = e.priority;
    m.source = e.source;
    m.destination = e.destination;
    m.table = e.table;
    m.status = "ok";
    if (observed.contains(signature)) {
      ++out.policy_rules_observed;
    } else {
      ++out.policy_rules_missing;
      out.policy_rules_status = "warning";
      m.status = "warning";
      m.reasons.emplace_back("runtime policy rule is not present");
      out.findings.push_back({.id = "missing-policy-rule-" + e.id,
                              .severity = "warning",
                              .summary = "enabled policy rule is missing from runtime rules",
                              .route = "",
                              .rule = PolicyRuleSummary(e.priority, e.source, e.destination,
                                                        e.table)});
    }
    out.policy_rules.push_back(std::move(m));
  }
  // A rule that differs from its policy route in the source alone is reported twice: as missing
  // above, and as unexpected here because its table or priority is managed. The rule of a disabled
  // policy route also ends up here, since the scope covers disabled routes but the expected set
  // does not.
  for (const routes::Rule& r : rules) {
    if (expected.contains(PolicyRuleSignature(r.priority, r.source, r.destination, r.table))) {
      continue;
    }
    if (!scope.Manages(r)) continue;
    ++out.unexpected_policy_rules;
    out.policy_rules_status = "warning";
    out.findings.push_back(
        {.id = "unexpected-policy-rule-" + std::to_string(out.unexpected_policy_rules),
         .severity = "warning",
         .summary = "unexpected managed policy rule is present",
         .route = "",
         .rule = PolicyRuleSummary(r.priority, r.source, r.destination, r.table)});
  }
}

}  // namespace corvane::service::detail
