// The store's bounded histories at their bounds: a notification sync of 500 fingerprints
// against 2,500 stored states, beside 500 single-row upserts in one transaction; and an
// upsert of 1,024 device observations into a full table, beside the same into an empty one.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "router/store/sqlite_store.h"

namespace corvane {
namespace {

const base::Context kCtx = base::Context::Background();
constexpr int kRaised = 500;
constexpr int kResolved = 2000;
constexpr int kObservations = 1024;
constexpr int kObservationsKept = 4096;

// A store in its own private directory, with a second plain connection for set-up and the
// baseline; removed afterwards.
class BenchStore {
 public:
  BenchStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/router.db";
    store_ = std::move(*store::OpenSQLite(kCtx, path_));
    sqlite3_open(path_.c_str(), &raw_);
    sqlite3_busy_timeout(raw_, 5000);
  }
  ~BenchStore() {
    sqlite3_close(raw_);
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  store::SQLiteStore& store() { return *store_; }
  void Exec(const std::string& sql) { sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, nullptr); }
  sqlite3* raw() { return raw_; }

 private:
  std::string dir_, path_;
  std::unique_ptr<store::SQLiteStore> store_;
  sqlite3* raw_ = nullptr;
};

std::string Fingerprint(int i) { return "alert:firewall:rule-" + std::to_string(i); }

std::string Mac(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "02:%02x:%02x:%02x:%02x:01", (i >> 24) & 255, (i >> 16) & 255,
                (i >> 8) & 255, i & 255);
  return buf;
}

// Apart, so that an instruction count can be taken of the timed calls alone.
[[gnu::noinline]] bool SyncOnce(store::SQLiteStore& s, const std::vector<std::string>& raised,
                                base::Time now) {
  auto got = s.SyncNotificationStates(kCtx, raised, now);
  return got && got->size() == static_cast<size_t>(kRaised);
}

// A listing repeated while the same 500 alerts stay raised: 500 active states touched,
// 2,000 resolved ones left alone and not pruned.
void BM_SyncNotificationStates(benchmark::State& state) {
  BenchStore s;
  std::vector<std::string> raised;
  for (int i = 0; i < kRaised; ++i) raised.push_back(Fingerprint(i));
  std::vector<std::string> all = raised;
  for (int i = kRaised; i < kRaised + kResolved; ++i) all.push_back(Fingerprint(i));
  base::Time now = base::Time::FromUnix(1714560000);
  (void)s.store().SyncNotificationStates(kCtx, all, now);  // only the first 500 are taken
  for (int from = kRaised; from < kRaised + kResolved; from += kRaised) {
    now = now.Add(std::chrono::seconds(1));
    (void)s.store().SyncNotificationStates(
        kCtx, std::vector<std::string>(all.begin() + from, all.begin() + from + kRaised), now);
  }
  // Now 500 to 2,499 are resolved and 0 to 499 come back: the state every later sync sees.
  now = now.Add(std::chrono::seconds(1));
  (void)s.store().SyncNotificationStates(kCtx, raised, now);
  for (auto _ : state) {
    now = now.Add(std::chrono::milliseconds(1500));
    if (!SyncOnce(s.store(), raised, now)) state.SkipWithError("sync failed");
  }
}
BENCHMARK(BM_SyncNotificationStates)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: 500 single-row upserts of the same rows in one transaction, through one
// statement prepared once and reset for each row. Apart, so that an instruction count can
// be taken of it alone.
[[gnu::noinline]] void Upsert500Rows(BenchStore& s, const std::string& when) {
  s.Exec("BEGIN IMMEDIATE");
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(s.raw(),
                     "INSERT INTO states (fingerprint, first_seen, last_seen, active, "
                     "occurrence) VALUES (?, ?, ?, 1, 1) ON CONFLICT(fingerprint) DO UPDATE "
                     "SET last_seen = excluded.last_seen",
                     -1, &stmt, nullptr);
  for (int i = 0; i < kRaised; ++i) {
    const std::string fp = Fingerprint(i);
    sqlite3_bind_text(stmt, 1, fp.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, when.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, when.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  s.Exec("COMMIT");
}

void BM_Upsert500Rows(benchmark::State& state) {
  BenchStore s;
  // The same columns, keys and index as the store's table.
  s.Exec(
      "CREATE TABLE states (fingerprint TEXT PRIMARY KEY, first_seen TEXT NOT NULL, "
      "last_seen TEXT NOT NULL, read_at TEXT, resolved_at TEXT, dismissed_at TEXT, "
      "active INTEGER NOT NULL DEFAULT 1, occurrence INTEGER NOT NULL DEFAULT 1)");
  s.Exec("CREATE INDEX states_active_last_seen ON states (active, last_seen DESC)");
  int64_t tick = 0;
  for (auto _ : state) {
    ++tick;
    Upsert500Rows(s, base::FormatRFC3339Nano(base::Time::FromUnix(1714560000 + tick)));
  }
}
BENCHMARK(BM_Upsert500Rows)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<store::DeviceObservation> Observations(int from, base::Time at) {
  std::vector<store::DeviceObservation> batch;
  for (int i = from; i < from + kObservations; ++i) {
    batch.push_back({Mac(i),
                     "192.168." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1),
                     "host-" + std::to_string(i),
                     "neighbor",
                     {},
                     at});
  }
  return batch;
}

[[gnu::noinline]] bool UpsertOnce(store::SQLiteStore& s,
                                  const std::vector<store::DeviceObservation>& batch) {
  return s.UpsertDeviceObservations(kCtx, batch).has_value();
}

// Arg 0: into an empty table (emptied before each call); arg 1: into a full one, whose
// 1,024 least recently seen rows the call prunes.
void BM_UpsertDeviceObservations(benchmark::State& state) {
  const bool full = state.range(0) == 1;
  BenchStore s;
  base::Time now = base::Time::FromUnix(1714560000);
  int next = 0;
  if (full) {
    for (; next < kObservationsKept; next += kObservations) {
      now = now.Add(std::chrono::seconds(1));
      (void)s.store().UpsertDeviceObservations(kCtx, Observations(next, now));
    }
  }
  for (auto _ : state) {
    // Only the call is timed: building the batch is the caller's work.
    state.PauseTiming();
    if (!full) s.Exec("DELETE FROM device_observations");
    now = now.Add(std::chrono::seconds(1));
    const auto batch = Observations(next, now);
    next += kObservations;
    state.ResumeTiming();
    if (!UpsertOnce(s.store(), batch)) state.SkipWithError("upsert failed");
  }
}
BENCHMARK(BM_UpsertDeviceObservations)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
