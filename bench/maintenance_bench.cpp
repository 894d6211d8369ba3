// A backup of a 200 MB database written by the store, against the sqlite3 program's
// ".backup" of the same file. The backup also quick-checks the source and the copy, digests
// the copy and writes its manifest; the reference only copies pages. Run both with
// --benchmark_enable_random_interleaving=true so that the machine's load falls on both.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "router/maintenance/backup.h"
#include "router/store/sqlite_store.h"

extern char** environ;

namespace corvane {
namespace {

constexpr int64_t kTargetBytes = 200LL * 1024 * 1024;
const base::Context kCtx = base::Context::Background();

// The store's schema and default configuration, with the evidence ledger filled with rows
// of the usual shape until the file holds 200 MB.
class BenchDatabase {
 public:
  BenchDatabase() {
    // mkdtemp replaces the X's in place, so it needs a writable string; tmpl.data() gives it one.
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/data/router.db";
    // Nothing here creates the data subdirectory, so the open has to make it as well as the
    // tables; the inserts below depend on both.
    auto store = store::OpenSQLite(kCtx, path_);
    if (!store) std::abort();
    (void)(*store)->Close();
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    // The size is checked between batches of 20,000 rows, so the file ends at or somewhat above
    // the target. A row carries about 1 kB of text, 500 characters of it the hex of 250 random
    // bytes, so one batch adds 20 MB or more.
    for (int batch = 0; FileBytes() < kTargetBytes; ++batch) {
      // The hash columns get independent random values, so the rows have the ledger's shape but
      // their chain does not link up. The batch number prefixes i in event_id, giving 0-1 to
      // 0-20000, then 1-1 onwards, without repeats.
      const std::string sql =
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
          "INSERT INTO evidence_events (event_key, created_at, observed_at, last_seen_at, source, "
          "kind, severity, summary, event_id, fields_json, content_hash, previous_hash, "
          "chain_hash, aggregate_hash) SELECT 'dhcp:lease:' || lower(hex(randomblob(32))), "
          "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || "
          "(abs(random()) % 86400) || ' seconds'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
          "'dhcp', 'lease', 'info', 'lease renewed for host ' || i, '" +
          std::to_string(batch) +
          "-' || i, '{\"mac\":\"aa:bb:cc:dd:ee:ff\",\"note\":\"' || hex(randomblob(250)) || "
          "'\"}', 'sha256:' || lower(hex(randomblob(32))), 'sha256:' || "
          "lower(hex(randomblob(32))), "
          "'sha256:' || lower(hex(randomblob(32))), 'sha256:' || lower(hex(randomblob(32))) FROM n";
      // A failed insert must end the run: the file would stop growing and the loop would never
      // finish.
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
      // In WAL mode new pages go to a separate log first. Moving them into the main file keeps
      // FileBytes, which looks at that file alone, from lagging behind the rows written.
      sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    ::mkdir((dir_ + "/out").c_str(), 0700);
  }
  BenchDatabase(const BenchDatabase&) = delete;
  BenchDatabase& operator=(const BenchDatabase&) = delete;
  ~BenchDatabase() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string Out(const std::string& name) const { return dir_ + "/out/" + name; }
  [[nodiscard]] int64_t FileBytes() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 ? st.st_size : 0;
  }

 private:
  std::string dir_;
  std::string path_;
};

BenchDatabase& Database() {
  // Built on the first call and shared by both benchmarks, which call this before their timed
  // loops, so filling the file is not measured. Its directory is removed at program exit.
  static BenchDatabase db;
  return db;
}

void BM_BackupSQLite(benchmark::State& state) {
  BenchDatabase& db = Database();
  const std::string out = db.Out("backup.db");
  for (auto _ : state) {
    auto result = maintenance::BackupSQLite(kCtx, db.path(), out, true, nullptr);
    if (!result) state.SkipWithError(result.error().Text().c_str());
  }
  state.counters["db_mb"] = static_cast<double>(db.FileBytes()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_BackupSQLite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sqlite3DotBackup(benchmark::State& state) {
  BenchDatabase& db = Database();
  const std::string out = db.Out("reference.db");
  for (auto _ : state) {
    ::unlink(out.c_str());
    // No shell is involved; the single quotes are for sqlite3's own parsing of the dot command.
    std::vector<std::string> args = {"sqlite3", db.path(), ".backup '" + out + "'"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    // The order matters: waitpid runs only once a child exists, and status is read only after that
    // child was reaped.
    if (posix_spawnp(&pid, "sqlite3", nullptr, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("sqlite3 .backup failed");
    }
  }
  state.counters["db_mb"] = static_cast<double>(db.FileBytes()) / (1024.0 * 1024.0);
}
// Wall time is needed because the copying happens in a child process, whose CPU time the
// benchmark's own would miss.
BENCHMARK(BM_Sqlite3DotBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
