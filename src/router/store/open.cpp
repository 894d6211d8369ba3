// Opening the store: the data path checks, the database handle, the migration and the
// modes of the file set.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "base/text.h"
#include "router/store/detail/chunk_store.h"
#include "router/store/detail/db.h"
#include "router/store/detail/reserve.h"
#include "router/store/detail/seal.h"
#include "router/store/detail/sqlite_memory.h"
#include "router/store/detail/steps.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {
namespace {

// Builds "op path: reason" with the system's description in lower case, such as "open /data/x.db:
// permission denied". strerrordesc_np returns null for an unknown number, which is then printed as
// "errno N". Callers pass errno in, so it has to be taken before another call can change it.
base::Error PathError(std::string_view op, std::string_view path, int err) {
  const char* text = strerrordesc_np(err);
  const std::string reason =
      text != nullptr ? base::AsciiLower(text) : base::Sprintf("errno %d", err);
  return base::Error(base::Sprintf("%s %s: %s", op, path, reason));
}

// The table of the configuration record, whose changes CurrentConfigWriteMark counts.
constexpr std::string_view kConfigTable = "router_config";

// Keeps just the nine permission bits and prints at least three octal digits: a regular file's
// st_mode of 0100640 gives "640".
std::string ModeText(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03o", static_cast<unsigned>(mode & 0777));
  return buf;
}

// The directory that holds `path`: "." for a bare file name.
std::string ParentDir(std::string_view path) {
  // "data/x.db" gives "data", and "a//x.db" gives "a" once the extra slash is stripped. "/x.db"
  // leaves nothing before its slash, which stands for the root and is returned as "/".
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

// Creates `dir` and its missing parents with mode 0700; existing ones are left alone.
base::Status MakeDirs(const std::string& dir) {
  struct stat st {};
  // stat follows links, so an existing link to a directory counts as a directory here.
  // PrepareSQLiteDataPath looks at the final directory again with lstat and refuses a link there.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = ParentDir(dir);
  // Parents are made first, as mkdir creates a single level. For /a/b/c with only /a present, the
  // calls go down to /a, which exists, and then /a/b and /a/b/c are made on the way back. ".", "/"
  // and a path that is its own parent end the recursion.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto made = MakeDirs(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Saved before the stat below can overwrite errno. EEXIST with a directory in place means that
    // something else created it since the first stat, which is as good as having made it here.
    const int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", dir, err));
  }
  return {};
}

base::Status CreateDataFile(const std::string& path) {
  // O_EXCL makes the call fail if anything, even a link, has appeared at the path since the
  // caller's lstat, so an existing file is never opened here. The mode is given at creation, so
  // the file does not exist with wider permissions first. It is left empty, which SQLite takes as
  // a new database.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(
        base::Errorf("create sqlite data file: %w", PathError("open", path, errno)));
  }
  if (::close(fd) != 0) {
    return std::unexpected(
        base::Errorf("close sqlite data file: %w", PathError("close", path, errno)));
  }
  return {};
}

}  // namespace

namespace detail {

bool IsMemoryPath(std::string_view path) {
  // The second form is a prefix test, so a URI with parameters such as
  // "file::memory:?cache=shared" counts as well.
  return path == ":memory:" || path.starts_with("file::memory:");
}

// Returns the trimmed path, and callers have to go on with that value instead of the raw one. For
// a path on disk, success means that a regular file exists there, created if it was missing.
std::expected<std::string, base::Error> PrepareSQLiteDataPath(std::string_view raw) {
  const std::string path(base::TrimSpace(raw));
  if (path.empty()) return std::unexpected(base::Error("sqlite path is required"));
  // In-memory names leave before any file system call, so no directory or file is made for them.
  if (IsMemoryPath(path)) return path;

  const std::string dir = ParentDir(path);
  if (auto made = MakeDirs(dir); !made) {
    return std::unexpected(base::Errorf("create data directory: %w", made.error()));
  }
  struct stat dir_st {};
  // lstat, unlike stat, describes a link itself; with stat the S_ISLNK test below could not be
  // true.
  if (::lstat(dir.c_str(), &dir_st) != 0) {
    return std::unexpected(
        base::Errorf("inspect data directory: %w", PathError("lstat", dir, errno)));
  }
  if (S_ISLNK(dir_st.st_mode)) {
    return std::unexpected(base::Errorf("sqlite data directory %q must not be a symlink", dir));
  }
  if (!S_ISDIR(dir_st.st_mode)) {
    return std::unexpected(base::Errorf("sqlite data directory %q is not a directory", dir));
  }

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    // Only a missing file leads to creation. Another failure, such as a lack of permission, says
    // nothing about whether the file exists and is returned.
    if (err != ENOENT) {
      return std::unexpected(
          base::Errorf("inspect sqlite data path: %w", PathError("lstat", path, err)));
    }
    if (auto created = CreateDataFile(path); !created) return std::unexpected(created.error());
  } else if (S_ISLNK(st.st_mode)) {
    return std::unexpected(base::Errorf("sqlite data path %q must not be a symlink", path));
  } else if (!S_ISREG(st.st_mode)) {
    // Any group or other bit is enough for a refusal: 0640 & 0077 is 040, so mode 640 is rejected,
    // while 0600 gives 0 and passes. An existing file with wider permissions is reported, not
    // changed.
    return std::unexpected(base::Errorf("sqlite data path %q is not a regular file", path));
  } else if ((st.st_mode & 0077) != 0) {
    return std::unexpected(
        base::Errorf("sqlite data path %q must be private; mode %s grants group/other access", path,
                     ModeText(st.st_mode)));
  }

