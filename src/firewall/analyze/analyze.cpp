#include "firewall/analyze/analyze.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "firewall/analyze/detail/findings.h"
#include "firewall/analyze/rule.h"
#include "router/config/normalize.h"

namespace corvane::analyze {
namespace {

constexpr std::string_view kShadowed = "firewall.rule.shadowed";
constexpr std::string_view kConflict = "firewall.rule.conflict";
constexpr std::string_view kLogNonTerminal = "firewall.rule.log_non_terminal";

bool IsTerminal(std::string_view action) {
  return action == "allow" || action == "deny" || action == "reject";
}

int SeverityRank(std::string_view severity) {
  if (severity == "error") return 3;
  if (severity == "warning") return 2;
  if (severity == "info") return 1;
  return 0;
}

Finding ShadowFinding(const NormalizedRule& earlier, const NormalizedRule& later) {
  const config::FirewallRule& e = earlier.rule;
  const config::FirewallRule& l = later.rule;
  Finding finding;
  if (e.action == l.action) {
    finding.kind = kShadowed;
    finding.severity = "warning";
    finding.summary = base::Sprintf("rule %s is shadowed by earlier rule %s", l.id, e.id);
  } else {
    finding.kind = kConflict;
    finding.severity = "error";
    finding.summary = base::Sprintf(
        "rule %s cannot take action %s because earlier rule %s already takes action %s", l.id,
        l.action, e.id, e.action);
  }
  finding.id = detail::StableFindingID(finding.kind, l.id, e.id);
  finding.rule_id = l.id;
  finding.shadowed_by_id = e.id;
  finding.fields = {{"suggested_action", "move_specific_rule_above_shadowing_rule"},
                    {"rule_index", std::to_string(later.index)},
                    {"rule_position", std::to_string(later.index + 1)},
                    {"shadowed_by_index", std::to_string(earlier.index)},
                    {"shadowed_by_position", std::to_string(earlier.index + 1)},
                    {"direction", l.direction},
                    {"action", l.action},
                    {"shadowing_action", e.action}};
  return finding;
}

Finding LogRuleFinding(const NormalizedRule& rule) {
  const config::FirewallRule& r = rule.rule;
  Finding finding;
  finding.id = detail::StableFindingID(kLogNonTerminal, r.id);
  finding.kind = kLogNonTerminal;
  finding.severity = "info";
  finding.rule_id = r.id;
  finding.summary =
      base::Sprintf("rule %s logs matching packets and then evaluation continues", r.id);
  finding.fields = {{"rule_index", std::to_string(rule.index)},
                    {"rule_position", std::to_string(rule.index + 1)},
                    {"direction", r.direction},
                    {"action", r.action}};
  return finding;
}

std::vector<NormalizedRule> AnalysedRules(const config::Config& normalized,
                                          const RuleTables& tables) {
  std::set<std::string, std::less<>> disabled_groups;
  for (const auto& group : normalized.firewall.groups) {
    if (!group.enabled && !group.id.empty()) disabled_groups.insert(group.id);
  }
  std::vector<NormalizedRule> rules;
  const auto& configured = normalized.firewall.rules;
  for (size_t i = 0; i < configured.size(); ++i) {
    const config::FirewallRule& rule = configured[i];
    if (!rule.enabled) continue;
    if (!rule.group.empty() && disabled_groups.contains(rule.group)) continue;
    rules.push_back(NormalizeRule(i, tables, rule));
  }
  return rules;
}

// Each rule against the terminal rules above it, up to the first that covers it. Rules of
// another direction can never cover, so only those of the same direction are walked.
std::vector<Finding> RuleFindings(const std::vector<NormalizedRule>& rules) {
  std::vector<Finding> findings;
  std::unordered_map<std::string, std::vector<size_t>> terminal_by_direction;
  for (size_t k = 0; k < rules.size(); ++k) {
    const NormalizedRule& later = rules[k];
    if (later.rule.action == "log") findings.push_back(LogRuleFinding(later));
    std::vector<size_t>& earlier = terminal_by_direction[later.rule.direction];
    for (size_t j : earlier) {
      if (MatchesCover(rules[j], later)) {
        findings.push_back(ShadowFinding(rules[j], later));
        break;
      }
    }
    if (IsTerminal(later.rule.action)) earlier.push_back(k);
  }
  return findings;
}

}  // namespace

namespace detail {

std::string StableFindingID(std::string_view kind, std::string_view rule_id,
                            std::string_view other_rule_id) {
  std::string id = "firewall-analysis-";
  for (char c : kind) id += c == '.' ? '-' : c;
  id += '-';
  id += rule_id;
  if (!other_rule_id.empty()) {
    id += '-';
    id += other_rule_id;
  }
  return id;
}

}  // namespace detail

Report Config(const config::Config& input) {
  const config::Config normalized = config::Normalize(input);
  const RuleTables tables = BuildRuleTables(normalized);
  const std::vector<NormalizedRule> rules = AnalysedRules(normalized, tables);

  std::vector<Finding> findings = RuleFindings(rules);
  std::vector<Finding> posture = detail::IPv6PostureFindings(normalized);
  findings.insert(findings.end(), std::make_move_iterator(posture.begin()),
                  std::make_move_iterator(posture.end()));
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    const int rank_a = SeverityRank(a.severity);
    const int rank_b = SeverityRank(b.severity);
    if (rank_a != rank_b) return rank_a > rank_b;
    return a.id < b.id;
  });

  Report report;
  report.rule_count = static_cast<int64_t>(normalized.firewall.rules.size());
  report.enabled_rules = static_cast<int64_t>(rules.size());
  report.finding_count = static_cast<int64_t>(findings.size());
  report.findings = std::move(findings);
  return report;
}

}  // namespace corvane::analyze
