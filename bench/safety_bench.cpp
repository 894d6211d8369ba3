// The live-apply safety gate on the large document (5,000 rules, 200 aliases with 50,000
// values, 256 networks, 100 WireGuard peers) against the firewall analysis it runs. The
// document keeps WAN inbound "deny" and a loopback API, so the gate takes its longest road:
// the analysis, the reachability checks and the walk of every rule, then its refusal.
#include <benchmark/benchmark.h>

#include "config/config.h"
#include "config/normalize.h"
#include "firewall/analyze/analyze.h"
#include "router/service/safety/gate.h"
#include "testing/large_document.h"

namespace corvane {
namespace {

// The document the gate analyses: its normal form without the DNS domain lists, made once.
void BM_AnalyzeLargeDocument(benchmark::State& state) {
  const config::Config doc = config::NormalizeWithoutDomainLists(testing::LargeDocument());
  for (auto _ : state) {
    analyze::Report report = analyze::Config(doc);
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_AnalyzeLargeDocument)->Unit(benchmark::kMillisecond);

void BM_SafetyGateLargeDocument(benchmark::State& state) {
  const config::Config doc = testing::LargeDocument();
  bool refused = false;
  for (auto _ : state) {
    base::Status verdict = service::CheckLiveApplySafety(doc);
    refused = !verdict.has_value();
    benchmark::DoNotOptimize(verdict);
  }
  state.counters["refused"] = refused ? 1 : 0;
}
BENCHMARK(BM_SafetyGateLargeDocument)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
