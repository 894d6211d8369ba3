// The store's one SQLite connection: exclusive leases on it, transactions, prepared
// statements. Waiting for the connection, waiting on another process's lock and running a
// statement all end when the operation's context ends; the error is then the context's. A
// statement that found the file system full fails with storage::kNoRoom and the room of
// the database's directory. The log keeps its room: it persists when the connection
// closes, and a checkpoint never cuts it back; while the file system is short of room
// every commit is checkpointed at once, so that the next write finds the whole log free,
// and otherwise a commit that leaves a long log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/text_hash.h"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::store::detail {

// The bytes of a BLOB parameter, viewed.
struct Blob {
  std::string_view bytes;
};

// One statement parameter: SQL NULL, an integer, a text or a blob (copied when bound).
class Arg {
 public:
  Arg(std::nullptr_t) {}                                       // NOLINT
  Arg(int64_t v) : kind_(Kind::kInt), int_(v) {}               // NOLINT
  Arg(int v) : kind_(Kind::kInt), int_(v) {}                   // NOLINT
  Arg(std::string_view v) : kind_(Kind::kText), text_(v) {}    // NOLINT
  Arg(const std::string& v) : kind_(Kind::kText), text_(v) {}  // NOLINT
  Arg(const char* v) : kind_(Kind::kText), text_(v) {}         // NOLINT
  Arg(Blob v) : kind_(Kind::kBlob), text_(v.bytes) {}          // NOLINT
  // Absent: NULL.
  Arg(const std::optional<std::string>& v)  // NOLINT
      : kind_(v ? Kind::kText : Kind::kNull), text_(v ? std::string_view(*v) : "") {}

  enum class Kind { kNull, kInt, kText, kBlob };
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] int64_t int_value() const { return int_; }
  [[nodiscard]] std::string_view text() const { return text_; }

 private:
  Kind kind_ = Kind::kNull;
  int64_t int_ = 0;
  std::string_view text_;
};

class Database;
class Lease;

// What the store's storage reserve (reserve.h) does around the connection's write
// transactions, the lease held. Best effort: a failure leaves the write as it would be.
class WriteHooks {
 public:
  virtual ~WriteHooks() = default;
  // A write transaction is about to begin; no transaction is open.
  virtual void BeforeBegin(Lease& lease) = 0;
  // A write transaction began; before its first statement.
  virtual void AfterBegin(Lease& lease) = 0;
  // A write transaction committed; called when its lease ends, the operation's statements
  // done and no transaction open.
  virtual void AfterCommit(Lease& lease) = 0;
  // Whether the file system has room to spare now (storage::AmpleRoom).
  [[nodiscard]] virtual bool AmpleRoom() const = 0;
};

// A prepared statement with its parameters bound; given back to the connection's cache
// (reset, its parameters cleared) or finalised when destroyed. Valid only while the lease
// that prepared it is held.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // True with a row to read, false at the end.
  [[nodiscard]] std::expected<bool, base::Error> Step();
  // Runs the statement to its end and returns the number of rows it changed.
  [[nodiscard]] std::expected<int64_t, base::Error> Run();
  // Resets the statement and binds new parameters, so that one statement serves many rows.
  [[nodiscard]] base::Status Rebind(std::initializer_list<Arg> args) {
    return Rebind(std::span<const Arg>(args.begin(), args.size()));
  }
  [[nodiscard]] base::Status Rebind(std::span<const Arg> args);
  // Rebind, then Run.
  [[nodiscard]] std::expected<int64_t, base::Error> RunWith(std::initializer_list<Arg> args) {
    if (auto bound = Rebind(args); !bound) return std::unexpected(bound.error());
    return Run();
  }

  [[nodiscard]] bool IsNull(int column) const;
  // Whether the column holds a text (not NULL, a number or a blob).
  [[nodiscard]] bool IsText(int column) const;
  [[nodiscard]] int64_t Int(int column) const;
  // The column's text; NULL reads as "". The view lasts until the next Step.
  [[nodiscard]] std::string_view TextView(int column) const;
  [[nodiscard]] std::string Text(int column) const { return std::string(TextView(column)); }
  // The column's bytes as a blob (a text's bytes too); NULL reads as none. The view lasts
  // until the next Step.
  [[nodiscard]] std::string_view BlobView(int column) const;

 private:
  friend class Lease;
  friend class Database;
  struct CacheSlot;
  Statement(Database* db, sqlite3_stmt* stmt, CacheSlot* slot)
      : db_(db), stmt_(stmt), slot_(slot) {}
  // Texts are copied by SQLite unless `copy_texts` is false, when they must outlive the
  // statement's run.
  [[nodiscard]] base::Status Bind(std::span<const Arg> args, bool copy_texts = true);
  Database* db_;
  sqlite3_stmt* stmt_;
  CacheSlot* slot_;  // the cache entry it came from, or null for a statement of its own
};

