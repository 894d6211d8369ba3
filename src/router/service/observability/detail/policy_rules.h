// The policy-rule part of the routing section: the rules the enabled policy routes expect,
// compared by signature with the observed ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::config {
struct Config;
}  // namespace corvane::config
namespace corvane::routes {
struct Rule;
}  // namespace corvane::routes
namespace corvane::metrics {
struct RoutingMetrics;
}  // namespace corvane::metrics

namespace corvane::service::detail {

// The source selector of a policy route resolved against `cfg` (normalised): "all" for no
// restriction, a network's masked cidr or a WireGuard interface's single IPv4 prefix for a
// name, else the canonical selector of the text.
[[nodiscard]] std::string ResolvePolicyRuleSource(std::string_view text, const config::Config& cfg);
// As the source, with no restriction written as the empty text.
[[nodiscard]] std::string ResolvePolicyRuleDestination(std::string_view text,
                                                       const config::Config& cfg);

// "<priority>|<source>|<destination without "all">|<table name>".
[[nodiscard]] std::string PolicyRuleSignature(int64_t priority, std::string_view source,
                                              std::string_view destination, std::string_view table);

// Fills the policy-rule members of `out` from the observed `rules` and appends the missing-
// and unexpected-rule findings, in that order; `cfg` normalised.
void ApplyPolicyRuleMetrics(const std::vector<routes::Rule>& rules, metrics::RoutingMetrics& out,
                            const config::Config& cfg);

}  // namespace corvane::service::detail
