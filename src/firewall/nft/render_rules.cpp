// The operator's own filter rules, one call per filter chain.
#include "base/format.h"
#include "base/text.h"
#include "firewall/nft/detail/builder.h"

namespace corvane::nft::detail {

// Lines follow the order of the configured rules. The first error ends the call, and lines
// appended before it stay in out.
base::Status Builder::RenderFirewallRules(std::string_view direction, std::string& out) const {
  const auto& rules = cfg->firewall.rules;
  for (size_t i = 0; i < rules.size(); ++i) {
    const auto& rule = rules[i];
    if (!rule.enabled || rule.direction != direction) continue;
    if (!rule.group.empty() && disabled_groups.contains(rule.group)) continue;
    // The index counts skipped rules too, so an error path names the rule's place in the
    // configuration.
    std::string id_path = base::Sprintf("firewall.rules[%d].id", i);
    auto action = RuleAction(rule, id_path);
    if (!action) return std::unexpected(action.error());
    if (action->empty()) continue;
    std::string comment;
    for (const auto& pass : ProtocolPasses(rule.protocol)) {
      auto variants = RuleExpressionVariants(rule, i, direction, pass);
      if (!variants) return std::unexpected(variants.error());
      if (variants->empty()) continue;
      // The comment is built at the first pass that yields a variant and reused for later passes,
      // so a rule that yields no line cannot fail here on its id.
      if (comment.empty()) {
        auto quoted = Comment("rule ", rule.id, id_path);
        if (!quoted) return std::unexpected(quoted.error());
        comment = std::move(*quoted);
      }
      for (const auto& tokens : *variants) {
        out.append("    ");
        // Each token brings its own trailing space, so the action follows without a separator.
        for (const auto& token : tokens) out.append(token).push_back(' ');
        out.append(*action).append(" comment ").append(comment).push_back('\n');
      }
    }
  }
  return {};
}

}  // namespace corvane::nft::detail
