// The store at its retention bounds: an audited append on a full ledger against an empty
// one, also after a write by another process; the ledger list by observation instant against a
// plain read of the newest rows by id; the whole-ledger verification against hashing the same rows
// in memory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "base/time.h"
#include "router/store/evidence_hash.h"
#include "router/store/sqlite_store.h"

namespace corvane {
namespace {

// Each benchmark here builds its own BenchStore, a database file seeded through the store's own
// batch append, and then times one operation on it. Seeding comes before the timed loop, so its
// cost stays out of the figures. Where a baseline or an outside writer is needed, the benchmark
// opens a second sqlite3 connection on the same path and works past the store. The figures are
// meant to be read in pairs: empty against full ledger, list against plain read, verification
// against bare hashing.
constexpr int kLedgerRows = 200000;
const base::Context kCtx = base::Context::Background();

// A store in its own private directory, removed afterwards.
class BenchStore {
 public:
  explicit BenchStore(int ledger_rows) {
    // mkdtemp overwrites the six X characters in place, so the template has to be a mutable
    // string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/router.db";
    store_ = std::move(*store::OpenSQLite(kCtx, path_));
    std::vector<store::EvidenceInput> batch;
    // Row values derive from i alone, so every run seeds the same ledger. For i = 10 the
    // observation falls in second 1714560001 (10 / 7 = 1) with a fraction argument of 37035000 (10
    // % 7 = 3, times 12345000).
    for (int i = 0; i < ledger_rows; ++i) {
      store::EvidenceInput in;
      in.source = "dhcp";
      in.kind = "lease";
      in.summary = "lease renewed for host " + std::to_string(i);
      in.event_id = std::to_string(i);
      // The address repeats every 250 rows, while event_id differs in each row.
      in.fields = {{"mac", "aa:bb:cc:dd:ee:ff"}, {"ip", "192.168.1." + std::to_string(i % 250)}};
      // Several events in each second, with fractions of different widths.
      in.observed_at = base::Time::FromUnix(1714560000 + i / 7, (i % 7) * 12345000);
      batch.push_back(std::move(in));
      if (batch.size() == 10000) {
        (void)store_->AppendEvidenceEvents(kCtx, batch);
        // The batch is passed as an lvalue and reused, so without the clear its rows would be
        // appended again with the next ones.
        batch.clear();
      }
    }
    // Appends what is left when ledger_rows is not a multiple of 10000. The 200000-row ledger is
    // exactly 20 full batches and leaves nothing here.
    if (!batch.empty()) (void)store_->AppendEvidenceEvents(kCtx, batch);
  }
  ~BenchStore() {
    // Members are destroyed only after this body ends, so the store is released by hand to close
    // its database before the directory goes.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  store::SQLiteStore& store() { return *store_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  std::unique_ptr<store::SQLiteStore> store_;
};

void BM_AppendAudit(benchmark::State& state) {
  BenchStore bench(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto done = bench.store().AppendAudit(kCtx, "admin", "config.apply", "applied the change");
    if (!done) state.SkipWithError(done.error().Text().c_str());
  }
}
BENCHMARK(BM_AppendAudit)->Arg(0)->Arg(kLedgerRows)->Unit(benchmark::kMicrosecond);

// The same after every write by another connection (untimed), which makes the store count
// the rows of the log and the ledger again before it prunes: the worst case of retention.
void BM_AppendAuditAfterOutsideWrite(benchmark::State& state) {
  BenchStore bench(static_cast<int>(state.range(0)));
  sqlite3* db = nullptr;
  sqlite3_open_v2(bench.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  // Lets this connection wait up to five seconds for a lock held by the store instead of failing
  // at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  for (auto _ : state) {
    state.PauseTiming();
    // Assigning the column to itself keeps its value, yet SQLite still counts a matched row as
    // written. With no BEGIN the statement commits by itself, before timing resumes.
    sqlite3_exec(db, "UPDATE router_config SET state = state WHERE id = 1", nullptr, nullptr,
                 nullptr);
    state.ResumeTiming();
    auto done = bench.store().AppendAudit(kCtx, "admin", "config.apply", "applied the change");
    if (!done) state.SkipWithError(done.error().Text().c_str());
  }
  sqlite3_close(db);
}
BENCHMARK(BM_AppendAuditAfterOutsideWrite)->Arg(0)->Arg(kLedgerRows)->Unit(benchmark::kMicrosecond);

void BM_ListEvidenceEvents(benchmark::State& state) {
  BenchStore bench(kLedgerRows);
  for (auto _ : state) {
    auto events = bench.store().ListEvidenceEvents(kCtx, 5000);
    // The ledger holds far more than 5000 rows, so a shorter list counts as a failure, not as a
    // small result.
    if (!events || events->size() != 5000) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_ListEvidenceEvents)->Unit(benchmark::kMillisecond);

// The same rows turned into the same records, newest 5000 by id, on a connection of its own.
void BM_PlainReadNewestById(benchmark::State& state) {
  BenchStore bench(kLedgerRows);
  sqlite3* db = nullptr;
  sqlite3_open_v2(bench.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  auto text = [](sqlite3_stmt* s, int c) {
    // The text is fetched before its byte count, so the count describes that same UTF-8 form.
    // SQLite owns the pointer only until the next step, hence the copy.
    const auto* t = sqlite3_column_text(s, c);
    return std::string(reinterpret_cast<const char*>(t),
                       static_cast<size_t>(sqlite3_column_bytes(s, c)));
  };
  for (auto _ : state) {
    sqlite3_stmt* s = nullptr;
    // Preparing inside the loop makes statement compilation part of each timed pass. The column
    // numbers read below, 0 to 19, follow the order of this select list, so both must change
    // together.
    sqlite3_prepare_v2(
        db,
        "SELECT id, event_key, created_at, observed_at, last_seen_at, source, kind, "
        "severity, subject, summary, action, outcome, event_id, fields_json, raw_ref, "
        "content_hash, previous_hash, chain_hash, aggregate_hash, occurrence_count "
        "FROM evidence_events ORDER BY id DESC LIMIT 5000",
        -1, &s, nullptr);
    std::vector<store::EvidenceEvent> events;
    while (sqlite3_step(s) == SQLITE_ROW) {
      store::EvidenceEvent e;
      e.id = sqlite3_column_int64(s, 0);
      e.event_key = text(s, 1);
      e.created_at = base::ParseRFC3339(text(s, 2)).value_or(base::Time());
      e.observed_at = base::ParseRFC3339(text(s, 3)).value_or(base::Time());
      e.last_seen_at = base::ParseRFC3339(text(s, 4)).value_or(base::Time());
      e.source = text(s, 5);
      e.kind = text(s, 6);
      e.severity = text(s, 7);
      e.subject = text(s, 8);
      e.summary = text(s, 9);
      e.action = text(s, 10);
      e.outcome = text(s, 11);
      e.event_id = text(s, 12);
      // Fields that do not decode become an empty map, just as unparsable times above become a
      // default Time, so one odd row does not end the read.
      e.fields = json::Decode<std::map<std::string, std::string>>(text(s, 13), json::Mode::kLenient)
                     .value_or(std::map<std::string, std::string>{});
      e.raw_ref = text(s, 14);
      e.content_hash = text(s, 15);
      e.previous_hash = text(s, 16);
      e.chain_hash = text(s, 17);
      e.aggregate_hash = text(s, 18);
      e.occurrence_count = sqlite3_column_int64(s, 19);
      events.push_back(std::move(e));
    }
    // Every pass prepares a new statement, and sqlite3_close refuses to close a connection that
    // still has one open.
    sqlite3_finalize(s);
    benchmark::DoNotOptimize(events);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_PlainReadNewestById)->Unit(benchmark::kMillisecond);

void BM_VerifyEvidenceLedger(benchmark::State& state) {
  BenchStore bench(kLedgerRows);
  for (auto _ : state) {
    auto verified = bench.store().VerifyEvidenceLedger(kCtx);
    if (!verified || !verified->valid) state.SkipWithError("verification failed");
  }
}
BENCHMARK(BM_VerifyEvidenceLedger)->Unit(benchmark::kMillisecond);

// The four hashes of every row, with the rows already in memory.
void BM_HashRowsInMemory(benchmark::State& state) {
  BenchStore bench(kLedgerRows);
  // Times and fields stay as the stored text, so the timed loop hashes them without parsing or
  // encoding.
  struct Row {
    std::string source, kind, severity, subject, summary, action, outcome, event_id, fields_json,
        raw_ref, created, observed, last_seen;
    int64_t count;
  };
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  sqlite3_open_v2(bench.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  // Ascending id matters, because the timed loop chains each row to the one before it.
  sqlite3_prepare_v2(
      db,
      "SELECT source, kind, severity, subject, summary, action, outcome, event_id, "
      "fields_json, raw_ref, created_at, observed_at, last_seen_at, occurrence_count "
      "FROM evidence_events ORDER BY id",
      -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    Row r;
    // Pointers in select-list order, so column c lands in cols[c] for 0 to 12; the integer count,
    // column 13, is read separately.
    std::string* cols[] = {&r.source,  &r.kind,     &r.severity, &r.subject,     &r.summary,
                           &r.action,  &r.outcome,  &r.event_id, &r.fields_json, &r.raw_ref,
                           &r.created, &r.observed, &r.last_seen};
    for (int c = 0; c < 13; ++c) {
      *cols[c] = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
    }
    r.count = sqlite3_column_int64(s, 13);
    rows.push_back(std::move(r));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  for (auto _ : state) {
    // Starting empty on each pass recomputes the whole chain from the first row.
    std::string previous;
    for (const Row& r : rows) {
      const std::string content =
          store::EvidenceContentHash({r.source, r.kind, r.severity, r.subject, r.summary, r.action,
                                      r.outcome, r.event_id, r.fields_json, r.raw_ref});
      // The key needs the content hash, and the chain hash needs both, which fixes the order of
      // these calls.
      const std::string key = store::EvidenceEventKey(r.source, r.kind, r.event_id, content);
      std::string chain = store::EvidenceChainHash(previous, key, content);
      benchmark::DoNotOptimize(
          store::EvidenceAggregateHash(key, content, r.created, r.observed, r.last_seen, r.count));
      // The second row hashes over the first row's chain value, the third over the second's, so
      // rows cannot be hashed independently.
      previous = std::move(chain);
    }
  }
}
BENCHMARK(BM_HashRowsInMemory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
