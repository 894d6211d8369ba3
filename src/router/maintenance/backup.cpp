#include "router/maintenance/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>

#include "base/format.h"
#include "base/json/codec.h"
#include "router/maintenance/detail/os_error.h"
#include "router/maintenance/detail/path_parts.h"
#include "router/maintenance/detail/sqlite_conn.h"
#include "router/store/sqlite_store.h"

namespace corvane::maintenance {

namespace {

using detail::DirOf;
using detail::SqliteConn;

// Whether `path` exists (without following a final link); other failures are errors.
Result<bool> Exists(const std::string& path, std::string_view what) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  const base::Error cause = detail::OsError("lstat", path, errno);
  return std::unexpected(base::Errorf("inspect %s: %w", what, cause));
}

Result<SqliteConn> OpenSource(const std::string& data_path) {
  auto conn = SqliteConn::Open(data_path, SqliteConn::Access::kReadWrite);
  if (!conn) return std::unexpected(base::Errorf("open source sqlite: %w", conn.error()));
  conn->KeepLog();
  if (auto set = conn->Exec("PRAGMA busy_timeout = 5000"); !set) {
    return std::unexpected(base::Errorf("set sqlite busy timeout: %w", set.error()));
  }
  return conn;
}

base::Status QuickCheckSource(const base::Context& ctx, const std::string& data_path) {
  auto conn = OpenSource(data_path);
  if (!conn) return std::unexpected(conn.error());
  return detail::QuickCheck(ctx, *conn);
}

// The live database's quick check runs beside the copy, each on a connection of its own,
// so that a backup costs little more than the copy itself; a failed check fails the
// backup whatever the copy did.
base::Status VacuumSQLiteInto(const base::Context& ctx, const std::string& data_path,
                              const std::string& target) {
  auto conn = OpenSource(data_path);
  if (!conn) return std::unexpected(conn.error());
  auto live_check = std::async(std::launch::async,
                               [&ctx, &data_path] { return QuickCheckSource(ctx, data_path); });
  // The copy is flushed once, by the caller, after it was checked: SQLite's own syncs of
  // the target would hold the copy up for the disk. The live database is not written
  // through this connection, and its setting is back before the connection closes (a
  // last connection checkpoints the WAL when it closes).
  auto set = conn->Exec("PRAGMA synchronous = OFF");
  base::Status copied = set ? conn->Exec("VACUUM main INTO ?", target) : set;
  auto restored = conn->Exec("PRAGMA synchronous = FULL");
  if (auto checked = live_check.get(); !checked) return checked;
  if (!copied) return std::unexpected(base::Errorf("create sqlite backup: %w", copied.error()));
  if (!restored) {
    return std::unexpected(base::Errorf("create sqlite backup: %w", restored.error()));
  }
  return {};
}

// The storage reserve's rows hold room, not data: a copy that has any is copied once more,
// beside it, without them or the pages they took, and takes its place.
base::Status DropStorageReserve(const std::string& copy) {
  auto conn = SqliteConn::Open(copy, SqliteConn::Access::kReadWrite);
  if (!conn) return std::unexpected(base::Errorf("open sqlite backup: %w", conn.error()));
  if (!conn->HasTable(store::kStorageReserveTable)) return {};
  if (auto deleted = conn->Exec(base::Sprintf("DELETE FROM %s", store::kStorageReserveTable));
      !deleted) {
    return std::unexpected(base::Errorf("drop storage reserve from backup: %w", deleted.error()));
  }
  if (sqlite3_changes(conn->handle()) == 0) return {};
  auto again = TempSibling(copy, "backup-*");
  if (!again) return std::unexpected(again.error());
  // Synced once, with the copy, by the caller.
  auto set = conn->Exec("PRAGMA synchronous = OFF");
  base::Status copied = set ? conn->Exec("VACUUM main INTO ?", again->path()) : set;
  if (!copied) {
    return std::unexpected(base::Errorf("drop storage reserve from backup: %w", copied.error()));
  }
  if (::rename(again->path().c_str(), copy.c_str()) != 0) {
    const base::Error cause = detail::OsError("rename", again->path(), errno);
    return std::unexpected(base::Errorf("drop storage reserve from backup: %w", cause));
  }
  return {};
}

// Checks the fresh copy and digests it; the disk writes it out meanwhile, and it is on
// stable storage when this returns.
Result<FileDigest> CheckAndSyncCopy(const base::Context& ctx, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const base::Error cause = detail::OsError("open", path, errno);
    return std::unexpected(base::Errorf("sync sqlite backup: %w", cause));
  }
  // The digest and the flush run while the quick check walks the copy; all three only read.
  int sync_errno = 0;
  auto digest = std::async(std::launch::async, [&path, fd, &sync_errno] {
    Result<FileDigest> sum = ChecksumFile(path);
    if (::fsync(fd) != 0) sync_errno = errno;
    return sum;
  });
  auto checked = SqliteQuickCheckPath(ctx, path);
  Result<FileDigest> sum = digest.get();
  ::close(fd);
  if (!checked) return std::unexpected(checked.error());
  if (!sum) return std::unexpected(sum.error());
  if (sync_errno != 0) {
    const base::Error cause = detail::OsError("fsync", path, sync_errno);
    return std::unexpected(base::Errorf("sync sqlite backup: %w", cause));
  }
  return sum;
}

