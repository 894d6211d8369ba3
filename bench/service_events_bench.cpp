// The event stream and the evidence harvest at their working scale. A listing with 1,000
// current events and 1,000 ledger entries on the large configuration is meant to cost at
// most three decodes of that configuration plus its store reads: BM_ListingBound takes
// both sides in one loop (BM_ConfigDecode and BM_Listing give them apart); a harvest that
// appends 1,000 new events at most twice their store write alone (BM_StoreAppend).
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "config/codec.h"
#include "config/normalize.h"
#include "observability/logs/event.h"
#include "router/service/observability/observability.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/delegating_store.h"
#include "testing/fake_device_readers.h"
#include "testing/large_document.h"

namespace corvane {
namespace {

// Times configuration decoding, event listing, evidence harvest and plain evidence writes against
// real SQLite files in a temporary directory. Helpers fill a store with the large document and
// numbered evidence, while a fake reader supplies neighbours to a service built on that store.
// Listings are warmed by one call before their loop, so the loop sees the steady state; harvests
// and writes move to a fresh number range each round. For the combined bound, a wrapper around the
// store adds up the CPU time of its calls, which is then subtracted from the listing's total.
const base::Context kCtx = base::Context::Background();

// Owns a temporary directory and all database files in it. Declare it before the stores that use
// it: locals are destroyed in reverse order, so the files are removed only after the stores are
// gone.
class BenchDir {
 public:
  BenchDir() {
    // A writable array, because mkdtemp replaces the X characters in place and returns a pointer
    // to this same buffer; path_ takes a copy before the array goes out of scope.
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

// Numbers run from offset to offset + count - 1, so calls with ranges that do not overlap yield
// different neighbours.
std::vector<neighbors::Neighbor> Neighbors(int count, int offset) {
  std::vector<neighbors::Neighbor> out;
  for (int i = offset; i < offset + count; ++i) {
    neighbors::Neighbor n;
    // The number is spread over the lower three octets: 1000 gives 1000 >> 8 = 3 and 1000 & 0xff =
    // 232, hence 10.0.3.232. The second octet is not masked, so numbers must stay below 2^24 for a
    // valid address.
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

// All inputs of one call share a single observation time and differ by their number, which goes
// into the summary, the event id and the fields.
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
    // The fields copy in.event_id, so the id has to be set before them.
    in.fields = {
        {"time_source", "current_state"}, {"ip", std::to_string(i)}, {"event_id", in.event_id}};
    out.push_back(std::move(in));
  }
  return out;
}

// Returns the path and not the open store: the store is closed once the document is written, so
// that callers open the file with nothing loaded yet. Separate names allow two such files in one
// directory.
std::string LargeStore(const BenchDir& dir, const std::string& name = "large.db") {
  const std::string path = dir.File(name);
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
    // Opening and closing the file stay outside the timing; only the load is meant to count.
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

// Counts only the CPU time of the calling thread, without waits or the work of other threads. Two
// readings can be subtracted only when both come from the same thread.
std::chrono::nanoseconds ThreadCPU() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The store with the CPU time of the calls a listing makes summed up.
class TimedStore final : public testing::DelegatingStore {
 public:
  using DelegatingStore::DelegatingStore;
  // Grows with each timed call until the caller sets it back to zero. It is a plain value without
  // a lock, so the calls must come from one thread.
  std::chrono::nanoseconds spent{0};

  [[nodiscard]] base::Status AppendEvidenceEvents(
      const base::Context& ctx, const std::vector<store::EvidenceInput>& events) override {
    // The qualified call goes straight to the base class; an unqualified one would dispatch back
    // to this override and recurse without end.
    return Timed([&] { return DelegatingStore::AppendEvidenceEvents(ctx, events); });
  }
  [[nodiscard]] store::Result<store::WriteMark> CurrentConfigWriteMark(
      const base::Context& ctx) override {
    return Timed([&] { return DelegatingStore::CurrentConfigWriteMark(ctx); });
  }
  [[nodiscard]] store::Result<store::WriteMark> CurrentWriteMark(
      const base::Context& ctx) override {
    return Timed([&] { return DelegatingStore::CurrentWriteMark(ctx); });
  }
  [[nodiscard]] store::Result<std::vector<store::AuditRecord>> ListAudit(const base::Context& ctx,
                                                                         int64_t limit) override {
    return Timed([&] { return DelegatingStore::ListAudit(ctx, limit); });
  }
  [[nodiscard]] store::Result<std::vector<store::DeviceObservation>> ListDeviceObservations(
      const base::Context& ctx) override {
    return Timed([&] { return DelegatingStore::ListDeviceObservations(ctx); });
  }
  [[nodiscard]] store::Result<std::vector<store::EvidenceEvent>> ListEvidenceEvents(
      const base::Context& ctx, int64_t limit) override {
    return Timed([&] { return DelegatingStore::ListEvidenceEvents(ctx, limit); });
  }
  [[nodiscard]] store::Result<std::vector<store::NetworkIntegrityRecord>>
  ListNetworkIntegrityResults(const base::Context& ctx, int64_t limit) override {
    return Timed([&] { return DelegatingStore::ListNetworkIntegrityResults(ctx, limit); });
  }
  [[nodiscard]] store::Result<std::optional<store::ConfigRecord>> LoadConfigRecord(
      const base::Context& ctx) override {
    return Timed([&] { return DelegatingStore::LoadConfigRecord(ctx); });
  }
  [[nodiscard]] base::Status UpsertDeviceObservations(
      const base::Context& ctx,
      const std::vector<store::DeviceObservation>& observations) override {
    return Timed([&] { return DelegatingStore::UpsertDeviceObservations(ctx, observations); });
  }

 private:
  // Runs the call between two clock readings and passes its result on. The result is held in a
  // variable, so the call must return a value. Store methods without an override here are not
  // timed and would remain in the listing's own share.
  template <typename F>
  std::invoke_result_t<F> Timed(F call) {
    const auto start = ThreadCPU();
    auto result = call();
    spent += ThreadCPU() - start;
    return result;
  }
};

double Milliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Both sides of the listing's bound in one loop, in CPU time of this thread: per iteration
// one decode of the stored large document (a fresh store's first load, which decodes,
// normalises and validates it), one decode of its text alone, and one listing with the
// time of its store calls taken apart. "ratio" is (listing - store) / decode, "text_ratio"
// the same against the text decode.
void BM_ListingBound(benchmark::State& state) {
  BenchDir dir;
  // The decode side gets its own file, so that opening it afresh each round leaves the listing's
  // store untouched.
  const std::string decode_path = LargeStore(dir, "decode.db");
  const std::string text = config::EncodeCompact(config::Normalize(testing::LargeDocument()));
  auto s = Open(LargeStore(dir));
  // Ledger numbers 100000 to 100999 stay clear of the current neighbours, which are numbered 0 to
  // 999.
  if (!s->AppendEvidenceEvents(kCtx, Inputs(1000, 100000))) std::abort();
  TimedStore timed(*s);
  testing::FakeNeighborReader neighbors;
  neighbors.answer.value = Neighbors(1000, 0);
  service::ServiceRuntime runtime;
  runtime.neighbors = &neighbors;
  auto svc = service::NewWithRuntime(timed, std::move(runtime));
  if (!svc->observability().ListObservabilityEvents(kCtx, 1000))
    std::abort();  // the first harvest writes
  // Read after the warm-up listing, so that the counter reported at the end covers the loop alone.
  // Loads through the fresh stores are not in it, as they belong to other store objects.
  const int64_t decodes = s->ConfigDecodes();
  std::chrono::nanoseconds decode{0}, text_decode{0}, listing{0}, store_calls{0};
  for (auto _ : state) {
    auto fresh = Open(decode_path);
    auto start = ThreadCPU();
    auto loaded = fresh->LoadConfigRecord(kCtx);
    decode += ThreadCPU() - start;
    // Two checks: the load itself may fail, or it may succeed and find no stored configuration.
    if (!loaded || !*loaded) std::abort();
    (void)fresh->Close();
    start = ThreadCPU();
    auto parsed = config::DecodeLenient(text);
    text_decode += ThreadCPU() - start;
    if (!parsed) std::abort();
    // Cleared right before the listing, so that the warm-up and earlier rounds are not subtracted
    // from this one.
    timed.spent = {};
    start = ThreadCPU();
    auto listed = svc->observability().ListObservabilityEvents(kCtx, 1000);
    listing += ThreadCPU() - start;
    store_calls += timed.spent;
    // Current events and ledger entries together exceed the limit, so a full listing holds exactly
    // 1,000; fewer would make the measured cost meaningless.
    if (!listed || listed->size() != 1000) std::abort();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["decode_ms"] = Milliseconds(decode) / n;
  state.counters["text_decode_ms"] = Milliseconds(text_decode) / n;
  state.counters["listing_ms"] = Milliseconds(listing) / n;
  state.counters["store_ms"] = Milliseconds(store_calls) / n;
  // Totals serve here, as the iteration count cancels out. With 50 ms of listing, 20 ms of it in
  // the store, and 12 ms of decoding, the ratio is (50 - 20) / 12 = 2.5.
  state.counters["ratio"] = Milliseconds(listing - store_calls) / Milliseconds(decode);
  state.counters["text_ratio"] = Milliseconds(listing - store_calls) / Milliseconds(text_decode);
  state.counters["decodes"] = static_cast<double>(s->ConfigDecodes() - decodes);
  // The service works on the store through the wrapper, so it goes first and the store is closed
  // after it.
  svc.reset();
  (void)s->Close();
}
// The library's own time covers whole rounds, including opening the fresh store; the counters
// carry the comparison, averaged over a fixed six rounds.
BENCHMARK(BM_ListingBound)->Unit(benchmark::kMillisecond)->Iterations(6);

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
  if (!svc->observability().ListObservabilityEvents(kCtx, 1000))
    std::abort();  // the first harvest writes
  const int64_t decodes = s->ConfigDecodes();
  size_t events = 0;
  for (auto _ : state) {
    auto listed = svc->observability().ListObservabilityEvents(kCtx, 1000);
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
  // Opened without a stored configuration, unlike the listing's store. It is kept across rounds,
  // so its ledger grows by at least 1,000 events each time.
  auto s = Open(dir.File("harvest.db"));
  testing::FakeNeighborReader neighbors;
  int offset = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Round one harvests neighbours 0 to 999, round two 1000 to 1999, and so on; repeated numbers
    // would no longer be new to the store.
    neighbors.answer.value = Neighbors(1000, offset);
    offset += 1000;
    service::ServiceRuntime runtime;
    runtime.neighbors = &neighbors;
    auto svc = service::NewWithRuntime(*s, std::move(runtime));
    state.ResumeTiming();
    auto handed = svc->observability().HarvestEvidence(kCtx, 1000);
    // More than 1,000 is accepted, since the harvest may hand over events besides the neighbours;
    // fewer means some were missed.
    if (!handed || *handed < 1000) std::abort();
    state.PauseTiming();
    // Destroyed while the timing is paused, so that tearing down the service is not charged to the
    // harvest.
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
    // Built while paused, so that only the write is timed; the advancing offset gives every round
    // unused event ids.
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
