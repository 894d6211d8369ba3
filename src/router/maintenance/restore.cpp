/*
 * Swaps the daemon's database for a staged backup or a newly initialized one, and moves the old
 * files into an archive instead of deleting them. Both commands check consent and paths first,
 * then refuse a database in use, archive the old members and only then install. Restore does its
 * slow and fallible work, inspecting and copying, before that move, so that little more than
 * renames is left after it. A factory reset builds its database at the final path, so undoing it
 * means deleting the new set before the archived one returns.
 */
#include "router/maintenance/restore.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "config/default.h"
#include "host/storage/reserve.h"
#include "router/maintenance/backup.h"
#include "router/maintenance/detail/file_ops.h"
#include "router/maintenance/detail/os_error.h"
#include "router/store/sqlite_store.h"

namespace corvane::maintenance {

namespace {

// A vector instead of the fixed array, because a restore may append the sealing key to the list.
std::vector<std::string> SetMembers(std::string_view data_path) {
  const auto set = SqliteFileSet(data_path);
  return {set.begin(), set.end()};
}

// Renaming the set under a running daemon would leave it writing into the archive, and
// SQLite could attach its companions to the new file: refuse while anyone holds it open.
base::Status RefuseInUse(const std::string& data_path, std::string_view command) {
  auto holder = ProcessHoldingOpen(SetMembers(data_path));
  // A search that fails stops the command: not knowing whether the database is in use counts as a
  // refusal.
  if (!holder) return std::unexpected(holder.error());
  if (*holder != 0) {
    return std::unexpected(
        base::Errorf("sqlite database %q is in use by process %d; stop vantel-corvane before %s",
                     data_path, *holder, command));
  }
  return {};
}

// The file beside the database in which builds before this one kept the daemon's storage
// reserve is room held back, not data: it goes, neither archived nor put back. The reserve
// lives inside the database's files now, and the daemon takes it again at its next start
// (a backup holds none of it).
void RemoveStorageReserve(const std::string& data_path) {
  (void)::unlink(storage::LegacyReservePath(data_path).c_str());
}

// lstat sees a symbolic link itself, so a dangling one counts as existing. Only ENOENT means
// absent; taking a permission error for absence would let a restore go on without the backup's
// key.
Result<bool> FileExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(detail::OsError("lstat", path, errno));
}

// A private copy of `source` at a free name beside `target`, quick-checked when `check`.
Result<TempPath> StageCopy(const base::Context& ctx, const std::string& source,
                           const std::string& target, bool check) {
  // The copy is made in the target's own directory because rename cannot cross file systems.
  auto temp = TempSibling(target, "restore-*");
  if (!temp) return std::unexpected(temp.error());
  if (auto copied = CopyFilePrivate(source, temp->path()); !copied) {
    return std::unexpected(copied.error());
  }
  // Checks the copied bytes, the ones to be installed, so damage done while copying is caught too.
  // A sealing key is no database and skips this.
  if (check) {
    if (auto checked = SqliteQuickCheckPath(ctx, temp->path()); !checked) {
      return std::unexpected(checked.error());
    }
  }
  // Moving out hands over the duty to delete the file; on the error returns above, temp removes
  // the partial copy.
  return std::move(*temp);
}

}  // namespace

