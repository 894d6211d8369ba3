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
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/codec.h"
#include "config/normalize.h"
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

// A store on a file in its own private directory, removed afterwards (128 snapshots of the
// document take 1.5 GB there), or in memory; its clock moves only when the benchmark moves it.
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

// A plain connection to a database file that the store created (its schema, page size,
// journal and allocator) and that holds `first` as its record; `Write` runs what any replace
// must write in one transaction: a snapshot row holding the stored text (copied inside
// SQLite), the record row rewritten with the new text, then the commit with its checkpoint.
// With `prune` it also deletes the oldest snapshot row, as the replace's retention does.
class RawRows {
 public:
  explicit RawRows(const config::Config& first) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    const std::string path = dir_ + "/router.db";
    {
      auto opened = store::OpenSQLite(kCtx, path, {});
      if (!opened || !(*opened)->ReplaceConfig(kCtx, first, "", kAudit)) return;
    }
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
    sqlite3_prepare_v2(db_, "UPDATE router_config SET config_json = ?, updated_at = ? WHERE id = 1",
                       -1, &put_, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO router_snapshots (id, created_at, reason, config_version, "
                       "config_checksum, config_json) SELECT ?, '2024-05-01T10:00:00Z', "
                       "'pre-apply', '1', '', config_json FROM router_config WHERE id = 1",
                       -1, &snap_, nullptr);
  }
  RawRows(const RawRows&) = delete;
  RawRows& operator=(const RawRows&) = delete;
  ~RawRows() {
    sqlite3_finalize(put_);
    sqlite3_finalize(snap_);
    sqlite3_close(db_);
    std::filesystem::remove_all(dir_);
  }
  [[nodiscard]] bool ok() const { return put_ != nullptr && snap_ != nullptr; }

  void Write(std::string_view text, bool prune) {
    Exec("BEGIN IMMEDIATE");
    const std::string id = "snap-" + std::to_string(++written_);
    sqlite3_bind_text(snap_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_step(snap_);
    sqlite3_reset(snap_);
    if (prune)
      Exec("DELETE FROM router_snapshots WHERE rowid = (SELECT MIN(rowid) FROM router_snapshots)");
    sqlite3_bind_text(put_, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_bind_text(put_, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_step(put_);
    sqlite3_reset(put_);
    Exec("COMMIT");
  }

 private:
  void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  std::string dir_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* snap_ = nullptr;
  int64_t written_ = 0;
};

// SQLite's writes alone, of the two stored texts in turn. Arg 1 starts from 128 snapshot
// rows and prunes the oldest on every write, as the replace does at the retention bound.
void BM_SQLiteRowWritesAlone(benchmark::State& state) {
  const std::string texts[2] = {config::EncodeIndented(config::Normalize(Document())),
                                config::EncodeIndented(config::Normalize(Document()))};
  RawRows rows(Document());
  if (!rows.ok()) {
    state.SkipWithError("open failed");
    return;
  }
  const bool prune = state.range(0) == 1;
  if (prune) {
    for (int i = 0; i < kSnapshots; ++i) rows.Write(texts[0], false);
  }
  size_t turn = 1;
  for (auto _ : state) {
    rows.Write(texts[turn], prune);
    turn ^= 1;
  }
}
BENCHMARK(BM_SQLiteRowWritesAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(5);

// The least that the stored form asks of a replace: normalise, validate and encode the
// document indented, then SQLite's writes of both rows with the commit and its checkpoint.
// No lifecycle read, checksum, audit or retention: the replace's ratio to this figure is
// what the store itself adds.
void BM_ReplaceFloor(benchmark::State& state) {
  config::Config docs[2] = {Document(), Document()};
  docs[1].system.hostname = "bench-router-2";
  RawRows rows(docs[0]);
  if (!rows.ok()) {
    state.SkipWithError("open failed");
    return;
  }
  size_t turn = 1;
  for (auto _ : state) {
    config::Config normalized = config::Normalize(docs[turn]);
    validate::Result result = validate::Config(normalized);
    if (!result.valid) state.SkipWithError("the document does not validate");
    rows.Write(config::EncodeIndented(normalized), false);
    turn ^= 1;
  }
}
BENCHMARK(BM_ReplaceFloor)->Unit(benchmark::kMillisecond)->MinTime(5);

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

// On a database file, as the daemon opens its store: the listing reads what the file holds.
void BM_ListSnapshots128(benchmark::State& state) {
  BenchStore bench;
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
