#include "firewall/analyze/analyze.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/normalize.h"
#include "firewall/analyze/detail/cover_candidates.h"
#include "firewall/analyze/detail/findings.h"
#include "firewall/analyze/rule.h"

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
  // Built in place: from an initializer list every text would be copied twice, and a long
  // list of alike rules has a finding per rule. In key order, each placed at the end.
  auto& fields = finding.fields;
  fields.emplace_hint(fields.end(), "action", l.action);
  fields.emplace_hint(fields.end(), "direction", l.direction);
  fields.emplace_hint(fields.end(), "rule_index", std::to_string(later.index));
  fields.emplace_hint(fields.end(), "rule_position", std::to_string(later.index + 1));
  fields.emplace_hint(fields.end(), "shadowed_by_index", std::to_string(earlier.index));
  fields.emplace_hint(fields.end(), "shadowed_by_position", std::to_string(earlier.index + 1));
  fields.emplace_hint(fields.end(), "shadowing_action", e.action);
  fields.emplace_hint(fields.end(), "suggested_action", "move_specific_rule_above_shadowing_rule");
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

// Errors first, then warnings, then infos, each by id; equal keys keep their order. The keys
// are sorted with their index and each finding is moved once: moving whole findings at
// every merge step cost more than comparing them.
std::vector<Finding> Sorted(std::vector<Finding> findings) {
  struct Key {
    int rank;
    std::string_view id;
    size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(findings.size());
  for (size_t i = 0; i < findings.size(); ++i) {
    keys.push_back({SeverityRank(findings[i].severity), findings[i].id, i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    return a.id < b.id;
  });
  std::vector<Finding> sorted;
  sorted.reserve(findings.size());
  for (const Key& key : keys) sorted.push_back(std::move(findings[key.index]));
  return sorted;
}

std::vector<NormalizedRule> AnalysedRules(const config::Config& normalized,
                                          const RuleTables& tables) {
  std::set<std::string, std::less<>> disabled_groups;
  for (const auto& group : normalized.firewall.groups) {
    if (!group.enabled && !group.id.empty()) disabled_groups.insert(group.id);
  }
  std::vector<NormalizedRule> rules;
  ParsedSelectors parsed;
  const auto& configured = normalized.firewall.rules;
  for (size_t i = 0; i < configured.size(); ++i) {
    const config::FirewallRule& rule = configured[i];
    if (!rule.enabled) continue;
    if (!rule.group.empty() && disabled_groups.contains(rule.group)) continue;
    rules.push_back(NormalizeRule(i, tables, rule, parsed));
  }
  return rules;
}

// What every pair needs compared, reduced to integers once per analysis: pairs that cannot
// cover by protocol, schedule or address family are skipped before any set is compared.
struct Signature {
  uint64_t protocols = 0;       // one bit per protocol word; kManyProtocols when they ran out
  uint32_t schedule = 0;        // 0 for none
  uint8_t source_families = 0;  // PrefixList::families(); 0 for any address
  uint8_t destination_families = 0;
};

constexpr uint64_t kManyProtocols = uint64_t{1} << 63;

class SignatureBuilder {
 public:
  Signature Build(const NormalizedRule& rule) {
    Signature sig;
    for (const auto& word : rule.protocols) sig.protocols |= ProtocolBit(word);
    if (!rule.schedule.empty()) {
      sig.schedule = schedules_.try_emplace(rule.schedule, schedules_.size() + 1).first->second;
    }
    sig.source_families = Families(*rule.source);
    sig.destination_families = Families(*rule.destination);
    return sig;
  }

  [[nodiscard]] uint64_t all_bit() const { return all_bit_; }

 private:
  uint64_t ProtocolBit(const std::string& word) {
    auto it = protocols_.find(word);
    if (it == protocols_.end()) {
      const size_t n = protocols_.size();
      it = protocols_.emplace(word, n < 63 ? uint64_t{1} << n : kManyProtocols).first;
    }
    if (word == "all") all_bit_ = it->second;
    return it->second;
  }

  static uint8_t Families(const Selector& selector) {
    return selector.any ? 0 : selector.prefixes.families();
  }

  std::unordered_map<std::string, uint64_t> protocols_;
  std::unordered_map<std::string, uint32_t> schedules_;
  uint64_t all_bit_ = 0;
};

// False only when the cover test would be false: the protocols, schedule or families differ.
bool MayCover(const Signature& e, const Signature& l, uint64_t all_bit) {
  if (e.schedule != 0 && e.schedule != l.schedule) return false;
  const bool many = ((e.protocols | l.protocols) & kManyProtocols) != 0;
  if (!many && (e.protocols & all_bit) == 0 && (l.protocols & ~e.protocols) != 0) return false;
  auto families_differ = [](uint8_t earlier, uint8_t later) {
    return earlier != 0 && later != 0 && (later & ~earlier) != 0;
  };
  return !families_differ(e.source_families, l.source_families) &&
         !families_differ(e.destination_families, l.destination_families);
}

// Each rule against the terminal rules above it, up to the first that covers it. Rules of
// another direction can never cover, and of those of the same direction only the ones that
// may cover it are walked, so a long list of alike or of distinct rules costs about its length.
std::vector<Finding> RuleFindings(const std::vector<NormalizedRule>& rules) {
  SignatureBuilder builder;
  std::vector<Signature> signatures;
  signatures.reserve(rules.size());
  for (const auto& rule : rules) signatures.push_back(builder.Build(rule));
  const uint64_t all_bit = builder.all_bit();

  std::vector<Finding> findings;
  std::unordered_map<std::string, detail::CoverCandidates> terminal_by_direction;
  for (size_t k = 0; k < rules.size(); ++k) {
    const NormalizedRule& later = rules[k];
    if (later.rule.action == "log") findings.push_back(LogRuleFinding(later));
    detail::CoverCandidates& earlier = terminal_by_direction[later.rule.direction];
    for (size_t j : earlier.For(later)) {
      if (MayCover(signatures[j], signatures[k], all_bit) && MatchesCover(rules[j], later)) {
        findings.push_back(ShadowFinding(rules[j], later));
        break;
      }
    }
    if (IsTerminal(later.rule.action)) earlier.Add(k, later);
  }
  return findings;
}

}  // namespace

namespace detail {

std::string StableFindingID(std::string_view kind, std::string_view rule_id,
                            std::string_view other_rule_id) {
  constexpr std::string_view kPrefix = "firewall-analysis-";
  std::string id;
  id.reserve(kPrefix.size() + kind.size() + rule_id.size() + other_rule_id.size() + 2);
  id.append(kPrefix);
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
  // The analysis reads no DNS domain list, and copying a large block list would cost more
  // than the analysis.
  const config::Config normalized = config::NormalizeWithoutDomainLists(input);
  const RuleTables tables = BuildRuleTables(normalized);
  const std::vector<NormalizedRule> rules = AnalysedRules(normalized, tables);

  std::vector<Finding> findings = RuleFindings(rules);
  std::vector<Finding> posture = detail::IPv6PostureFindings(normalized);
  findings.insert(findings.end(), std::make_move_iterator(posture.begin()),
                  std::make_move_iterator(posture.end()));
  findings = Sorted(std::move(findings));

  Report report;
  report.rule_count = static_cast<int64_t>(normalized.firewall.rules.size());
  report.enabled_rules = static_cast<int64_t>(rules.size());
  report.finding_count = static_cast<int64_t>(findings.size());
  report.findings = std::move(findings);
  return report;
}

}  // namespace corvane::analyze
