/*
 * Wraps a SQLite handle so that it is closed exactly once, and turns SQLite failures into
 * base::Error values. Open configures the handle before handing it out, Exec runs a statement for
 * its effect and drops its rows, and QuickCheck reads rows to find the first reported problem.
 * Messages live in the connection, so each is copied out before the handle is closed.
 */
#include "router/maintenance/detail/sqlite_conn.h"

#include <sqlite3.h>

#include "base/format.h"

namespace corvane::maintenance::detail {

// A null handle is what sqlite3_open_v2 leaves when it cannot allocate one, so there is no
// connection to ask for a message.
base::Error SqliteError(sqlite3* db) {
  if (db == nullptr) return base::Error("out of memory");
  return base::Errorf("%s", sqlite3_errmsg(db));
}

std::expected<SqliteConn, base::Error> SqliteConn::Open(std::string_view path, Access access) {
  const std::string p(path);
  // Without SQLITE_OPEN_CREATE a missing file is an error. NOMUTEX drops SQLite's own locking, so
  // one connection must not be used by two threads at once.
  const int flags = (access == Access::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                    SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(p.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle; it holds the message and must be closed, in
    // that order.
    base::Error err = SqliteError(db);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  // From here conn owns the handle, so the early returns below close it.
  SqliteConn conn(db);
  if (access == Access::kReadOnly) {
    // Read-only connections open files that may come from elsewhere: no SQL function named
    // by the schema runs unless it is harmless, and the schema itself cannot be written.
    if (auto set = conn.Config(SQLITE_DBCONFIG_DEFENSIVE, 1); !set) {
      return std::unexpected(set.error());
    }
    if (auto set = conn.Config(SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0); !set) {
      return std::unexpected(set.error());
    }
  }
  return conn;
}

// SQLite normally deletes the write-ahead log when the last connection closes; this flag keeps the
// file.
void SqliteConn::KeepLog() {
  int persist = 1;
  (void)sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
}

// With a null column name the call only tests for the table. Any error, not just a missing table,
// reads as false.
bool SqliteConn::HasTable(std::string_view table) const {
  const std::string name(table);
  return sqlite3_table_column_metadata(db_, "main", name.c_str(), nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Clearing the source keeps its destructor from closing the handle a second time.
SqliteConn::SqliteConn(SqliteConn&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

SqliteConn::~SqliteConn() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

base::Status SqliteConn::Exec(std::string_view sql, const std::optional<std::string>& param) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in a null. Only the first statement in
  // `sql` is compiled.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(SqliteError(db_));
  }
  if (param) {
    sqlite3_bind_text(stmt, 1, param->data(), static_cast<int>(param->size()), SQLITE_TRANSIENT);
  }
  // Starting at SQLITE_ROW makes the loop step at least once.
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
  base::Status out;
  if (rc != SQLITE_DONE) out = std::unexpected(SqliteError(db_));
  sqlite3_finalize(stmt);
  return out;
}

base::Status SqliteConn::Config(int option, int value) {
  int got = 0;
  if (sqlite3_db_config(db_, option, value, &got) != SQLITE_OK) {
    return std::unexpected(SqliteError(db_));
  }
  return {};
}

base::Status QuickCheck(const base::Context& ctx, SqliteConn& conn) {
  if (auto err = ctx.Err(); err) return std::unexpected(*err);
  sqlite3* db = conn.handle();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(base::Errorf("run sqlite quick_check: %w", SqliteError(db)));
  }
  base::Status out;
  // A sound database gives the single row "ok" and then SQLITE_DONE; the first other row ends the
  // loop, and its text is copied into the error before finalize frees it.
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      // A file that is not a database at all fails on the first step.
      out = std::unexpected(base::Errorf("iterate sqlite quick_check: %w", SqliteError(db)));
      break;
    }
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    if (text == nullptr) {
      out = std::unexpected(base::Errorf("scan sqlite quick_check: %w", base::Error("null row")));
      break;
    }
    const std::string_view row(reinterpret_cast<const char*>(text));
    if (row != "ok") {
      out = std::unexpected(base::Errorf("sqlite quick_check failed: %s", row));
      break;
    }
  }
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace corvane::maintenance::detail
