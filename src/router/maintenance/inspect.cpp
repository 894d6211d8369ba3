/*
 * Checks a backup file and reports its digest, its manifest and a summary of the router
 * configuration inside it. InspectBackup goes through path and permission checks, the digest,
 * SQLite's quick check, the manifest comparison and last the summary, and the first failure ends
 * the call without a partial result. One digest serves both the comparison and the report.
 * InspectConfigSummary also works alone on any path, and its queries run through Row on a
 * read-only connection.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/format.h"
#include "base/json/codec.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/normalize.h"
#include "router/maintenance/backup.h"
#include "router/maintenance/detail/os_error.h"
#include "router/maintenance/detail/sqlite_conn.h"

namespace corvane::maintenance {

namespace {

using detail::SqliteConn;
using detail::SqliteError;

// A manifest beside the backup, when there is one.
Result<std::optional<BackupResult>> ReadBackupManifest(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Absence is a normal outcome, so it comes back as a success holding an empty optional. Any
    // other lstat failure is an error, or a manifest that cannot be reached would pass for one
    // that does not exist.
    if (errno == ENOENT) return std::optional<BackupResult>();
    const base::Error cause = detail::OsError("lstat", path, errno);
    return std::unexpected(base::Errorf("inspect backup manifest: %w", cause));
  }
  // lstat does not follow a link in the last component, so the link itself shows up here; stat
  // would describe its target instead.
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(base::Errorf("backup manifest %q must not be a symlink", path));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(base::Errorf("backup manifest %q is not a regular file", path));
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that could not be opened leaves `in` failed without end-of-file, and is reported here
  // instead of being decoded as empty text.
  if (!in.good() && !in.eof()) {
    const base::Error cause = detail::OsError("read", path, errno);
    return std::unexpected(base::Errorf("read backup manifest: %w", cause));
  }
  auto manifest = json::Decode<BackupResult>(text.str(), json::Mode::kLenient);
  if (!manifest) {
    return std::unexpected(base::Errorf("decode backup manifest: %w", manifest.error()));
  }
  return std::optional<BackupResult>(std::move(*manifest));
}

// The schema is compared first, since the other fields have a known meaning only under a known
// schema. Size comes before checksum, so a file of another length is reported as such; one changed
// byte keeps the size and is caught by the checksum.
base::Status CheckManifest(const BackupResult& manifest, const FileDigest& digest) {
  if (manifest.schema != kBackupSchema) {
    return std::unexpected(base::Errorf("unsupported backup manifest schema %q", manifest.schema));
  }
  if (manifest.size_bytes != digest.size) {
    return std::unexpected(base::Error("backup manifest size does not match backup file"));
  }
  // ChecksumFile writes lower-case hex, but a manifest may carry the same digits in upper case and
  // still match.
  if (!base::AsciiEqualFold(manifest.checksum, digest.checksum)) {
    return std::unexpected(base::Error("backup manifest checksum does not match backup file"));
  }
  return {};
}

// A file from elsewhere may carry any schema: the connection reads only.
Result<SqliteConn> OpenUntrusted(std::string_view path) {
  auto conn = SqliteConn::Open(path, SqliteConn::Access::kReadOnly);
  if (!conn) return std::unexpected(conn.error());
  if (auto set = conn->Exec("PRAGMA query_only = ON"); !set) {
    return std::unexpected(base::Errorf("set sqlite query_only: %w", set.error()));
  }
  return conn;
}

// One row of one statement; `bind` (when given) fills its only parameter.
class Row {
 public:
  // Prepares and takes the first step at once, so the outcome is settled in rc_ when the
  // constructor returns. If preparing fails, stmt_ stays null, which sqlite3_finalize accepts.
  Row(sqlite3* db, const char* sql, std::optional<std::string_view> bind = std::nullopt) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    if (rc_ != SQLITE_OK) return;
    if (bind) {
      // The length is passed because a string_view need not end in a zero byte, and
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
      sqlite3_bind_text(stmt_, 1, bind->data(), static_cast<int>(bind->size()), SQLITE_TRANSIENT);
    }
    rc_ = sqlite3_step(stmt_);
  }
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;
  ~Row() { sqlite3_finalize(stmt_); }
  // A first step that yields SQLITE_DONE means the query ran and matched nothing. That counts as
  // ok() but not as found(), so callers can tell an empty result from a failure.
  [[nodiscard]] bool ok() const { return rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }
  [[nodiscard]] bool found() const { return rc_ == SQLITE_ROW; }
  // The error is taken from the connection, not from this statement, so read it before running
  // anything else on the same handle.
  [[nodiscard]] base::Error error() const { return SqliteError(db_); }
  [[nodiscard]] std::string Text(int col) const {
    // SQL NULL arrives as a null pointer and becomes an empty string, which callers cannot tell
    // from stored empty text.
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    return t == nullptr ? "" : reinterpret_cast<const char*>(t);
  }
  [[nodiscard]] int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// Looks the name up in sqlite_master first, because preparing a count on a missing table would
// fail, and a missing table has to count as 0. COUNT(*) yields one row even over nothing, so a
// query without a row here is an error. A table name cannot be a bound parameter, hence the
// concatenated second statement.
Result<int64_t> CountTableRowsIfPresent(sqlite3* db, std::string_view table) {
  Row present(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", table);
  if (!present.found()) {
    return std::unexpected(base::Errorf("inspect sqlite table %s: %w", table, present.error()));
  }
  if (present.Int(0) == 0) return 0;
  // `table` is one of two fixed names, never input.
  const std::string sql = "SELECT COUNT(*) FROM " + std::string(table);
  Row count(db, sql.c_str());
  if (!count.found()) {
    return std::unexpected(base::Errorf("count sqlite table %s: %w", table, count.error()));
  }
  return count.Int(0);
}

}  // namespace

Result<ConfigSummary> InspectConfigSummary(const base::Context& ctx, std::string_view path) {
  if (auto err = ctx.Err(); err) return std::unexpected(*err);
  auto conn = OpenUntrusted(path);
  if (!conn) return std::unexpected(conn.error());
  sqlite3* db = conn->handle();
  ConfigSummary summary;
  {
    // The inner block finalizes this statement before the table counts start.
    Row row(db, "SELECT config_json, updated_at, state FROM router_config WHERE id = 1");
    if (!row.ok()) return std::unexpected(row.error());
    // A table without row 1 is a success with the default summary, and the counts are not even
    // read. A missing router_config table is different: it fails in preparing and has already
    // returned as an error.
    if (!row.found()) return summary;
    auto config = config::DecodeLenient(row.Text(0));
    if (!config) {
      return std::unexpected(base::Errorf("decode backup config summary: %w", config.error()));
    }
    // The summary reports normalized values, so a stored hostname of " edge " appears as "edge".
    const config::Config normalized = config::Normalize(std::move(*config));
    auto updated = base::ParseRFC3339(row.Text(1));
    if (!updated) {
      return std::unexpected(base::Errorf("parse backup config updated_at: %w", updated.error()));
    }
    summary.present = true;
    summary.state = row.Text(2);
    summary.version = normalized.version;
    summary.hostname = normalized.system.hostname;
    summary.updated_at = *updated;
  }
  auto snapshots = CountTableRowsIfPresent(db, "router_snapshots");
  if (!snapshots) return std::unexpected(snapshots.error());
  auto users = CountTableRowsIfPresent(db, "router_users");
  if (!users) return std::unexpected(users.error());
  summary.snapshot_count = *snapshots;
  summary.local_user_count = *users;
  return summary;
}

Result<BackupInspection> InspectBackup(const base::Context& ctx, std::string_view backup_path) {
  auto path = CleanPath(backup_path, "backup path");
  if (!path) return std::unexpected(path.error());
  if (auto valid = ValidateExistingRegularFile(*path, "backup path", true); !valid) {
    return std::unexpected(valid.error());
  }
  // A sealing key carried with the backup is as secret as the backup.
  const std::string key = SealKeyPathFor(*path);
  struct stat st {};
  // The key is optional, and only ENOENT skips its check. Any other lstat failure enters the
  // branch too, so the validation meets it again and reports it under the key's label.
  if (::lstat(key.c_str(), &st) == 0 || errno != ENOENT) {
    if (auto valid = ValidateExistingRegularFile(key, "backup seal key path", true); !valid) {
      return std::unexpected(valid.error());
    }
  }
  auto digest = ChecksumFile(*path);
  if (!digest) return std::unexpected(digest.error());
  // This comes before the manifest is read, so a truncated backup is reported as a database
  // failure, not as a size mismatch.
  if (auto checked = SqliteQuickCheckPath(ctx, *path); !checked) {
    return std::unexpected(checked.error());
  }
  BackupInspection out;
  out.backup_path = *path;
  const std::string manifest_path = ManifestPathFor(*path);
  auto manifest = ReadBackupManifest(manifest_path);
  if (!manifest) return std::unexpected(manifest.error());
  // This tests the optional inside the Result. When it is empty, manifest_present stays false and
  // the manifest path is left blank.
  if (*manifest) {
    if (auto matched = CheckManifest(**manifest, *digest); !matched) {
      return std::unexpected(matched.error());
    }
    out.manifest_present = true;
    out.manifest_path = manifest_path;
    out.manifest = std::move(*manifest);
  }
  auto summary = InspectConfigSummary(ctx, *path);
  if (!summary) return std::unexpected(summary.error());
  out.size_bytes = digest->size;
  out.checksum = digest->checksum;
  // A literal is enough, because a failed quick check has already returned above.
  out.quick_check = "ok";
  out.config = std::move(*summary);
  return out;
}

}  // namespace corvane::maintenance
