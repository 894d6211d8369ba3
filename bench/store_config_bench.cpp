// The configuration record and the snapshots on a large document: a conditional replace
// against normalising, validating, encoding and hashing the same document alone; the
// listing of 128 snapshots of it against one snapshot's decode, normalise, validate, encode
// and hash.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "router/config/codec.h"
#include "router/config/normalize.h"
#include "router/store/sqlite_store.h"
#include "router/validate/validate.h"
#include "testing/fake_clock.h"
#include "testing/large_document.h"

namespace corvane {
namespace {

const base::Context kCtx = base::Context::Background();
const store::AuditInput kAudit{"admin", "config.apply", "applied the change"};
constexpr int kSnapshots = 128;

const config::Config& Document() {
  static const config::Config doc = testing::LargeDocument();
  return doc;
}

std::string Sha256(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// A store on a file in its own private directory, removed afterwards, or in memory (128
// snapshots of the document take 1.5 GB); its clock moves only when the benchmark moves it.
class BenchStore {
 public:
  explicit BenchStore(bool in_memory = false) : clock_(base::Time::FromUnix(1714560000)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    const std::string path = in_memory ? ":memory:" : dir_ + "/router.db";
    auto opened = store::OpenSQLite(kCtx, path, {.clock = &clock_});
    if (opened) store_ = std::move(*opened);
  }
  ~BenchStore() {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  [[nodiscard]] bool ok() const { return store_ != nullptr; }
  store::SQLiteStore& store() { return *store_; }
  testing::FakeClock& clock() { return clock_; }

 private:
  testing::FakeClock clock_;
  std::string dir_;
  std::unique_ptr<store::SQLiteStore> store_;
};

void BM_NormalizeValidateEncodeHash(benchmark::State& state) {
  const config::Config& doc = Document();
  for (auto _ : state) {
    config::Config normalized = config::Normalize(doc);
    validate::Result result = validate::Config(normalized);
    if (!result.valid) state.SkipWithError("the document does not validate");
    std::string text = config::EncodeIndented(normalized);
    benchmark::DoNotOptimize(Sha256(config::EncodeCompact(normalized)));
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(config::EncodeIndented(Document()).size());
}
BENCHMARK(BM_NormalizeValidateEncodeHash)->Unit(benchmark::kMillisecond)->MinTime(2);

// Arg 0: a store holding only the record; arg 1: one that already keeps the 128 automatic
// snapshots, so that every replace also deletes the oldest one, as on a router in use.
void BM_ReplaceConfigIfUnchanged(benchmark::State& state) {
  BenchStore bench;
  if (!bench.ok()) {
    state.SkipWithError("open failed");
    return;
  }
  // Two documents in turn, so that every replace is a change.
  config::Config docs[2] = {Document(), Document()};
  docs[1].system.hostname = "bench-router-2";
  (void)bench.store().ReplaceConfig(kCtx, docs[0], "", kAudit);
  base::Time stamp = bench.clock().Now();  // the record's revision
  if (state.range(0) == 1) {
    for (int i = 0; i < kSnapshots; ++i) {
      bench.clock().Advance(std::chrono::milliseconds(1));
      (void)bench.store().CreateSnapshot(kCtx, "pre-apply", kAudit);
    }
  }
  size_t turn = 1;
  for (auto _ : state) {
    const base::Time next = bench.clock().Advance(std::chrono::seconds(1));
    auto r = bench.store().ReplaceConfigIfUnchanged(kCtx, docs[turn], stamp, "pre-apply", kAudit);
    if (!r || !r->replaced) {
      state.SkipWithError(r ? "the revision did not match" : r.error().Text().c_str());
      break;
    }
    stamp = next;
    turn ^= 1;
  }
}
// Enough replaces that the first calls' heap growth and page faults do not decide the
// figure.
BENCHMARK(BM_ReplaceConfigIfUnchanged)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(5);

// What any replace must write, measured on a plain connection with the store's page size
// and journal: in one transaction a snapshot row holding the stored text and the record
// row rewritten with the new one, then the commit with its checkpoint. Arg 1 also deletes
// the oldest of 128 such snapshot rows, as the replace's retention does.
void BM_SQLiteRowWritesAlone(benchmark::State& state) {
  const std::string texts[2] = {config::EncodeIndented(config::Normalize(Document())),
                                config::EncodeIndented(config::Normalize(Document()))};
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/raw.db").c_str(), &db);
  auto exec = [db](const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); };
  exec("PRAGMA page_size = 16384");
  exec("PRAGMA journal_mode = WAL");
  exec("CREATE TABLE record (id INTEGER PRIMARY KEY, text TEXT NOT NULL)");
  exec("CREATE TABLE snaps (id INTEGER PRIMARY KEY, text TEXT NOT NULL)");
  sqlite3_stmt* put = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO record (id, text) VALUES (1, ?)", -1, &put,
                     nullptr);
  sqlite3_stmt* snap = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO snaps (text) SELECT text FROM record WHERE id = 1", -1, &snap,
                     nullptr);
  auto write = [&](const std::string& text, bool prune) {
    exec("BEGIN IMMEDIATE");
    sqlite3_step(snap);
    sqlite3_reset(snap);
    if (prune) exec("DELETE FROM snaps WHERE id = (SELECT MIN(id) FROM snaps)");
    sqlite3_bind_text(put, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_step(put);
    sqlite3_reset(put);
    exec("COMMIT");
  };
  write(texts[0], false);
  const bool prune = state.range(0) == 1;
  if (prune) {
    for (int i = 0; i < kSnapshots; ++i) write(texts[0], false);
  }
  size_t turn = 1;
  for (auto _ : state) {
    write(texts[turn], prune);
    turn ^= 1;
  }
  sqlite3_finalize(put);
  sqlite3_finalize(snap);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SQLiteRowWritesAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(5);

// One snapshot's share of the listing: decode its stored text, normalise, validate, encode
// compactly and hash.
void BM_SnapshotChecksumAlone(benchmark::State& state) {
  const std::string stored = config::EncodeIndented(config::Normalize(Document()));
  for (auto _ : state) {
    auto decoded = config::DecodeLenient(stored);
    config::Config normalized = config::Normalize(*decoded);
    validate::Result result = validate::Config(normalized);
    if (!result.valid) state.SkipWithError("the document does not validate");
    benchmark::DoNotOptimize(Sha256(config::EncodeCompact(normalized)));
  }
}
BENCHMARK(BM_SnapshotChecksumAlone)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ListSnapshots128(benchmark::State& state) {
  BenchStore bench(true);
  if (!bench.ok()) {
    state.SkipWithError("open failed");
    return;
  }
  (void)bench.store().ReplaceConfig(kCtx, Document(), "", kAudit);
  for (int i = 0; i < kSnapshots; ++i) {
    bench.clock().Advance(std::chrono::milliseconds(1));
    (void)bench.store().CreateSnapshot(kCtx, "pre-apply", kAudit);
  }
  for (auto _ : state) {
    auto listed = bench.store().ListSnapshots(kCtx);
    if (!listed || listed->size() != kSnapshots) {
      state.SkipWithError("list failed");
      break;
    }
    for (const store::Snapshot& s : *listed) {
      if (s.config_integrity != "ok") state.SkipWithError("a snapshot did not verify");
    }
  }
}
BENCHMARK(BM_ListSnapshots128)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
