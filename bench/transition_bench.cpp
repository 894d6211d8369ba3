// The whole plan compiler on the large document (256 networks, 2,000 static leases, 5,000
// firewall rules, 200 aliases with 50,000 values, 200,000 managed blocked domains, 100
// WireGuard peers) with 2,000 static routes, against a live configuration of the same size.
// BM_NftCheckOwnRuleset times `nft -c -f -` of the compiled plan's ruleset inside a
// namespace of its own (root only), so that one run gives both figures; the compile should
// cost at most a fifth of the check.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <variant>

#include "base/format.h"
#include "config/config.h"
#include "router/compile/router_transition.h"
#include "testing/large_document.h"
#include "testing/netns.h"

namespace corvane {
namespace {

config::Config Document(int variant) {
  config::Config c = testing::LargeDocument();
  for (int i = 0; i < 2000; ++i) {
    const int net = i % 254;
    c.routing.static_routes.push_back({base::Sprintf("route%d", i),
                                       base::Sprintf("172.%d.%d.0/24", 100 + i / 250, i % 250),
                                       base::Sprintf("10.%d.%d.254", 1 + net / 200, net % 200),
                                       base::Sprintf("eth%d", net + 2), i % 10 < variant ? 5 : 0});
  }
  return c;
}

std::string CompiledRuleset(benchmark::State& state, const config::Config& current,
                            const config::Config& desired) {
  auto plan = compile::RouterTransitionPlan(current, desired, true);
  if (!plan) {
    state.SkipWithError(plan.error().error.Text().c_str());
    return {};
  }
  return std::get<compile::NFTablesPayload>(plan->steps.back().payload).ruleset;
}

void BM_RouterTransitionPlan(benchmark::State& state) {
  const config::Config current = Document(1);
  const config::Config desired = Document(0);
  size_t steps = 0;
  for (auto _ : state) {
    auto plan = compile::RouterTransitionPlan(current, desired, true);
    if (!plan) {
      state.SkipWithError(plan.error().error.Text().c_str());
      return;
    }
    steps = plan->steps.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_RouterTransitionPlan)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NftCheckOwnRuleset(benchmark::State& state) {
  if (auto reason = testing::NetnsSkipReason()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  const std::string ruleset = CompiledRuleset(state, Document(1), Document(0));
  if (ruleset.empty()) return;
  testing::NetnsLab lab;
  auto ns = lab.Add("bench");
  if (!ns) {
    state.SkipWithError(ns.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto out = (*ns)->Run({"nft", "-c", "-f", "-"}, ruleset, std::chrono::seconds(300));
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_NftCheckOwnRuleset)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