  if ((dir_st.st_mode & 0077) != 0) {
    return std::unexpected(
        base::Errorf("sqlite data directory %q must be private; mode %s grants group/other access",
                     dir, ModeText(dir_st.st_mode)));
  }
  return path;
}

base::Status SecureSQLiteDataFiles(const std::string& path) {
  if (IsMemoryPath(path)) return {};
  // The empty suffix is the database itself; the others are SQLite's write-ahead log, its
  // shared-memory index and the rollback journal. Which of them exist depends on the journal mode
  // and the moment, so a missing one is passed over.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path + suffix;
    if (::chmod(file.c_str(), 0600) == 0) continue;
    const int err = errno;
    if (err == ENOENT) continue;
    return std::unexpected(
        base::Errorf("secure sqlite data file %q: %w", file, PathError("chmod", file, err)));
  }
  return {};
}

}  // namespace detail

namespace {
const base::SystemClock kSystemClock;
}

SQLiteStore::SQLiteStore(std::unique_ptr<detail::StorageReserve> reserve,
                         std::unique_ptr<detail::Database> db,
                         std::unique_ptr<detail::SealKeeper> seal, const OpenOptions& options)
    : reserve_(std::move(reserve)),
      db_(std::move(db)),
      seal_(std::move(seal)),
      options_(options),
      clock_(options.clock != nullptr ? *options.clock : kSystemClock) {}

SQLiteStore::~SQLiteStore() {
  // The destructor body runs before the members are destroyed, so the reserve that OpenSQLite
  // hooked into the database is still alive during this close. The status is dropped because a
  // destructor cannot return it; call Close() first to see it.
  if (db_) (void)db_->Close();
}

base::Status SQLiteStore::Close() { return db_->Close(); }

Result<int64_t> SQLiteStore::ForeignWriteMark(const base::Context& ctx) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("read data version: %w", lease.error()));
  auto version = lease->DataVersion();
  if (!version) return std::unexpected(base::Errorf("read data version: %w", version.error()));
  return *version;
}

// Pairs the data version with this handle's own change count, both read under one lease.
// ForeignWriteMark returns the first part alone.
Result<WriteMark> SQLiteStore::CurrentWriteMark(const base::Context& ctx) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("read write mark: %w", lease.error()));
  auto version = lease->DataVersion();
  if (!version) return std::unexpected(base::Errorf("read write mark: %w", version.error()));
  return WriteMark{.foreign = *version, .own = lease->TotalChanges()};
}

Result<WriteMark> SQLiteStore::CurrentConfigWriteMark(const base::Context& ctx) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("read config write mark: %w", lease.error()));
  auto version = lease->DataVersion();
  if (!version) return std::unexpected(base::Errorf("read config write mark: %w", version.error()));
  // Narrows only the `own` half to the configuration table; `foreign` still covers the whole
  // database. The table has to be registered with Watch, which OpenSQLite does before migrating.
  return WriteMark{.foreign = *version, .own = lease->ChangesTo(kConfigTable)};
}

