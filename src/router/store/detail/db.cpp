#include "router/store/detail/db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "base/format.h"
#include "host/storage/reserve.h"
#include "host/storage/room.h"
#include "router/store/detail/sqlite_memory.h"
#include "router/store/detail/store_time.h"

namespace corvane::store::detail {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How long a statement waits for another process's lock.
constexpr milliseconds kBusyTimeout{5000};
// The longest a waiter sleeps before it looks at its context again.
constexpr milliseconds kWaitTick{5};
// Virtual machine steps between two looks at the context.
constexpr int kProgressSteps = 1000;

Clock::duration UntilDeadline(const base::Context& ctx, Clock::duration cap) {
  const auto deadline = ctx.Deadline();
  if (!deadline) return cap;
  return std::clamp<Clock::duration>(*deadline - Clock::now(), Clock::duration::zero(), cap);
}

// The store runs about a hundred distinct statements; the bound only guards against texts
// built per call.
constexpr size_t kMaxCachedStatements = 256;

// With room to spare, a log of this many pages (4 MiB with the store's 16 KiB pages) is
// checkpointed after the commit that took it there, so that the next write starts it
// again from its beginning; its length is cut back by journal_size_limit, which the
// storage reserve sets.
constexpr int kCheckpointPages = 256;

}  // namespace

struct Statement::CacheSlot {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

// --- Statement ---

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), slot_(other.slot_) {
  other.stmt_ = nullptr;
  other.slot_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (slot_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Reset ends its read of the database; cleared parameters let go of their texts (some are
  // bound without a copy and die with their caller).
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  db_->GiveBack(slot_);
}

std::expected<bool, base::Error> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_->LastError(rc));
}

