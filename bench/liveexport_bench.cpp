// Building a live export bundle against encoding the same bundle as compact JSON: a
// normalised world snapshot of 1,000 training-safe facts made from DNS and firewall events
// (10 fields each, public and private addresses and MAC addresses in their texts), the
// largest bundle the export serves. Build normalises the snapshot (every fact sealed with
// its hash, then the snapshot's hash over all of them), sanitises every fact and seals
// again those the rewriting changed (here all: each names a public answer address), and
// hashes the encoded bundle: four passes of SHA-256 over JSON of all the facts. After the
// benchmarks the run prints Build, the snapshot normalisation alone and the sealing of
// every fact once (its JSON and SHA-256, which Build does twice) over the encoding,
// measured interleaved in thread CPU time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/format.h"
#include "observability/logs/event.h"
#include "router/liveexport/bundle.h"
#include "router/store/world_snapshot.h"
#include "world/event_fact.h"
#include "world/hash.h"

namespace corvane {
namespace {

constexpr int kFacts = 1000;

liveexport::BundleInput MakeInput() {
  const base::Time start = base::Time::FromUnix(1765778581, 250000000);
  store::WorldSnapshot world;
  world.generated_at = start.Add(std::chrono::seconds(5));
  world.world_version = "router-world/v0.1";
  for (int i = 0; i < kFacts; ++i) {
    logs::Event e;
    e.id = base::Sprintf("event-%d", i);
    e.at = start.Add(std::chrono::milliseconds(i));
    const bool dns = i % 2 == 0;
    e.source = dns ? "dns" : "firewall";
    e.kind = dns ? "dns.query.observed" : "firewall.flow.blocked";
    e.severity = "info";
    e.summary = dns ? base::Sprintf("client 192.168.1.%d asked for host%d.example.test", i % 250, i)
                    : base::Sprintf("blocked 203.0.113.%d from 02:00:5e:00:53:%d%d", i % 250,
                                    i % 10, i % 7);
    e.fields = {{"client", base::Sprintf("192.168.1.%d", i % 250)},
                {"name", base::Sprintf("host%d.example.test", i)},
                {"type", i % 3 == 0 ? "AAAA" : "A"},
                {"latency_ms", base::Sprintf("%d", i % 97)},
                {"answer", base::Sprintf("198.51.100.%d", i % 200)},
                {"cached", i % 2 == 0 ? "true" : "false"},
                {"interface", "lan0"},
                {"network_id", "lan"},
                {"rcode", "NOERROR"},
                {"ttl", base::Sprintf("%d", 300 + i % 60)}};
    world.facts.push_back(world::FactFromLogEvent(e));
  }
  liveexport::BundleInput in;
  in.created_at = start.Add(std::chrono::seconds(10));
  in.window_end = in.created_at;
  in.router_version = "0.1.0";
  in.stage = "lab";
  in.limit = kFacts;
  in.world = store::NormalizeWorldSnapshot(world);  // as the service passes it
  in.report.generated_at = in.created_at;
  in.report.dns.query_count = 5000;
  in.report.conntrack.entries = 120;
  in.report.warnings = {"dns: query log unreadable"};
  in.labels = {{"snapshot_persisted", "true"},
               {"snapshot_stale", "false"},
               {"snapshot_warning", ""},
               {"report_available", "true"}};
  return in;
}

const liveexport::BundleInput& Input() {
  static const liveexport::BundleInput input = MakeInput();
  return input;
}

void BM_Build(benchmark::State& state) {
  const auto& in = Input();
  for (auto _ : state) {
    liveexport::Bundle b = liveexport::Build(in);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

void BM_EncodeBundle(benchmark::State& state) {
  const liveexport::Bundle b = liveexport::Build(Input());
  for (auto _ : state) {
    std::string text = liveexport::EncodeBundle(b);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeBundle)->Unit(benchmark::kMillisecond);

// The first step of Build, which the store's normalisation does.
void BM_NormalizeSnapshot(benchmark::State& state) {
  const auto& in = Input();
  for (auto _ : state) {
    store::WorldSnapshot s = store::NormalizeWorldSnapshot(in.world);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_NormalizeSnapshot)->Unit(benchmark::kMillisecond);

double ThreadCPUSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Round after round, one build, one normalisation of the snapshot, one sealing of every
// fact and ten encodings, each kept at its best: a change of load between two separate
// benchmarks moves their ratio.
void PrintRatio() {
  constexpr int kRounds = 30;
  constexpr int kEncodings = 10;
  const auto& in = Input();
  const liveexport::Bundle built = liveexport::Build(in);
  double best_build = 1e9;
  double best_normalize = 1e9;
  double best_seal = 1e9;
  double best_encode = 1e9;
  size_t bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    double start = ThreadCPUSeconds();
    liveexport::Bundle b = liveexport::Build(in);
    benchmark::DoNotOptimize(b);
    best_build = std::min(best_build, ThreadCPUSeconds() - start);
    start = ThreadCPUSeconds();
    store::WorldSnapshot s = store::NormalizeWorldSnapshot(in.world);
    benchmark::DoNotOptimize(s);
    best_normalize = std::min(best_normalize, ThreadCPUSeconds() - start);
    start = ThreadCPUSeconds();
    for (const world::Fact& f : built.facts) {
      std::string hash = world::IntegrityHash(f);
      benchmark::DoNotOptimize(hash);
    }
    best_seal = std::min(best_seal, ThreadCPUSeconds() - start);
    start = ThreadCPUSeconds();
    for (int i = 0; i < kEncodings; ++i) {
      std::string text = liveexport::EncodeBundle(built);
      bytes = text.size();
      benchmark::DoNotOptimize(text);
    }
    best_encode = std::min(best_encode, (ThreadCPUSeconds() - start) / kEncodings);
  }
  std::printf(
      "\n%d facts, bundle of %zu bytes: compact encoding %.2f ms; build %.2f ms, "
      "%.2fx the encoding; of it the snapshot normalisation %.2f ms, %.2fx; sealing every "
      "fact once %.2f ms, %.2fx\n",
      kFacts, bytes, best_encode * 1e3, best_build * 1e3, best_build / best_encode,
      best_normalize * 1e3, best_normalize / best_encode, best_seal * 1e3, best_seal / best_encode);
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  corvane::PrintRatio();
  return 0;
}