void SQLiteStore::ReleaseKeptMemory() const {
  db_->ReleaseCacheIfIdle();
  detail::ReleaseKeptSQLiteBlocks();
}

detail::StoreSettings SQLiteStore::Settings() const {
  return {clock_, options_.audit_rows, options_.evidence_rows};
}

base::Status SQLiteStore::Migrate(const base::Context& ctx, const std::string& path) {
  {
    // The braces give this lease back before MigrateStoredConfigJSON, which is handed the context
    // and not the lease. A new one is taken afterwards for the remaining steps.
    auto lease = db_->Acquire(ctx);
    if (!lease) return std::unexpected(lease.error());
    if (auto done = detail::Migrate(*lease); !done) return done;
  }
  if (auto done = MigrateStoredConfigJSON(ctx); !done) return done;
  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(lease.error());
  // The pages a history of whole documents took, once it is kept in pieces.
  detail::CompactIfMostlyFree(*lease, path);
  // Comes after the schema steps and the rewriting of the stored configuration, so a failure in
  // either returns before this write.
  if (auto written = detail::WriteSchemaVersion(*lease); !written) return written;
  // What the log holds from before was copied into the file when it was last closed, but
  // the log's index made again at this first open counts it as not yet copied: copied now
  // (into pages the file holds), so that the first write starts the log again from its
  // beginning, in room the log holds already. Best effort, as every checkpoint.
  (void)lease->Exec("PRAGMA wal_checkpoint(PASSIVE)");
  return {};
}

storage::ReserveFigures SQLiteStore::Reserve() const {
  return reserve_ ? reserve_->Figures() : storage::ReserveFigures{};
}

void SQLiteStore::KeepReserve(const base::Context& ctx, const storage::ReserveTargets& targets) {
  // Null for an in-memory store, which has no files to reserve room for. Reserve() then reports
  // default figures, and this method and GrantReserve do nothing.
  if (!reserve_) return;
  reserve_->SetTargets(targets);
  // The targets are already set at this point, so a failed lease only skips this round of Keep and
  // is not reported.
  auto lease = db_->Acquire(ctx);
  if (lease) reserve_->Keep(*lease);
}

void SQLiteStore::GrantReserve(uint64_t bytes) {
  if (reserve_) reserve_->Grant(bytes);
}

Result<std::unique_ptr<SQLiteStore>> OpenSQLite(const base::Context& ctx, std::string_view path,
                                                const OpenOptions& options) {
  auto prepared = detail::PrepareSQLiteDataPath(path);
  if (!prepared) return std::unexpected(prepared.error());
  // Decided on the prepared path, since surrounding blanks in the raw one would hide ":memory:".
  const bool memory = detail::IsMemoryPath(*prepared);
  // A full file system's errors give the room of the directory checked above.
  auto db = detail::Database::Open(*prepared, memory, memory ? "" : ParentDir(*prepared));
  if (!db) return std::unexpected(base::Errorf("open sqlite: %w", db.error()));
  (*db)->Watch(kConfigTable);
  (*db)->Watch(detail::kChunkTable);
  std::unique_ptr<detail::StorageReserve> reserve;
  if (!memory) {
    // The database gets a plain pointer to the reserve. Moving the unique_ptr into the store below
    // does not move the object, so the pointer stays valid, and the hooks are in place before the
    // migration writes.
    reserve = std::make_unique<detail::StorageReserve>(*prepared, ParentDir(*prepared));
    (*db)->SetHooks(reserve.get());
  }
  // The sealing key lives beside the database file, in the directory checked above.
  auto seal = std::make_unique<detail::SealKeeper>(memory ? "" : ParentDir(*prepared));
  std::unique_ptr<SQLiteStore> store(
      new SQLiteStore(std::move(reserve), std::move(*db), std::move(seal), options));
  // The store already owns the database here, so returning also runs the destructor, which closes
  // it a second time after the explicit Close.
  if (auto migrated = store->Migrate(ctx, *prepared); !migrated) {
    (void)store->Close();
    return std::unexpected(migrated.error());
  }
  // Done after the migration, because opening and writing the database can create the log and
  // index files that are to get mode 0600 along with it.
  if (auto secured = detail::SecureSQLiteDataFiles(*prepared); !secured) {
    (void)store->Close();
    return std::unexpected(secured.error());
  }
  return store;
}

}  // namespace corvane::store
