// The rule pass finds covering rules through an index; here it is held against the plain
// walk over every earlier terminal rule, on random rule sets built from a few values that
// nest and repeat.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/default.h"
#include "config/normalize.h"
#include "firewall/analyze/analyze.h"
#include "firewall/analyze/rule.h"

namespace corvane::analyze {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;  // rule id, covered by

// The reference result: every rule against each earlier one, with no index in between. It
// normalises first, as Config does, because MatchesCover compares normalised rules. Looking at the
// enabled flag alone is enough, as the random rules belong to no group.
Pairs Walked(const config::Config& input) {
  const config::Config c = config::Normalize(input);
  const RuleTables tables = BuildRuleTables(c);
  std::vector<NormalizedRule> rules;
  for (size_t i = 0; i < c.firewall.rules.size(); ++i) {
    if (c.firewall.rules[i].enabled) rules.push_back(NormalizeRule(i, tables, c.firewall.rules[i]));
  }
  Pairs out;
  for (size_t k = 0; k < rules.size(); ++k) {
    for (size_t j = 0; j < k; ++j) {
      const std::string& action = rules[j].rule.action;
      // A log rule does not end evaluation, so it cannot make a later rule unreachable.
      if (action != "allow" && action != "deny" && action != "reject") continue;
      if (MatchesCover(rules[j], rules[k])) {
        out.emplace_back(rules[k].rule.id, rules[j].rule.id);
        // Only the topmost covering rule counts, as in the report.
        break;
      }
    }
  }
  return out;
}

// The report is sorted by severity and id, so the pairs are collected by rule id and then listed
// in rule order, which is the order Walked produces.
Pairs Found(const config::Config& c) {
  std::map<std::string, std::string> by_rule;
  for (const Finding& f : Config(c).findings) {
    // Log findings have no covering rule and would otherwise overwrite the entry of a covered log
    // rule.
    if (!f.shadowed_by_id.empty()) by_rule[f.rule_id] = f.shadowed_by_id;
  }
  Pairs out;
  for (const auto& rule : c.firewall.rules) {
    if (auto it = by_rule.find(rule.id); it != by_rule.end())
      out.emplace_back(it->first, it->second);
  }
  return out;
}

TEST(RuleFindings, MatchTheWalkOverEveryEarlierRule) {
  const std::vector<std::vector<std::string>> addresses = {{},
                                                           {"any"},
                                                           {"10.0.0.0/8"},
                                                           {"10.1.0.0/16"},
                                                           {"10.1.2.3"},
                                                           {"10.1.2.3", "10.2.0.0/16"},
                                                           {"lan"},
                                                           {"hosts"},
                                                           {"fd00::/8"},
                                                           {"fd00::1"},
                                                           {"unknown-name"}};
  const std::vector<std::vector<std::string>> ports = {{}, {"80"}, {"80-90"}, {"1-1000"}, {"web"}};
  const std::vector<std::string> protocols = {"tcp", "udp", "any"};
  const std::vector<std::string> actions = {"allow", "deny", "reject", "log"};
  // The fixed seed makes a failure repeat on the next run. Another standard library may draw other
  // sets, as the results of uniform_int_distribution are not prescribed.
  std::mt19937 random(11);
  auto pick = [&](const auto& values) {
    // Needs a non-empty list, since size() - 1 would wrap around at zero.
    return values[std::uniform_int_distribution<size_t>(0, values.size() - 1)(random)];
  };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    config::Config c = config::Default();
    config::AddressAlias hosts;
    hosts.id = "hosts";
    hosts.values = {"10.1.2.3", "10.9.0.0/16"};
    c.firewall.aliases.addresses = {hosts};
    config::PortAlias web;
    web.id = "web";
    web.ports = {"80", "443"};
    c.firewall.aliases.ports = {web};
    for (int i = 0; i < 80; ++i) {
      config::FirewallRule rule;
      rule.id = base::Sprintf("r%d", i);
      rule.enabled = true;
      // One rule in five is inbound, 16 of 80, so most pairs share a direction and reach the other
      // comparisons.
      rule.direction = i % 5 == 0 ? "in" : "forward";
      rule.protocol = pick(protocols);
      const auto& source = pick(addresses);
      rule.source = source.empty() ? "" : source.front();
      const auto& destination = pick(addresses);
      rule.destination = destination.empty() ? "" : destination.front();
      if (destination.size() > 1) rule.destination += "," + destination[1];
      rule.ports = pick(ports);
      rule.action = pick(actions);
      c.firewall.rules.push_back(std::move(rule));
    }
    EXPECT_EQ(Found(c), Walked(c));
  }
}

}  // namespace
}  // namespace corvane::analyze
