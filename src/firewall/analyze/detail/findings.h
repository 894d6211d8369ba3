// Finding helpers shared by the rule pass and the IPv6 posture checks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "firewall/analyze/analyze.h"

namespace corvane::analyze::detail {

// "firewall-analysis-" + `kind` with every '.' replaced by '-' + "-" + `rule_id`, then "-"
// and `other_rule_id` when that is non-empty.
[[nodiscard]] std::string StableFindingID(std::string_view kind, std::string_view rule_id,
                                          std::string_view other_rule_id = {});

// The IPv6 exposure findings of a normalised configuration, in rule order; none when IPv6
// is disabled.
[[nodiscard]] std::vector<Finding> IPv6PostureFindings(const config::Config& normalized);

}  // namespace corvane::analyze::detail