// Exclusive use of the connection for one operation, bound to its context; given back
// when destroyed.
class Lease {
 public:
  Lease(Lease&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  [[nodiscard]] std::expected<Statement, base::Error> Prepare(
      std::string_view sql, std::initializer_list<Arg> args = {}) {
    return Prepare(sql, std::span<const Arg>(args.begin(), args.size()));
  }
  [[nodiscard]] std::expected<Statement, base::Error> Prepare(std::string_view sql,
                                                              std::span<const Arg> args);
  // Runs the statement to its end and returns the number of rows it changed.
  [[nodiscard]] std::expected<int64_t, base::Error> Exec(std::string_view sql,
                                                         std::initializer_list<Arg> args = {}) {
    return Exec(sql, std::span<const Arg>(args.begin(), args.size()));
  }
  [[nodiscard]] std::expected<int64_t, base::Error> Exec(std::string_view sql,
                                                         std::span<const Arg> args);
  [[nodiscard]] int64_t LastInsertRowid() const;
  // Rows changed on the connection since it was opened (sqlite3_total_changes64).
  [[nodiscard]] int64_t TotalChanges() const;
  // The bytes of the database file itself as the file system holds them now (pages in the
  // write-ahead log that a checkpoint has not copied yet are not in it); none for an
  // in-memory database or a file that cannot be read.
  [[nodiscard]] std::optional<uint64_t> MainFileBytes() const;
  // Runs `sql` (no parameters) without keeping its statement: for texts built per call,
  // which would fill the statement cache.
  [[nodiscard]] base::Status ExecUncached(const std::string& sql);
  // The integer a pragma that reads one answers ("PRAGMA page_count"); an error when it
  // answers no row.
  [[nodiscard]] std::expected<int64_t, base::Error> PragmaInt(std::string_view pragma);
  // SQLite's data version of the connection (PRAGMA data_version): it moves exactly when
  // another connection or process has committed to the database since it was last read,
  // and never for this connection's own commits. One statement, no I/O.
  [[nodiscard]] std::expected<int64_t, base::Error> DataVersion();
  // Rows this connection has inserted, updated or deleted in `table` since it was opened,
  // rolled-back changes included, when the table is watched (Database::Watch); 0 otherwise.
  [[nodiscard]] int64_t ChangesTo(std::string_view table) const;
  // No transaction is open on the connection.
  [[nodiscard]] bool Autocommit() const;

  // Replaces SQLite's own busy handler (set by the busy_timeout setting) with one of the
  // same length that also ends when the operation's context does.
  void InstallBusyHandler();

  // Unbinds the context, so that a clean-up statement cannot be interrupted by it.
  void DetachContext();

  // Runs the checkpoint a commit left due (Database::OnWalCommit), if any; no statement of
  // the lease may be reading.
  void CheckpointIfDue();

 private:
  [[nodiscard]] std::expected<Statement, base::Error> PrepareBound(std::string_view sql,
                                                                   std::span<const Arg> args,
                                                                   bool copy_texts);
  friend class Database;
  friend class Tx;
  explicit Lease(Database* db) : db_(db) {}
  Database* db_;
};

// What the store knows of the database between its operations without reading it again,
// by name (a table's row count, whether a row holds what this store wrote): true at
// `data_version`, and so for as long as nothing but this store writes the database.
struct KnownFacts {
  int64_t data_version = 0;
  std::map<std::string, int64_t, std::less<>> values;
};

// An open transaction on a lease; rolled back when destroyed uncommitted.
class Tx {
 public:
  Tx(Tx&& other) noexcept
      : lease_(std::move(other.lease_)),
        open_(other.open_),
        write_(other.write_),
        facts_(std::move(other.facts_)) {
    other.open_ = false;
  }
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  [[nodiscard]] std::expected<Statement, base::Error> Prepare(
      std::string_view sql, std::initializer_list<Arg> args = {}) {
    return lease_.Prepare(sql, args);
  }
  [[nodiscard]] std::expected<int64_t, base::Error> Exec(std::string_view sql,
                                                         std::initializer_list<Arg> args = {}) {
    return lease_.Exec(sql, args);
  }
  [[nodiscard]] std::expected<Statement, base::Error> Prepare(std::string_view sql,
                                                              std::span<const Arg> args) {
    return lease_.Prepare(sql, args);
  }
  [[nodiscard]] std::expected<int64_t, base::Error> Exec(std::string_view sql,
                                                         std::span<const Arg> args) {
    return lease_.Exec(sql, args);
  }
  [[nodiscard]] int64_t LastInsertRowid() const { return lease_.LastInsertRowid(); }
  [[nodiscard]] int64_t TotalChanges() const { return lease_.TotalChanges(); }
  [[nodiscard]] std::optional<uint64_t> MainFileBytes() const { return lease_.MainFileBytes(); }
  [[nodiscard]] int64_t ChangesTo(std::string_view table) const { return lease_.ChangesTo(table); }
  [[nodiscard]] std::expected<int64_t, base::Error> PragmaInt(std::string_view pragma) {
    return lease_.PragmaInt(pragma);
  }

