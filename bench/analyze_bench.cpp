// Firewall analysis of a large rule set: 5,000 rules over three directions, three
// protocols and both address families; a quarter of them name one of 40 address aliases of
// 25 to 1,000 addresses. Every 50th rule repeats an earlier one, so shadow findings appear.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/config.h"
#include "config/default.h"
#include "firewall/analyze/analyze.h"

namespace corvane {
namespace {

// The index arithmetic in BenchRule leans on this count. The IPv6 suffix i + 1 stays within four
// digits, and i / 250 reaches only 19 in the third octet of the IPv4 destinations.
constexpr int kRules = 5000;
constexpr int kAliases = 40;

std::vector<config::AddressAlias> Aliases() {
  std::vector<config::AddressAlias> aliases;
  for (int k = 0; k < kAliases; ++k) {
    config::AddressAlias alias;
    alias.id = base::Sprintf("alias%d", k);
    const int size = (k + 1) * 25;
    for (int i = 0; i < size; ++i) {
      alias.values.push_back(base::Sprintf("10.%d.%d.%d", k, i / 250, i % 250 + 1));
    }
    aliases.push_back(std::move(alias));
  }
  return aliases;
}

// Depends on i alone, so that LargeRuleSet can produce the same rule again by passing the same
// index. The divisors 3, 3 * 3 and 9 * 2 step direction, protocol and family through every
// combination once in 18 rules.
config::FirewallRule BenchRule(int i) {
  static const char* const kDirections[] = {"in", "out", "forward"};
  static const char* const kProtocols[] = {"tcp", "udp", "icmp"};
  config::FirewallRule rule;
  rule.id = base::Sprintf("rule%d", i);
  rule.enabled = true;
  rule.direction = kDirections[i % 3];
  rule.protocol = kProtocols[(i / 3) % 3];
  rule.action = i % 7 == 0 ? "deny" : "allow";
  const bool v6 = (i / 9) % 2 == 1;
  // Every i has a destination of its own, so two rules share one only where LargeRuleSet repeats
  // an index.
  rule.destination = v6 ? base::Sprintf("2001:db8::%d", i + 1)
                        : base::Sprintf("172.16.%d.%d", i / 250, i % 250 + 1);
  if (i % 4 == 0) {
    rule.source = base::Sprintf("alias%d", (i / 4) % kAliases);
  } else if (!v6) {
    rule.source = base::Sprintf("192.168.%d.0/24", i % 200);
  }
  if (rule.protocol != "icmp") rule.ports = {base::Sprintf("%d", 1000 + i % 500)};
  return rule;
}

config::Config LargeRuleSet() {
  config::Config c = config::Default();
  c.ipv6.enabled = true;
  c.firewall.aliases.addresses = Aliases();
  for (int i = 0; i < kRules; ++i) {
    // Rule 49 is built from index 19, rule 99 from 69. The borrowed index never ends a block of 50
    // itself, so a repeat always copies a rule already in the list and not another repeat.
    config::FirewallRule rule = BenchRule(i % 50 == 49 ? i - 30 : i);
    // BenchRule derived the id from the index it was given; without this line a repeat would carry
    // the id of the rule it copies.
    rule.id = base::Sprintf("rule%d", i);
    c.firewall.rules.push_back(std::move(rule));
  }
  return c;
}

void BM_AnalyzeLargeRuleSet(benchmark::State& state) {
  const config::Config c = LargeRuleSet();
  int64_t findings = 0;
  for (auto _ : state) {
    analyze::Report report = analyze::Config(c);
    findings = report.finding_count;
    benchmark::DoNotOptimize(report);
  }
  state.counters["findings"] = static_cast<double>(findings);
}
BENCHMARK(BM_AnalyzeLargeRuleSet)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
