// Facts from events against encoding the same events as JSON: 100,000 events of 10
// fields each, the shape of the event stream's busiest sources. Each fact needs that
// encoding for its replay hash anyway; the ratio of the two is what to watch. After the
// benchmarks the run prints facts from events over their floor (BM_HashFactsAndEvents),
// both measured interleaved in CPU time, so that the machine's load decides neither.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/codec.h"
#include "observability/logs/event.h"
#include "world/event_fact.h"
#include "world/hash.h"

namespace corvane {
namespace {

const std::vector<logs::Event>& Events() {
  static const std::vector<logs::Event> events = [] {
    std::vector<logs::Event> out;
    out.reserve(100'000);
    const base::Time start = base::Time::FromUnix(1765778581, 250000000);
    for (int i = 0; i < 100'000; ++i) {
      logs::Event e;
      e.id = base::Sprintf("dns-query-%d", i);
      e.at = start.Add(std::chrono::milliseconds(i));
      e.source = "dns";
      e.kind = "dns.query.observed";
      e.severity = "info";
      e.summary = base::Sprintf("client 192.0.2.%d asked for host%d.example.test", i % 250, i);
      e.fields = {{"client", base::Sprintf("192.0.2.%d", i % 250)},
                  {"name", base::Sprintf("host%d.example.test", i)},
                  {"type", i % 3 == 0 ? "AAAA" : "A"},
                  {"latency_ms", base::Sprintf("%d", i % 97)},
                  {"answer", base::Sprintf("198.51.100.%d", i % 200)},
                  {"cached", i % 2 == 0 ? "true" : "false"},
                  {"interface", "lan0"},
                  {"network_id", "lan"},
                  {"rcode", "NOERROR"},
                  {"ttl", base::Sprintf("%d", 300 + i % 60)}};
      out.push_back(std::move(e));
    }
    return out;
  }();
  return events;
}

void BM_EncodeEvents(benchmark::State& state) {
  const auto& events = Events();
  for (auto _ : state) {
    for (const logs::Event& e : events) {
      std::string text = json::Encode(e);
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_EncodeEvents)->Unit(benchmark::kMillisecond);

void BM_FactFromLogEvent(benchmark::State& state) {
  const auto& events = Events();
  for (auto _ : state) {
    for (const logs::Event& e : events) {
      world::Fact f = world::FactFromLogEvent(e);
      benchmark::DoNotOptimize(f);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_FactFromLogEvent)->Unit(benchmark::kMillisecond);

// What every fact costs at the least, whatever the rest of its making: its own compact
// encoding (for its integrity hash) and the event's (for its replay hash), each hashed.
// Encoding a fact alone costs about three times encoding its event (it is about three
// times as long), so facts from events cannot come within 3x of encoding the events.
void BM_EncodeFacts(benchmark::State& state) {
  const auto& events = Events();
  std::vector<world::Fact> facts;
  facts.reserve(events.size());
  for (const logs::Event& e : events) facts.push_back(world::FactFromLogEvent(e));
  for (auto _ : state) {
    for (const world::Fact& f : facts) {
      std::string text = world::EncodeFact(f);
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(facts.size()));
}
BENCHMARK(BM_EncodeFacts)->Unit(benchmark::kMillisecond);

void BM_HashFactsAndEvents(benchmark::State& state) {
  const auto& events = Events();
  std::vector<world::Fact> facts;
  facts.reserve(events.size());
  for (const logs::Event& e : events) {
    facts.push_back(world::FactFromLogEvent(e));
    facts.back().integrity_hash.clear();  // as it is hashed
  }
  for (auto _ : state) {
    for (size_t i = 0; i < facts.size(); ++i) {
      std::string fact_hash = world::IntegrityHash(facts[i]);
      std::string event_hash = world::IntegrityHash(events[i]);
      benchmark::DoNotOptimize(fact_hash);
      benchmark::DoNotOptimize(event_hash);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(facts.size()));
}
BENCHMARK(BM_HashFactsAndEvents)->Unit(benchmark::kMillisecond);

double ThreadCPUSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Round after round, facts from the first 20,000 events and then their floor, each round's
// CPU time per event kept at its best: a change of load between two separate benchmarks
// moved their ratio by a tenth or more.
void PrintFloorRatio() {
  constexpr size_t kEvents = 20'000;
  constexpr int kRounds = 15;
  const auto& events = Events();
  std::vector<world::Fact> facts;
  facts.reserve(kEvents);
  for (size_t i = 0; i < kEvents; ++i) {
    facts.push_back(world::FactFromLogEvent(events[i]));
    facts.back().integrity_hash.clear();
  }
  double best_facts = 1e9;
  double best_floor = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    double start = ThreadCPUSeconds();
    for (size_t i = 0; i < kEvents; ++i) {
      world::Fact f = world::FactFromLogEvent(events[i]);
      benchmark::DoNotOptimize(f);
    }
    best_facts = std::min(best_facts, ThreadCPUSeconds() - start);
    start = ThreadCPUSeconds();
    for (size_t i = 0; i < kEvents; ++i) {
      std::string fact_hash = world::IntegrityHash(facts[i]);
      std::string event_hash = world::IntegrityHash(events[i]);
      benchmark::DoNotOptimize(fact_hash);
      benchmark::DoNotOptimize(event_hash);
    }
    best_floor = std::min(best_floor, ThreadCPUSeconds() - start);
  }
  std::printf("\nfacts from events %.2f us, floor %.2f us per event: %.2fx the floor\n",
              best_facts / kEvents * 1e6, best_floor / kEvents * 1e6, best_facts / best_floor);
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  corvane::PrintFloorRatio();
  return 0;
}