  // A fact the store kept (KnownFacts), none when it knows none by that name. The first use
  // in a transaction reads the data version: when it moved, another connection or process
  // wrote since, and the transaction starts from no facts at all. What SetFact changes
  // becomes the store's when the transaction commits, and is dropped with a rollback.
  [[nodiscard]] std::expected<std::optional<int64_t>, base::Error> Fact(std::string_view name);
  // Sets (a value) or forgets (none) a fact for the rest of the transaction.
  [[nodiscard]] base::Status SetFact(std::string_view name, std::optional<int64_t> value);

  // On failure the transaction is rolled back.
  [[nodiscard]] base::Status Commit();

 private:
  friend class Database;
  Tx(Lease lease, bool write) : lease_(std::move(lease)), write_(write) {}
  void Rollback();
  [[nodiscard]] base::Status LoadFacts();
  Lease lease_;
  bool open_ = true;
  bool write_ = false;
  std::optional<KnownFacts> facts_;  // loaded at the first use
};

enum class TxKind {
  kRead,   // deferred: takes a read snapshot at its first read
  kWrite,  // immediate: takes the write lock at once, waiting through the busy timeout
};

class Database {
 public:
  // Opens `path` with SQLite's open flags; `uri` allows URI file names (in-memory forms).
  // `dir` is the directory whose room the errors of a full file system give; "" for none.
  [[nodiscard]] static std::expected<std::unique_ptr<Database>, base::Error> Open(
      const std::string& path, bool uri, std::string dir = "");
  ~Database();

  // Waits for the connection until it is free or `ctx` ends.
  [[nodiscard]] std::expected<Lease, base::Error> Acquire(const base::Context& ctx);
  [[nodiscard]] std::expected<Tx, base::Error> Begin(const base::Context& ctx, TxKind kind);

  // Calls `hooks` (borrowed, outliving the database) around every write transaction from
  // now on; call before the first lease.
  void SetHooks(WriteHooks* hooks) { hooks_ = hooks; }

  // Counts this connection's row changes to `table` from now on (Lease::ChangesTo); call
  // before the first lease. SQLite reports every row change but those of a DELETE without
  // a WHERE clause (its truncate optimisation), which a watched table must never get.
  void Watch(std::string_view table);

  // Waits for the running operation, then closes, the log left at its length; later
  // operations fail.
  [[nodiscard]] base::Status Close();

  // Frees the pages the connection caches when no operation holds it (else nothing): for a
  // caller done with large work for a while. Never waits.
  void ReleaseCacheIfIdle();

 private:
  friend class Lease;
  friend class Statement;
  friend class Tx;
  Database() = default;
  void Release();
  // The error of a failed SQLite call: the context's error when the context ended.
  [[nodiscard]] base::Error LastError(int rc) const;
  static int OnProgress(void* self);
  static int OnBusy(void* self, int count);
  // SQLite's update hook: one row of `table` inserted, updated or deleted.
  static void OnChange(void* self, const char* table);
  // SQLite's hook after each commit in WAL mode, with the pages the log holds.
  static int OnWalCommit(void* self, sqlite3* handle, const char* name, int pages);
  // Whether the file system has room to spare (the hooks', or storage::AmpleRoom with no
  // reserve); true for a database in memory.
  [[nodiscard]] bool AmpleRoom() const;
  // Whether database `name` has pages beyond its file's end (in the log); never for one in
  // memory.
  [[nodiscard]] static bool GrewPastFile(sqlite3* handle, const char* name);
  // The checkpoint OnWalCommit left due, when a lease ends or a write begins.
  void CheckpointIfDue();
  // Whether the failure `rc` of the last call found the file system full.
  [[nodiscard]] bool FoundFull(int rc) const;

  // Prepared statements kept for reuse, by SQL text: parsing and planning a statement costs
  // more than running most of the store's. A text in use is prepared afresh for a second
  // user; past kMaxCachedStatements texts new ones are not kept.
  [[nodiscard]] std::expected<Statement, base::Error> PrepareCached(std::string_view sql);
  void GiveBack(Statement::CacheSlot* slot);
  void FinalizeCached();
  std::mutex cache_mu_;  // a statement may be given back after its lease ended
  base::TextMap<Statement::CacheSlot> cache_;

  // The facts of the last committed transaction that used any; guarded by the lease.
  std::optional<KnownFacts> facts_;
  // Row changes by watched table; guarded by the lease (SQLite reports a change in the
  // thread that runs the statement).
  std::map<std::string, int64_t, std::less<>> watched_;

  sqlite3* handle_ = nullptr;
  WriteHooks* hooks_ = nullptr;
  std::string dir_;                // whose room a full file system's error gives
  bool busy_handler_set_ = false;  // InstallBusyHandler has run; guarded by the lease
  bool checkpoint_due_ = false;    // guarded by the lease
  bool committed_ = false;         // a write transaction committed; guarded by the lease
  std::mutex mu_;
  std::condition_variable free_;
  bool busy_ = false;
  bool closed_ = false;
  std::optional<base::Error> close_error_;
  // Set only while a lease is held, by its holder.
  const base::Context* ctx_ = nullptr;
  std::chrono::steady_clock::time_point busy_since_;
};

// The text of the error that operations give after Close.
inline constexpr std::string_view kClosedText = "sqlite: database is closed";

}  // namespace corvane::store::detail
