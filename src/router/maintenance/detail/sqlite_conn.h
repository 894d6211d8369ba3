// One SQLite connection of the maintenance commands, opened by plain path (never as a
// URI), closed when the object goes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

struct sqlite3;

namespace corvane::maintenance::detail {

class SqliteConn {
 public:
  enum class Access { kReadWrite, kReadOnly };
  // An existing database file; none is created. A read-only connection is defensive and
  // trusts nothing in the schema.
  [[nodiscard]] static std::expected<SqliteConn, base::Error> Open(std::string_view path,
                                                                   Access access);
  SqliteConn(SqliteConn&&) noexcept;
  SqliteConn& operator=(SqliteConn&&) = delete;
  ~SqliteConn();

  // Runs `sql`, binding `param` (when given) to its one parameter, and steps it to the end.
  [[nodiscard]] base::Status Exec(std::string_view sql,
                                  const std::optional<std::string>& param = std::nullopt);
  // Sets a connection option (SQLITE_DBCONFIG_*) that takes an int.
  [[nodiscard]] base::Status Config(int option, int value);
  // The database's log stays, at its length, when this connection closes last: the
  // daemon's storage reserve holds room in it.
  void KeepLog();
  // Whether the database has a table named `table`.
  [[nodiscard]] bool HasTable(std::string_view table) const;
  [[nodiscard]] sqlite3* handle() const { return db_; }

 private:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// "PRAGMA quick_check" over an open connection: the first row that is not "ok" fails with
// "sqlite quick_check failed: %s".
[[nodiscard]] base::Status QuickCheck(const base::Context& ctx, SqliteConn& conn);

// The driver's message of the connection's last failure.
[[nodiscard]] base::Error SqliteError(sqlite3* db);

}  // namespace corvane::maintenance::detail
