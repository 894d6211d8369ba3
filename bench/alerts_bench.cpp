// Alert derivation and envelope building against input size: both are linear apart from
// their final sort, so doubling the events should cost about twice as much (at most 2.2x).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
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

double ThreadCPUMillis() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The bound itself: 50,000 events against 25,000, built alternately in one run so that the
// machine's load falls on both alike; each side's median of this thread's CPU time, the
// list freed inside the time as in BM_AlertsBuild.
void BM_AlertsDoubling(benchmark::State& state) {
  const auto small_events = Events(25'000, 6);
  const auto large_events = Events(50'000, 6);
  const auto small_analysis = Analysis(25'000);
  const auto large_analysis = Analysis(50'000);
  const metrics::Report report;
  const auto once = [&](const std::vector<logs::Event>& events, const analyze::Report& analysis) {
    const double start = ThreadCPUMillis();
    {
      auto alerts = alerts::Build(events, kNow, analysis, report);
      benchmark::DoNotOptimize(alerts);
    }
    return ThreadCPUMillis() - start;
  };
  (void)once(small_events, small_analysis);
  (void)once(large_events, large_analysis);
  std::vector<double> small;
  std::vector<double> large;
  for (auto _ : state) {
    if (small.size() % 2 == 0) {
      small.push_back(once(small_events, small_analysis));
      large.push_back(once(large_events, large_analysis));
    } else {
      large.push_back(once(large_events, large_analysis));
      small.push_back(once(small_events, small_analysis));
    }
  }
  state.counters["small_ms"] = Median(small);
  state.counters["large_ms"] = Median(large);
  state.counters["ratio"] = Median(large) / Median(small);
}
BENCHMARK(BM_AlertsDoubling)->Unit(benchmark::kMillisecond)->Iterations(20);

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
