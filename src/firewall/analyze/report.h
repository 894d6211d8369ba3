// The firewall analysis report: findings about shadowed, conflicting and risky rules, as
// plain records with their field lists. Light on purpose, so that readers of a report
// (alerts, envelopes) do not parse the configuration records; analyze.h computes it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::analyze {

// One thing an operator should look at. `severity` is "error", "warning" or "info"; the
// apply gate blocks on "error". `id` depends only on the kind and the rule ids, so the same
// condition keeps its id from one analysis to the next.
struct Finding {
  std::string id;
  std::string kind;
  std::string severity;
  // The rule the finding is about; "default_wan_in" or "default_lan_out" for the default
  // policies.
  std::string rule_id;
  // The earlier rule that covers `rule_id`; shadow and conflict findings only.
  std::string shadowed_by_id;
  std::string summary;
  // Details per kind; numbers as decimal text.
  std::map<std::string, std::string> fields;

  bool operator==(const Finding&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("id", &Finding::id),
                      F("kind", &Finding::kind),
                      F("severity", &Finding::severity),
                      F("rule_id", &Finding::rule_id),
                      F("shadowed_by_id", &Finding::shadowed_by_id, json::kOmitEmpty),
                      F("summary", &Finding::summary),
                      F("fields", &Finding::fields, json::kOmitEmpty)};
  }
};

struct Report {
  std::string generated_from = "router_config";
  // Rules in the configuration, enabled or not.
  int64_t rule_count = 0;
  // Rules that took part in the comparison: enabled and not in a disabled group.
  int64_t enabled_rules = 0;
  int64_t finding_count = 0;
  // Errors first, then warnings, then infos, each by id.
  std::vector<Finding> findings;

  bool operator==(const Report&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("generated_from", &Report::generated_from),
                      F("rule_count", &Report::rule_count),
                      F("enabled_rules", &Report::enabled_rules),
                      F("finding_count", &Report::finding_count), F("findings", &Report::findings)};
  }
};

}  // namespace corvane::analyze