base::Status Statement::Bind(std::span<const Arg> args, bool copy_texts) {
  int index = 1;
  for (const Arg& arg : args) {
    int bound = SQLITE_OK;
    switch (arg.kind()) {
      case Arg::Kind::kNull:
        bound = sqlite3_bind_null(stmt_, index);
        break;
      case Arg::Kind::kInt:
        bound = sqlite3_bind_int64(stmt_, index, arg.int_value());
        break;
      case Arg::Kind::kText:
        bound = sqlite3_bind_text64(stmt_, index, arg.text().data(), arg.text().size(),
                                    copy_texts ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
        break;
      case Arg::Kind::kBlob:
        // A null pointer would bind NULL: an empty blob is bound from a byte of its own.
        bound =
            sqlite3_bind_blob64(stmt_, index, arg.text().empty() ? "" : arg.text().data(),
                                arg.text().size(), copy_texts ? SQLITE_TRANSIENT : SQLITE_STATIC);
        break;
    }
    if (bound != SQLITE_OK) return std::unexpected(db_->LastError(bound));
    ++index;
  }
  return {};
}

base::Status Statement::Rebind(std::span<const Arg> args) {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return Bind(args);
}

std::expected<int64_t, base::Error> Statement::Run() {
  while (true) {
    auto row = Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  return sqlite3_changes64(db_->handle_);
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

bool Statement::IsText(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_TEXT;
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string_view Statement::TextView(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text),
          static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::string_view Statement::BlobView(int column) const {
  const void* blob = sqlite3_column_blob(stmt_, column);
  if (blob == nullptr) return {};
  return {static_cast<const char*>(blob), static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

// --- Lease ---

Lease::~Lease() {
  if (db_ == nullptr) return;
  // The operation's statements are done: what its commits left to do runs now, the
  // connection still held, and never ends early with the operation's context.
  DetachContext();
  if (db_->committed_ && db_->hooks_ != nullptr) {
    db_->committed_ = false;
    db_->CheckpointIfDue();
    db_->hooks_->AfterCommit(*this);
  }
  db_->CheckpointIfDue();
  db_->Release();
}

void Lease::CheckpointIfDue() { db_->CheckpointIfDue(); }

std::expected<Statement, base::Error> Lease::Prepare(std::string_view sql,
                                                     std::span<const Arg> args) {
  return PrepareBound(sql, args, true);
}

std::expected<Statement, base::Error> Lease::PrepareBound(std::string_view sql,
                                                          std::span<const Arg> args,
                                                          bool copy_texts) {
  auto statement = db_->PrepareCached(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->Bind(args, copy_texts); !bound) return std::unexpected(bound.error());
  return statement;
}

std::expected<int64_t, base::Error> Lease::Exec(std::string_view sql, std::span<const Arg> args) {
  // The texts outlive the statement, which runs to its end here: SQLite need not copy
  // them (a configuration document runs to megabytes).
  auto stmt = PrepareBound(sql, args, false);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->Run();
}

int64_t Lease::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_->handle_); }

int64_t Lease::TotalChanges() const { return sqlite3_total_changes64(db_->handle_); }

std::optional<uint64_t> Lease::MainFileBytes() const {
  const char* name = sqlite3_db_filename(db_->handle_, "main");
  if (name == nullptr || *name == '\0') return std::nullopt;
  struct stat st {};
  if (::stat(name, &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

int64_t Lease::ChangesTo(std::string_view table) const {
  auto it = db_->watched_.find(table);
  return it == db_->watched_.end() ? 0 : it->second;
}

base::Status Lease::ExecUncached(const std::string& sql) {
  const int rc = sqlite3_exec(db_->handle_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(db_->LastError(rc));
  return {};
}

std::expected<int64_t, base::Error> Lease::PragmaInt(std::string_view pragma) {
  auto stmt = Prepare(pragma);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(base::Errorf("%s returned no row", pragma));
  return stmt->Int(0);
}

std::expected<int64_t, base::Error> Lease::DataVersion() {
  return PragmaInt("PRAGMA data_version");
}

bool Lease::Autocommit() const { return sqlite3_get_autocommit(db_->handle_) != 0; }

void Lease::InstallBusyHandler() {
  sqlite3_busy_handler(db_->handle_, &Database::OnBusy, db_);
  db_->busy_handler_set_ = true;
}

void Lease::DetachContext() { db_->ctx_ = nullptr; }

// --- Tx ---

Tx::~Tx() {
  if (open_) Rollback();
}

void Tx::Rollback() {
  open_ = false;
  lease_.DetachContext();
  // An interrupted statement may already have ended the transaction.
  if (!lease_.Autocommit()) (void)lease_.Exec("ROLLBACK");
}

base::Status Tx::LoadFacts() {
  if (facts_) return {};
  // Read inside the transaction, so that it covers every commit its reads will see.
  auto version = lease_.DataVersion();
  if (!version) return std::unexpected(version.error());
  const std::optional<KnownFacts>& kept = lease_.db_->facts_;
  if (kept && kept->data_version == *version) {
    facts_ = *kept;
  } else {
    facts_ = KnownFacts{.data_version = *version, .values = {}};
  }
  return {};
}

std::expected<std::optional<int64_t>, base::Error> Tx::Fact(std::string_view name) {
  if (auto loaded = LoadFacts(); !loaded) return std::unexpected(loaded.error());
  auto it = facts_->values.find(name);
  if (it == facts_->values.end()) return std::nullopt;
  return it->second;
}

base::Status Tx::SetFact(std::string_view name, std::optional<int64_t> value) {
  if (auto loaded = LoadFacts(); !loaded) return loaded;
  if (!value) {
    if (auto it = facts_->values.find(name); it != facts_->values.end()) facts_->values.erase(it);
    return {};
  }
  facts_->values.insert_or_assign(std::string(name), *value);
  return {};
}

base::Status Tx::Commit() {
  auto done = lease_.Exec("COMMIT");
  if (!done) {
    Rollback();
    return std::unexpected(done.error());
  }
  open_ = false;
  // This connection's own commit leaves the data version where the transaction read it.
  if (facts_) lease_.db_->facts_ = std::move(facts_);
  if (write_) lease_.db_->committed_ = true;
  return {};
}

// --- Database ---

std::expected<std::unique_ptr<Database>, base::Error> Database::Open(const std::string& path,
                                                                     bool uri, std::string dir) {
  std::unique_ptr<Database> db(new Database());
  db->dir_ = std::move(dir);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  // The path was checked as a file system path; only in-memory names are read as URIs, so
  // that a checked name cannot open another file.
  if (uri) flags |= SQLITE_OPEN_URI;
  // Refuse a symbolic link put in place after the checks.
  else
    flags |= SQLITE_OPEN_NOFOLLOW;
  ReserveLargeSQLiteBlocks();
  const int rc = sqlite3_open_v2(path.c_str(), &db->handle_, flags, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err(db->handle_ != nullptr ? sqlite3_errmsg(db->handle_) : sqlite3_errstr(rc));
    sqlite3_close_v2(db->handle_);
    db->handle_ = nullptr;
    return std::unexpected(err);
  }
  sqlite3_extended_result_codes(db->handle_, 1);
  if (!uri) {
    // The log stays when the last connection closes, at the length journal_size_limit
    // leaves it: its room is the storage reserve's, which a deleted file would give to
    // whatever writes next on the file system.
    int persist = 1;
    (void)sqlite3_file_control(db->handle_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  }
  sqlite3_progress_handler(db->handle_, kProgressSteps, &Database::OnProgress, db.get());
  sqlite3_update_hook(
      db->handle_,
      [](void* self, int /*op*/, const char* /*database*/, const char* table,
         sqlite3_int64 /*rowid*/) { Database::OnChange(self, table); },
      db.get());
  sqlite3_wal_hook(db->handle_, &Database::OnWalCommit, db.get());
  if (auto registered = RegisterTimeKeyFunction(db->handle_); !registered) {
    sqlite3_close_v2(db->handle_);
    db->handle_ = nullptr;
    return std::unexpected(registered.error());
  }
  return db;
}

Database::~Database() {
  FinalizeCached();
  if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

std::expected<Statement, base::Error> Database::PrepareCached(std::string_view sql) {
  Statement::CacheSlot* slot = nullptr;
  {
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(sql);
    if (it == cache_.end() && cache_.size() < kMaxCachedStatements) {
      it = cache_.emplace(std::string(sql), Statement::CacheSlot{}).first;
    }
    if (it != cache_.end() && !it->second.in_use) {
      slot = &it->second;
      slot->in_use = true;
      if (slot->stmt != nullptr) return Statement(this, slot->stmt, slot);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                         slot != nullptr ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (slot != nullptr) GiveBack(slot);
    return std::unexpected(LastError(rc));
  }
  if (slot != nullptr) {
    std::lock_guard lock(cache_mu_);
    slot->stmt = stmt;
  }
  return Statement(this, stmt, slot);
}

void Database::GiveBack(Statement::CacheSlot* slot) {
  std::lock_guard lock(cache_mu_);
  slot->in_use = false;
}

void Database::FinalizeCached() {
  std::lock_guard lock(cache_mu_);
  for (auto& [sql, slot] : cache_) {
    if (slot.stmt != nullptr) sqlite3_finalize(slot.stmt);
  }
  cache_.clear();
}

std::expected<Lease, base::Error> Database::Acquire(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  while (true) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    if (closed_) return std::unexpected(base::Error(std::string(kClosedText)));
    if (!busy_) break;
    free_.wait_for(lock, UntilDeadline(ctx, kWaitTick));
  }
  busy_ = true;
  ctx_ = &ctx;
  return Lease(this);
}

std::expected<Tx, base::Error> Database::Begin(const base::Context& ctx, TxKind kind) {
  auto lease = Acquire(ctx);
  if (!lease) return std::unexpected(lease.error());
  if (kind == TxKind::kWrite && hooks_ != nullptr) hooks_->BeforeBegin(*lease);
  auto begun = lease->Exec(kind == TxKind::kWrite ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!begun) return std::unexpected(begun.error());
  if (kind == TxKind::kWrite && hooks_ != nullptr) hooks_->AfterBegin(*lease);
  return Tx(std::move(*lease), kind == TxKind::kWrite);
}

void Database::Release() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    ctx_ = nullptr;
  }
  free_.notify_one();
}

void Database::ReleaseCacheIfIdle() {
  // Held, the lock keeps any operation from starting meanwhile.
  std::lock_guard lock(mu_);
  if (busy_ || closed_ || handle_ == nullptr) return;
  sqlite3_db_release_memory(handle_);
}

void Database::Watch(std::string_view table) { watched_.try_emplace(std::string(table), 0); }

base::Status Database::Close() {
  std::unique_lock lock(mu_);
  free_.wait(lock, [this] { return !busy_; });
  if (closed_) {
    if (close_error_) return std::unexpected(*close_error_);
    return {};
  }
  closed_ = true;
  FinalizeCached();
  // The last connection's close checkpoints the log and, with a limit set, cuts it to
  // nothing: it keeps its length for the next start.
  (void)sqlite3_exec(handle_, "PRAGMA journal_size_limit = -1", nullptr, nullptr, nullptr);
  const int rc = sqlite3_close(handle_);
  if (rc != SQLITE_OK) {
    close_error_ = base::Error(sqlite3_errmsg(handle_));
    sqlite3_close_v2(handle_);
  }
  handle_ = nullptr;
  if (close_error_) return std::unexpected(*close_error_);
  return {};
}

base::Error Database::LastError(int rc) const {
  if (ctx_ != nullptr) {
    if (auto err = ctx_->Err()) return *err;
  }
  const char* text = handle_ != nullptr ? sqlite3_errmsg(handle_) : sqlite3_errstr(rc);
  base::Error err(text);
  if (!FoundFull(rc)) return err;
  if (dir_.empty()) return storage::FullError(err);
  auto room = storage::ReadRoom(dir_);
  return room ? storage::FullError(*room, err) : storage::FullError(err);
}

bool Database::FoundFull(int rc) const {
  if ((rc & 0xff) == SQLITE_FULL) return true;
  if ((rc & 0xff) != SQLITE_IOERR || handle_ == nullptr) return false;
  // A write, an extension or the shared-memory index that found no room: SQLite reports
  // these as I/O errors with the system's errno.
  return storage::IsFullErrno(sqlite3_system_errno(handle_));
}

bool Database::AmpleRoom() const {
  if (hooks_ != nullptr) return hooks_->AmpleRoom();
  if (dir_.empty()) return true;
  auto room = storage::ReadRoom(dir_);
  return !room || storage::AmpleRoom(room->free, 0);
}

bool Database::GrewPastFile(sqlite3* handle, const char* name) {
  const char* file = sqlite3_db_filename(handle, name);
  struct stat st {};
  if (file == nullptr || *file == '\0' || ::stat(file, &st) != 0) return false;
  int64_t count = 0;
  int64_t size = 0;
  for (auto [sql, out] :
       {std::pair{"PRAGMA main.page_count", &count}, std::pair{"PRAGMA main.page_size", &size}}) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      *out = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  return count * size > static_cast<int64_t>(st.st_size);
}

int Database::OnWalCommit(void* self, sqlite3* handle, const char* name, int pages) {
  auto* db = static_cast<Database*>(self);
  // Short of room, every commit: the next write then starts the log again from its
  // beginning, in room it holds already. And a commit that took pages beyond the file's
  // end, at once, while the room that let it be written may still be there: in the log
  // they would wait for room that another program may take meanwhile, and the log could
  // not start again until they had it. Made when the lease ends: here the operation's
  // statements may still be reading, and a checkpoint would find them in its way.
  if (pages >= kCheckpointPages || !db->AmpleRoom() || GrewPastFile(handle, name)) {
    db->checkpoint_due_ = true;
  }
  return SQLITE_OK;
}

void Database::CheckpointIfDue() {
  if (!checkpoint_due_ || handle_ == nullptr) return;
  checkpoint_due_ = false;
  // Never waits for a reader (the control tool's, say): what it still reads stays in the
  // log, which the next commit tries again. A checkpoint that found no room to grow the
  // database file leaves the log as it is; the commit stands either way. Never cut back
  // (TRUNCATE): the room it gave back would be taken by whatever writes next on the file
  // system.
  sqlite3_busy_handler(handle_, nullptr, nullptr);
  (void)sqlite3_wal_checkpoint_v2(handle_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (busy_handler_set_) {
    sqlite3_busy_handler(handle_, &Database::OnBusy, this);
  } else {
    sqlite3_busy_timeout(handle_, static_cast<int>(kBusyTimeout.count()));
  }
}

int Database::OnProgress(void* self) {
  const auto* db = static_cast<const Database*>(self);
  return db->ctx_ != nullptr && db->ctx_->Err() ? 1 : 0;
}

void Database::OnChange(void* self, const char* table) {
  auto* db = static_cast<Database*>(self);
  if (auto it = db->watched_.find(std::string_view(table)); it != db->watched_.end()) ++it->second;
}

int Database::OnBusy(void* self, int count) {
  auto* db = static_cast<Database*>(self);
  const auto now = Clock::now();
  if (count == 0) db->busy_since_ = now;
  if (db->ctx_ != nullptr && db->ctx_->Err()) return 0;
  const auto left = kBusyTimeout - (now - db->busy_since_);
  if (left <= Clock::duration::zero()) return 0;
  // Short sleeps first, as SQLite's own handler does, so a brief lock costs little.
  static constexpr std::array<milliseconds, 8> kDelays{
      milliseconds(1),  milliseconds(2),  milliseconds(5),  milliseconds(10),
      milliseconds(15), milliseconds(20), milliseconds(25), milliseconds(50)};
  Clock::duration sleep = kDelays[std::min<size_t>(static_cast<size_t>(count), kDelays.size() - 1)];
  sleep = std::min(sleep, left);
  if (db->ctx_ != nullptr) sleep = UntilDeadline(*db->ctx_, sleep);
  std::this_thread::sleep_for(sleep);
  return 1;
}

}  // namespace corvane::store::detail
