/*
 * Exercises OpenSQLite on real files, in-memory names and a cancelled context, and judges the
 * outcome mostly from outside the store. The file tests build a path under a fresh TempDir, open
 * it, and then look at modes and sizes through lstat and std::filesystem or at the contents
 * through RunSqlite. SchemaOf turns a database into comparable text, which serves both the golden
 * schema and the comparison of an upgraded database with a new one. kEarlierSchema is the starting
 * point of that upgrade.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/format.h"
#include "config/codec.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/store/evidence_hash.h"
#include "router/store/sqlite_store.h"
#include "testing/background_context.h"
#include "testing/golden.h"
#include "testing/sqlite_cli.h"
#include "testing/temp_dir.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;
using testing::RunSqlite;
using testing::TempDir;

using corvane::testing::kCtx;

// Uses lstat, so a symlink would report its own mode and not its target's. The failure value
// 0xFFFF lies above the largest masked mode, 0777, so a missing path can never match an expected
// mode.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
  // The mask drops the file type and the set-id and sticky bits: a regular file with st_mode
  // 0100600 gives 0600.
  return st.st_mode & 0777;
}

// The tables and indexes as SQLite itself describes them; columns in their order, or by name
// without their position (columns added to an existing table come last).
std::string SchemaOf(const std::string& path, bool by_position = true) {
  // Without positions, cid has to leave the selected columns as well as the ordering: a column
  // added by ALTER TABLE gets the last cid, while a new table may declare the same column in the
  // middle.
  const std::string position = by_position ? "p.cid, " : "";
  const std::string order = by_position ? "p.cid" : "p.name";
  // The join gives one row for each column of each table. Names starting with sqlite_ are SQLite's
  // own tables, such as the sequence table that AUTOINCREMENT brings. The coalesce makes a missing
  // default visible as NULL instead of an empty field.
  auto columns =
      RunSqlite(path, "SELECT m.name, " + position +
                          "p.name, p.type, p.\"notnull\", coalesce(p.dflt_value, "
                          "'NULL'), p.pk FROM sqlite_master m, pragma_table_info(m.name) "
                          "p WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' "
                          "ORDER BY m.name, " +
                          order + ";");
  auto indexes = RunSqlite(path,
                           "SELECT m.name, m.tbl_name, x.name, x.desc FROM sqlite_master m, "
                           "pragma_index_xinfo(m.name) x WHERE m.type = 'index' AND m.name LIKE "
                           "'idx_%' AND x.key = 1 ORDER BY m.name, x.seqno;");
  auto checks = RunSqlite(path,
                          "SELECT name FROM sqlite_master WHERE type = 'table' AND (sql LIKE "
                          "'%CHECK (id = 1)%' OR sql LIKE '%AUTOINCREMENT%' OR sql LIKE '%ON "
                          "DELETE CASCADE%' OR sql LIKE '%event_key TEXT NOT NULL UNIQUE%' OR "
                          "sql LIKE '%prefix TEXT NOT NULL UNIQUE%' OR sql LIKE '%token_hash "
                          "TEXT NOT NULL UNIQUE%') ORDER BY name;");
  EXPECT_EQ(columns.status, 0) << columns.err;
  // The separator lines keep the three sections apart even when one of them is empty.
  std::string text = columns.out + "--\n" + indexes.out + "--\n" + checks.out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Both missing directory levels must be created as private, not just the one that holds the file.
TEST(OpenSQLite, NewPathGetsPrivateFilesAndTheFullSchema) {
  TempDir tmp;
  const std::string dir = tmp.File("a/b");
  const std::string path = dir + "/router.db";
  // The spaces and the newline around the path must be trimmed; otherwise the database would land
  // under another name and the checks on the plain path would fail.
  auto store = OpenSQLite(kCtx, "  " + path + "\n");
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  ASSERT_TRUE((*store)->Close().has_value());

  EXPECT_EQ(ModeOf(tmp.File("a")), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  testing::ExpectGolden(STORE_TESTDATA, "schema.txt", SchemaOf(path));
  auto meta =
      RunSqlite(path, "SELECT key, value FROM router_metadata ORDER BY key; PRAGMA journal_mode;");
  // Write-ahead logging is recorded in the database file, so the separate shell connection sees it
  // too. Both version numbers are pinned here and must be changed together with the schema.
  EXPECT_EQ(meta.out, "schema_version|17\nstored_form_version|1\nwal\n");
}

// Compares full SQL dumps from before and after a second open, so a rewritten timestamp, a
// repeated metadata row or a changed table definition would show. The audit entry adds a row that
// opening alone does not create.
TEST(OpenSQLite, SecondOpenChangesNoStoredValue) {
  TempDir tmp;
  const std::string path = tmp.File("router.db");
  {
    auto store = OpenSQLite(kCtx, path);
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    ASSERT_TRUE((*store)->AppendAudit(kCtx, "alice", "config.apply", "first").has_value());
  }
  const std::string before = RunSqlite(path, ".dump").out;
  auto again = OpenSQLite(kCtx, path);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  ASSERT_TRUE((*again)->Close().has_value());
  EXPECT_EQ(RunSqlite(path, ".dump").out, before);
}

// Each case breaks one rule and expects the exact error text. The checks after the loop then show
// that the refusals left the existing files and modes as they were.
TEST(OpenSQLite, RefusesUnsafePathsBeforeOpeningAnything) {
  TempDir tmp;
  const std::string open_dir = tmp.File("open");
  const std::string private_dir = tmp.File("private");
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
  // mkdir applies the umask, so the mode is set again explicitly. Under a umask of 077 the
  // directory would otherwise come out as 0700 and would not be refused.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(private_dir.c_str(), 0700), 0);
  std::ofstream(private_dir + "/shared.db").close();
  ASSERT_EQ(::chmod((private_dir + "/shared.db").c_str(), 0644), 0);
  std::ofstream(private_dir + "/target.db").close();
  ASSERT_EQ(::chmod((private_dir + "/target.db").c_str(), 0600), 0);
  // The link's target is a private file in a private directory, so being a link is the only ground
  // for refusal.
  ASSERT_EQ(::symlink((private_dir + "/target.db").c_str(), (private_dir + "/link.db").c_str()), 0);
  ASSERT_EQ(::symlink(private_dir.c_str(), tmp.File("linkdir").c_str()), 0);
  ASSERT_EQ(::mkdir((private_dir + "/sub.db").c_str(), 0700), 0);
  // A regular file that one case uses as the parent directory, so that creating the directory
  // fails.
  std::ofstream(private_dir + "/plain").close();
  ASSERT_EQ(::chmod((private_dir + "/plain").c_str(), 0600), 0);

  // The wanted text is the whole message, with modes in octal and without a leading zero.
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  } cases[] = {
      {"blank", " \t ", "sqlite path is required"},
      {"file open to others", private_dir + "/shared.db",
       base::Sprintf("sqlite data path %q must be private; mode 644 grants group/other access",
                     private_dir + "/shared.db")},
      {"directory open to others", open_dir + "/router.db",
       base::Sprintf("sqlite data directory %q must be private; mode 755 grants group/other access",
                     open_dir)},
      {"file is a symlink", private_dir + "/link.db",
       base::Sprintf("sqlite data path %q must not be a symlink", private_dir + "/link.db")},
      {"directory is a symlink", tmp.File("linkdir") + "/target.db",
       base::Sprintf("sqlite data directory %q must not be a symlink", tmp.File("linkdir"))},
      {"file is a directory", private_dir + "/sub.db",
       base::Sprintf("sqlite data path %q is not a regular file", private_dir + "/sub.db")},
      {"directory is a file", private_dir + "/plain/router.db",
       base::Sprintf("create data directory: mkdir %s: not a directory", private_dir + "/plain")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = OpenSQLite(kCtx, c.path);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().Text(), c.want);
  }
  // No mode changed and no database was opened: the directory's mode is checked after the
  // file's, so a missing file was created empty before the refusal.
  EXPECT_EQ(fs::file_size(open_dir + "/router.db"), 0u);
  EXPECT_EQ(ModeOf(open_dir), 0755u);
  EXPECT_EQ(ModeOf(private_dir + "/shared.db"), 0644u);
  // Both the file link and the directory link lead to this file. SQLite writes a header when it
  // first stores anything, so a size of zero shows that neither route wrote a database here.
  EXPECT_EQ(fs::file_size(private_dir + "/target.db"), 0u);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(private_dir + "/shared.db" + suffix));
    EXPECT_FALSE(fs::exists(private_dir + "/target.db" + suffix));
  }
}

TEST(OpenSQLite, PrivateFileInPrivateDirectoryOpensAndCompanionsAreSecured) {
  TempDir tmp;
  const std::string path = tmp.File("router.db");
  {
    // The first open leaves a valid database with private modes, so the only thing out of order at
    // the second open is the log file made below.
    auto store = OpenSQLite(kCtx, path);
    ASSERT_TRUE(store.has_value()) << store.error().Text();
  }
  // An empty write-ahead log left readable by others is tightened; a missing journal is fine.
  std::ofstream(path + "-wal").close();
  ASSERT_EQ(::chmod((path + "-wal").c_str(), 0644), 0);
  auto store = OpenSQLite(kCtx, path);
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  // The companions are checked while the store is still open, because SQLite normally removes the
  // log and the shared memory file when the last connection closes.
  EXPECT_EQ(ModeOf(path + "-wal"), 0600u);
  EXPECT_EQ(ModeOf(path + "-shm"), 0600u);
  EXPECT_FALSE(fs::exists(path + "-journal"));
}

// Every accepted in-memory name must give a working store that starts empty: the count of one row
// in each round shows that nothing carries over from the round before.
TEST(OpenSQLite, InMemoryStoresTouchNoFile) {
  TempDir tmp;
  const fs::path cwd = fs::current_path();
  // A name mistaken for a relative file path would create its file in the working directory.
  // Moving into the empty temporary directory lets the final emptiness check catch that.
  fs::current_path(tmp.path());
  for (const char* path : {":memory:", "file::memory:", "file::memory:?cache=shared"}) {
    SCOPED_TRACE(path);
    auto store = OpenSQLite(kCtx, path);
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    // SQLite can put off creating a file until the first write, so the store has to write
    // something for the check to mean anything.
    ASSERT_TRUE((*store)->AppendAudit(kCtx, "", "", "").has_value());
    auto audit = (*store)->ListAudit(kCtx, 10);
    ASSERT_TRUE(audit.has_value());
    EXPECT_EQ(audit->size(), 1u);
  }
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A database written before the added columns existed.
constexpr const char* kEarlierSchema = R"(
CREATE TABLE router_config (id INTEGER PRIMARY KEY CHECK (id = 1), config_json TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE router_snapshots (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, reason TEXT NOT NULL,
  config_version TEXT NOT NULL, config_json TEXT NOT NULL);
CREATE TABLE device_observations (mac TEXT PRIMARY KEY, ip TEXT NOT NULL, hostname TEXT NOT NULL,
  first_seen TEXT NOT NULL, last_seen TEXT NOT NULL);
CREATE TABLE notification_states (fingerprint TEXT PRIMARY KEY, first_seen TEXT NOT NULL,
  last_seen TEXT NOT NULL, read_at TEXT, resolved_at TEXT, active INTEGER NOT NULL DEFAULT 1,
  occurrence INTEGER NOT NULL DEFAULT 1);
CREATE TABLE evidence_events (id INTEGER PRIMARY KEY AUTOINCREMENT, event_key TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL, observed_at TEXT NOT NULL, last_seen_at TEXT NOT NULL,
  source TEXT NOT NULL, kind TEXT NOT NULL, severity TEXT NOT NULL,
  subject TEXT NOT NULL DEFAULT '', summary TEXT NOT NULL, action TEXT NOT NULL DEFAULT '',
  outcome TEXT NOT NULL DEFAULT '', event_id TEXT NOT NULL DEFAULT '',
  fields_json TEXT NOT NULL DEFAULT '{}', raw_ref TEXT NOT NULL DEFAULT '',
  content_hash TEXT NOT NULL, previous_hash TEXT NOT NULL DEFAULT '', chain_hash TEXT NOT NULL,
  occurrence_count INTEGER NOT NULL DEFAULT 1);
INSERT INTO device_observations VALUES ('aa:bb:cc:dd:ee:ff', '192.168.1.9', 'tv',
  '2023-01-01T00:00:00Z', '2023-01-02T00:00:00Z');
INSERT INTO evidence_events (event_key, created_at, observed_at, last_seen_at, source, kind,
  severity, summary, content_hash, previous_hash, chain_hash, occurrence_count) VALUES
  ('k1', '2023-01-01T00:00:00Z', '2022-12-31T23:59:59.5Z', '2023-01-01T00:00:00Z', 'system',
   'event', 'info', 'one', 'sha256:c1', '', 'sha256:h1', 1),
  ('k2', '2023-01-01T00:00:01Z', '2023-01-01T00:00:01Z', '2023-01-03T00:00:00Z', 'system',
   'event', 'info', 'two', 'sha256:c2', 'sha256:h1', 'sha256:h2', 3);
)";

// Opens a database in the older layout and expects the same columns, indexes and constraints as in
// a new one, defaults in the existing rows, and an aggregate hash computed for each old evidence
// row.
TEST(OpenSQLite, EarlierSchemaGainsColumnsAndAggregateHashes) {
  TempDir tmp;
  // The shell creates this database, not the store, so the directory and later the file are made
  // private by hand. OpenSQLite refuses either one if group or others have access.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
  const std::string path = tmp.File("router.db");
  const std::string config_json = config::EncodeIndented(config::Normalize(config::Default()));
  std::string sql = kEarlierSchema;
  // Doubled quotes keep the document one SQL literal.
  std::string quoted;
  // A quote inside an SQL literal is written twice, so a'b becomes a''b.
  for (char c : config_json) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  sql += "INSERT INTO router_config VALUES (1, '" + quoted + "', '2023-01-01T00:00:00Z');";
  auto built = RunSqlite(path, sql);
  ASSERT_EQ(built.status, 0) << built.err;
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  {
    auto store = OpenSQLite(kCtx, path);
    ASSERT_TRUE(store.has_value()) << store.error().Text();
  }
  {
    auto fresh = OpenSQLite(kCtx, tmp.File("fresh.db"));
    ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  }
  // Compared by name, because the upgraded tables carry their added columns at the end.
  EXPECT_EQ(SchemaOf(path, false), SchemaOf(tmp.File("fresh.db"), false));
  // The shell separates fields with a bar, so the empty fourth field is
  // pending_rollback_snapshot_id, while the absent times print as NULL.
  EXPECT_EQ(RunSqlite(path,
                      "SELECT state, coalesce(confirmed_at, 'NULL'), coalesce(reconciled_at, "
                      "'NULL'), pending_rollback_snapshot_id, coalesce(pending_confirm_by, "
                      "'NULL') FROM router_config; SELECT source FROM device_observations;")
                .out,
            "confirmed|NULL|NULL||NULL\ndhcp\n");
  // The two rows together tell the three times apart: in k1 only the observed time differs from
  // the others, in k2 only the last-seen time. Swapping any two of them would change the input of
  // at least one hash.
  const std::string want1 =
      EvidenceAggregateHash("k1", "sha256:c1", "2023-01-01T00:00:00Z", "2022-12-31T23:59:59.5Z",
                            "2023-01-01T00:00:00Z", 1);
  const std::string want2 = EvidenceAggregateHash(
      "k2", "sha256:c2", "2023-01-01T00:00:01Z", "2023-01-01T00:00:01Z", "2023-01-03T00:00:00Z", 3);
  EXPECT_EQ(RunSqlite(path, "SELECT aggregate_hash FROM evidence_events ORDER BY id;").out,
            want1 + "\n" + want2 + "\n");

  // A row that has its hash already is left alone at the next open.
  ASSERT_EQ(
      RunSqlite(path, "UPDATE evidence_events SET aggregate_hash = 'kept' WHERE id = 1;").status,
      0);
  {
    // The text 'kept' is no real hash, so a recomputation at this open would be bound to replace
    // it.
    auto store = OpenSQLite(kCtx, path);
    ASSERT_TRUE(store.has_value()) << store.error().Text();
  }
  EXPECT_EQ(RunSqlite(path, "SELECT aggregate_hash FROM evidence_events WHERE id = 1;").out,
            "kept\n");
}

// An in-memory name needs no directory or file, so the path checks cannot be what fails. The error
// is matched by kind, which leaves its wording free to change.
TEST(OpenSQLite, CancelledContextOpensNothing) {
  const base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  auto store = OpenSQLite(cancelled, ":memory:");
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(base::Is(store.error(), base::kCanceled)) << store.error().Text();
}

}  // namespace
}  // namespace corvane::store
