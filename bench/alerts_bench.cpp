// Alert derivation and envelope building against input size: both are linear apart from
// their final sort, so doubling the events should cost about twice as much (at most 2.2x).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "alerts/alert.h"
#include "base/format.h"
#include "security/envelope/build.h"

namespace corvane {
namespace {

const base::Time kNow = base::Time::FromUnix(1765778581);

// Events of the busiest warning sources, `fields` fields each; a third are info events
// that raise no alert, and every tenth is a firewall event standing for a finding.
std::vector<logs::Event> Events(int n, int fields) {
  std::vector<logs::Event> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    logs::Event e;
    e.id = base::Sprintf("dns-query-%d", i);
    e.at = kNow.Add(-std::chrono::milliseconds(i * 7 % 100'000));
    e.source = i % 10 == 0 ? "firewall" : "dns";
    e.kind = i % 10 == 0 ? "firewall.rule.shadowed" : "dns.query_log.visibility_degraded";
    e.severity = i % 3 == 0 ? "info" : (i % 3 == 1 ? "warning" : "error");
    e.summary = base::Sprintf("client 192.0.2.%d asked for host%d.example.test", i % 250, i);
    e.fields["client"] = base::Sprintf("192.0.2.%d", i % 250);
    e.fields["name"] = base::Sprintf("host%d.example.test", i);
    e.fields["packets"] = base::Sprintf("%d", i % 97);
    if (i % 10 == 0) e.fields["finding_id"] = base::Sprintf("finding-%d", i);
    for (int k = static_cast<int>(e.fields.size()); k < fields; ++k) {
      e.fields[base::Sprintf("extra_%d", k)] = base::Sprintf("value %d of %d", k, i);
    }
    out.push_back(std::move(e));
  }
  return out;
}

analyze::Report Analysis(int n) {
  analyze::Report r;
  for (int i = 0; i < n / 10; ++i) {
    r.findings.push_back({base::Sprintf("finding-%d", i * 10),
                          "rule_shadowed",
                          i % 2 == 0 ? "warning" : "error",
                          "r",
                          "r0",
                          "shadowed",
                          {}});
  }
  return r;
}

void BM_AlertsBuild(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto events = Events(n, 6);
  const auto analysis = Analysis(n);
  const metrics::Report report;
  for (auto _ : state) {
    auto alerts = alerts::Build(events, kNow, analysis, report);
    benchmark::DoNotOptimize(alerts);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AlertsBuild)->Arg(25'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_EnvelopeBuild(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto events = Events(n, 20);
  const metrics::Report report;
  for (auto _ : state) {
    auto list = envelope::Build(kNow, events, {}, report, {});
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_EnvelopeBuild)->Arg(10'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