// A new file of mode 0600 holding `text`.
base::Status WritePrivateFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(detail::OsError("open", path, errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(detail::OsError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(detail::OsError("close", path, errno));
  return {};
}

base::Status WriteBackupManifest(const BackupResult& result, bool overwrite) {
  const std::string text = json::Encode(result, json::Format::kIndent) + "\n";
  auto temp = TempSibling(result.manifest_path, "manifest-*");
  if (!temp) return std::unexpected(temp.error());
  if (auto wrote = WritePrivateFile(temp->path(), text); !wrote) {
    return std::unexpected(base::Errorf("write backup manifest: %w", wrote.error()));
  }
  return ReplaceWithTemp(temp->path(), result.manifest_path, overwrite);
}

// The sealing key beside the database, when there is one; it must be private.
Result<std::optional<std::string>> SourceSealKey(const std::string& data_path) {
  const std::string key = DataSealKeyPath(data_path);
  auto exists = Exists(key, "sqlite seal key path");
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::optional<std::string>();
  if (auto valid = ValidateExistingRegularFile(key, "sqlite seal key path", true); !valid) {
    return std::unexpected(valid.error());
  }
  return std::optional<std::string>(key);
}

struct BackupPaths {
  std::string data;
  std::string out;
  std::string manifest;
  std::string key;
};

Result<BackupPaths> PrepareBackupPaths(std::string_view data_path, std::string_view out_path,
                                       bool overwrite) {
  auto data = CleanPath(data_path, "sqlite data path");
  if (!data) return std::unexpected(data.error());
  auto out = CleanPath(out_path, "backup output path");
  if (!out) return std::unexpected(out.error());
  if (*data == *out) {
    return std::unexpected(
        base::Error("backup output path must be different from sqlite data path"));
  }
  if (auto valid = ValidateExistingRegularFile(*data, "sqlite data path", true); !valid) {
    return std::unexpected(valid.error());
  }
  BackupPaths paths{*data, *out, ManifestPathFor(*out), SealKeyPathFor(*out)};
  if (auto ok = PrepareSensitiveOutputPath(paths.out, overwrite, "backup output path"); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = PrepareSensitiveOutputPath(paths.manifest, overwrite, "backup manifest path");
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = PrepareSensitiveOutputPath(paths.key, overwrite, "backup seal key path"); !ok) {
    return std::unexpected(ok.error());
  }
  return paths;
}

// Installs the key copy beside the backup, or removes a key left by an older backup
// there, which would not belong to this one.
base::Status InstallSealKey(const std::optional<TempPath>& copy, const std::string& target,
                            bool overwrite) {
  if (!copy) {
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      const base::Error cause = detail::OsError("remove", target, errno);
      return std::unexpected(base::Errorf("remove existing target %q: %w", target, cause));
    }
    return {};
  }
  return ReplaceWithTemp(copy->path(), target, overwrite);
}

}  // namespace

std::string ManifestPathFor(std::string_view backup_path) {
  return std::string(backup_path) + ".manifest.json";
}

std::string SealKeyPathFor(std::string_view backup_path) {
  return std::string(backup_path) + "." + std::string(kSealKeyFileName);
}

std::string DataSealKeyPath(std::string_view data_path) {
  return DirOf(data_path) + "/" + std::string(kSealKeyFileName);
}

Result<BackupResult> BackupSQLite(const base::Context& ctx, std::string_view data_path,
                                  std::string_view out_path, bool overwrite,
                                  const base::Clock* clock) {
  auto paths = PrepareBackupPaths(data_path, out_path, overwrite);
  if (!paths) return std::unexpected(paths.error());
  auto source_key = SourceSealKey(paths->data);
  if (!source_key) return std::unexpected(source_key.error());

  auto temp = TempSibling(paths->out, "backup-*");
  if (!temp) return std::unexpected(temp.error());
  if (auto copied = VacuumSQLiteInto(ctx, paths->data, temp->path()); !copied) {
    return std::unexpected(copied.error());
  }
  if (auto dropped = DropStorageReserve(temp->path()); !dropped) {
    return std::unexpected(dropped.error());
  }
  auto digest = CheckAndSyncCopy(ctx, temp->path());
  if (!digest) return std::unexpected(digest.error());
  std::optional<TempPath> key_copy;
  if (*source_key) {
    auto key_temp = TempSibling(paths->key, "backup-*");
    if (!key_temp) return std::unexpected(key_temp.error());
    if (auto copied = CopyFilePrivate(**source_key, key_temp->path()); !copied) {
      return std::unexpected(base::Errorf("copy sqlite seal key: %w", copied.error()));
    }
    key_copy.emplace(std::move(*key_temp));
  }
  if (auto installed = ReplaceWithTemp(temp->path(), paths->out, overwrite); !installed) {
    return std::unexpected(installed.error());
  }
  if (auto installed = InstallSealKey(key_copy, paths->key, overwrite); !installed) {
    return std::unexpected(installed.error());
  }

  BackupResult result;
  result.schema = std::string(kBackupSchema);
  result.created_at = NowUTC(clock);
  result.source_path = paths->data;
  result.backup_path = paths->out;
  result.manifest_path = paths->manifest;
  result.size_bytes = digest->size;
  result.checksum = digest->checksum;
  if (auto wrote = WriteBackupManifest(result, overwrite); !wrote) {
    return std::unexpected(wrote.error());
  }
  return result;
}

base::Status SqliteQuickCheckPath(const base::Context& ctx, std::string_view path) {
  auto conn = SqliteConn::Open(path, SqliteConn::Access::kReadOnly);
  if (!conn) return std::unexpected(base::Errorf("open sqlite for quick_check: %w", conn.error()));
  return detail::QuickCheck(ctx, *conn);
}

}  // namespace corvane::maintenance