Result<RestoreResult> detail::Restore(const base::Context& ctx, std::string_view data_path,
                                      std::string_view backup_path, bool confirm,
                                      const base::Clock* clock, const FileOps& ops) {
  if (!confirm) return std::unexpected(base::Error("restore requires explicit confirmation"));
  auto data = CleanPath(data_path, "sqlite data path");
  if (!data) return std::unexpected(data.error());
  auto inspection = InspectBackup(ctx, backup_path);
  if (!inspection) return std::unexpected(inspection.error());
  // A reference into the inspection, so it has to be used up before the inspection is moved into
  // the result at the end.
  const std::string& backup = inspection->backup_path;
  if (*data == backup) {
    return std::unexpected(
        base::Error("restore backup path must be different from sqlite data path"));
  }
  if (auto parent = EnsureSensitiveParentDirectory(*data); !parent) {
    return std::unexpected(parent.error());
  }
  // Staged while the current database is still in place: a full disk or a bad copy ends the
  // command with nothing moved.
  auto copy = StageCopy(ctx, backup, *data, true);
  if (!copy) return std::unexpected(copy.error());

  // The backup's sealing key replaces the current one; without one the key stays.
  const std::string backup_key = SealKeyPathFor(backup);
  const std::string data_key = DataSealKeyPath(*data);
  auto has_key = FileExists(backup_key);
  if (!has_key) return std::unexpected(has_key.error());
  // Stays empty when the backup has no key. The current key is then not in members either, so it
  // is neither archived nor replaced.
  std::optional<TempPath> key_copy;
  std::vector<std::string> members = SetMembers(*data);
  if (*has_key) {
    auto staged = StageCopy(ctx, backup_key, data_key, false);
    if (!staged) return std::unexpected(staged.error());
    key_copy.emplace(std::move(*staged));
    members.push_back(data_key);
  }

  // Asked after the copying, which can take long, and right before the first change, to keep the
  // gap in which a daemon could start short.
  if (auto free = RefuseInUse(*data, "restore"); !free) return std::unexpected(free.error());
  RemoveStorageReserve(*data);
  auto archive = ArchiveFiles(members, *data, "pre-restore", NowUTC(clock), ops);
  if (!archive) return std::unexpected(archive.error());
  if (ops.rename(copy->path().c_str(), data->c_str()) != 0) {
    // Built before the put-back, whose own system calls may overwrite errno.
    const base::Error cause = OsError("rename", copy->path(), errno);
    (void)RestoreArchived(members, *archive, ops);
    return std::unexpected(base::Errorf("install restored sqlite backup: %w", cause));
  }
  (void)::chmod(data->c_str(), 0600);
  // The new database is already installed here. A failure must take it out again, or it would
  // stand beside a key it was not sealed with; the put-back replaces it with the archived one.
  if (key_copy && ops.rename(key_copy->path().c_str(), data_key.c_str()) != 0) {
    const base::Error cause = OsError("rename", key_copy->path(), errno);
    (void)RestoreArchived(members, *archive, ops);
    return std::unexpected(base::Errorf("install restored sqlite seal key: %w", cause));
  }

  RestoreResult result;
  result.restored_path = *data;
  result.backup_path = backup;
  result.archive_path = *archive;
  result.inspection = std::move(*inspection);
  return result;
}

Result<RestoreResult> RestoreSQLite(const base::Context& ctx, std::string_view data_path,
                                    std::string_view backup_path, bool confirm,
                                    const base::Clock* clock) {
  return detail::Restore(ctx, data_path, backup_path, confirm, clock, detail::FileOps{});
}

Result<FactoryResetResult> FactoryReset(const base::Context& ctx, std::string_view data_path,
                                        bool confirm, std::string_view actor,
                                        const base::Clock* clock) {
  if (!confirm) {
    return std::unexpected(base::Error("factory reset requires explicit confirmation"));
  }
  auto data = CleanPath(data_path, "sqlite data path");
  if (!data) return std::unexpected(data.error());
  if (auto parent = EnsureSensitiveParentDirectory(*data); !parent) {
    return std::unexpected(parent.error());
  }
  const base::Time now = NowUTC(clock);
  if (auto free = RefuseInUse(*data, "factory reset"); !free) {
    return std::unexpected(free.error());
  }
  RemoveStorageReserve(*data);
  // The sealing key is not in this list, which is how it survives a reset.
  const std::vector<std::string> members = SetMembers(*data);
  auto archive = ArchiveExistingFiles(members, *data, "pre-factory-reset", now);
  if (!archive) return std::unexpected(archive.error());
  // Removing first clears the half-made database with its companions; a new "-wal" must not end up
  // beside the old database file.
  auto put_back = [&] {
    (void)RemoveSQLiteSet(*data);
    (void)RestoreArchivedFiles(members, *archive);
  };

  auto store = store::OpenSQLite(ctx, *data);
  if (!store) {
    put_back();
    return std::unexpected(store.error());
  }
  std::string who(base::TrimSpace(actor));
  if (who.empty()) who = "corvanectl";
  const store::AuditInput audit{who, "config.factory_reset",
                                "factory reset initialized default router config"};
  // The store is closed before put_back, so that no connection is open on the files being removed.
  if (auto init = (*store)->InitializeConfig(ctx, config::Default(), audit); !init) {
    (void)(*store)->Close();
    put_back();
    return std::unexpected(init.error());
  }
  // Read back from the new database, so the state and version in the answer are those actually
  // stored.
  auto record = (*store)->LoadConfigRecord(ctx);
  (void)(*store)->Close();
  if (!record) return std::unexpected(record.error());
  if (!*record) {
    return std::unexpected(base::Error("factory reset did not initialize router config"));
  }
  FactoryResetResult result;
  result.data_path = *data;
  result.archive_path = *archive;
  result.state = (*record)->state;
  result.version = (*record)->config.version;
  result.created_at = now;
  return result;
}

}  // namespace corvane::maintenance
