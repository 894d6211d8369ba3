// The event stream and the evidence harvest at their working scale. A listing with 1,000
// current events and 1,000 ledger entries on the large configuration is meant to cost at
// most three decodes of that configuration plus its store reads (BM_ConfigDecode gives one
// decode); a harvest that appends 1,000 new events at most twice their store write alone
// (BM_StoreAppend).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "observability/logs/event.h"
#include "router/config/normalize.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/fake_device_readers.h"
#include "testing/large_document.h"

namespace corvane {
namespace {

const base::Context kCtx = base::Context::Background();

class BenchDir {
 public:
  BenchDir() {
    char templ[] = "/tmp/events-bench-XXXXXX";
    path_ = ::mkdtemp(templ);
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  [[nodiscard]] std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::unique_ptr<store::SQLiteStore> Open(const std::string& path) {
  auto opened = store::OpenSQLite(kCtx, path);
  if (!opened) std::abort();
  return std::move(*opened);
}

std::vector<neighbors::Neighbor> Neighbors(int count, int offset) {
  std::vector<neighbors::Neighbor> out;
  for (int i = offset; i < offset + count; ++i) {
    neighbors::Neighbor n;
    n.ip = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 0xff) + "." +
           std::to_string(i & 0xff);
    n.mac = "02:00:00:" + std::to_string(i);
    n.interface = "br0";
    n.state = "REACHABLE";
    n.active = true;
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<store::EvidenceInput> Inputs(int count, int offset) {
  std::vector<store::EvidenceInput> out;
  const base::Time at = base::Time::Now().UTC();
  for (int i = offset; i < offset + count; ++i) {
    store::EvidenceInput in;
    in.observed_at = at;
    in.source = "devices";
    in.kind = "neighbor.observed";
    in.severity = "info";
    in.summary = "observed neighbor " + std::to_string(i);
    in.event_id = "neighbor-" + std::to_string(i);
    in.fields = {
        {"time_source", "current_state"}, {"ip", std::to_string(i)}, {"event_id", in.event_id}};
    out.push_back(std::move(in));
  }
  return out;
}

std::string LargeStore(const BenchDir& dir) {
  const std::string path = dir.File("large.db");
  auto s = Open(path);
  if (!s->InitializeConfig(kCtx, testing::LargeDocument(), {"system", "config.init", ""})) {
    std::abort();
  }
  (void)s->Close();
  return path;
}

// One decode of the stored large document: a fresh store's first load.
void BM_ConfigDecode(benchmark::State& state) {
  BenchDir dir;
  const std::string path = LargeStore(dir);
  for (auto _ : state) {
    state.PauseTiming();
    auto s = Open(path);
    state.ResumeTiming();
    auto loaded = s->LoadConfigRecord(kCtx);
    benchmark::DoNotOptimize(loaded);
    state.PauseTiming();
    (void)s->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConfigDecode)->Unit(benchmark::kMillisecond);

// ListObservabilityEvents(1000): 1,000 current neighbour events, 1,000 ledger entries.
void BM_Listing(benchmark::State& state) {
  BenchDir dir;
  const std::string path = LargeStore(dir);
  auto s = Open(path);
  if (!s->AppendEvidenceEvents(kCtx, Inputs(1000, 100000))) std::abort();
  testing::FakeNeighborReader neighbors;
  neighbors.answer.value = Neighbors(1000, 0);
  service::ServiceRuntime runtime;
  runtime.neighbors = &neighbors;
  auto svc = service::NewWithRuntime(*s, std::move(runtime));
  if (!svc->ListObservabilityEvents(kCtx, 1000)) std::abort();  // the first harvest writes
  const int64_t decodes = s->ConfigDecodes();
  size_t events = 0;
  for (auto _ : state) {
    auto listed = svc->ListObservabilityEvents(kCtx, 1000);
    if (!listed) std::abort();
    events = listed->size();
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["decodes"] = static_cast<double>(s->ConfigDecodes() - decodes);
  svc.reset();
  (void)s->Close();
}
BENCHMARK(BM_Listing)->Unit(benchmark::kMillisecond);

// A harvest whose 1,000 neighbour events are all new to the service and the store.
void BM_HarvestAppend(benchmark::State& state) {
  BenchDir dir;
  auto s = Open(dir.File("harvest.db"));
  testing::FakeNeighborReader neighbors;
  int offset = 0;
  for (auto _ : state) {
    state.PauseTiming();
    neighbors.answer.value = Neighbors(1000, offset);
    offset += 1000;
    service::ServiceRuntime runtime;
    runtime.neighbors = &neighbors;
    auto svc = service::NewWithRuntime(*s, std::move(runtime));
    state.ResumeTiming();
    auto handed = svc->HarvestEvidence(kCtx, 1000);
    if (!handed || *handed < 1000) std::abort();
    state.PauseTiming();
    svc.reset();
    state.ResumeTiming();
  }
  (void)s->Close();
}
BENCHMARK(BM_HarvestAppend)->Unit(benchmark::kMillisecond);

// The store's write of 1,000 new inputs alone.
void BM_StoreAppend(benchmark::State& state) {
  BenchDir dir;
  auto s = Open(dir.File("append.db"));
  int offset = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto inputs = Inputs(1000, offset);
    offset += 1000;
    state.ResumeTiming();
    if (!s->AppendEvidenceEvents(kCtx, inputs)) std::abort();
  }
  (void)s->Close();
}
BENCHMARK(BM_StoreAppend)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
