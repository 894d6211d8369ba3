/*
 * Sets a SQLite database and its side files aside in a new directory next to it, moves them back,
 * deletes them, and finds a process that has them open. Archiving inspects the members, picks a
 * free directory name, creates it and renames the files in; the returned path is what a later
 * restore needs. The detail versions take the file operations as an argument, so the rename step
 * can be replaced, and the public functions pass the default ones.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "router/maintenance/detail/file_ops.h"
#include "router/maintenance/detail/os_error.h"
#include "router/maintenance/detail/path_parts.h"
#include "router/maintenance/restore.h"

namespace corvane::maintenance {

namespace {

using detail::BaseName;
using detail::DirOf;

// The members that exist; a link or anything but a regular file refuses the whole set.
Result<std::vector<std::string>> ExistingMembers(const std::vector<std::string>& members) {
  std::vector<std::string> existing;
  for (const std::string& member : members) {
    struct stat st {};
    if (::lstat(member.c_str(), &st) != 0) {
      // A missing member is normal, since SQLite creates and removes its side files as it works.
      if (errno == ENOENT) continue;
      const base::Error cause = detail::OsError("lstat", member, errno);
      return std::unexpected(base::Errorf("inspect sqlite file %q: %w", member, cause));
    }
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(base::Errorf("sqlite file %q must not be a symlink", member));
    }
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(base::Errorf("sqlite file %q is not a regular file", member));
    }
    existing.push_back(member);
  }
  return existing;
}

// Follows links, unlike the lstat calls elsewhere here: entries under /proc/<pid>/fd are links,
// and the file behind them is what has to be compared.
std::optional<struct stat> StatFollowing(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Whether process `pid` has a descriptor open on one of `files`.
bool Holds(const std::string& pid, const std::vector<struct stat>& files) {
  const std::string fd_dir = "/proc/" + pid + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return false;  // gone, or not ours to see
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    auto st = StatFollowing(fd_dir + "/" + entry->d_name);
    if (!st) continue;
    for (const struct stat& f : files) {
      // Device and inode together identify a file, so a holder is found even if it opened the file
      // under another name.
      if (st->st_dev == f.st_dev && st->st_ino == f.st_ino) found = true;
    }
    if (found) break;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

// The database comes first, then the write-ahead log, its shared-memory index and the rollback
// journal. Archiving moves them in this order.
std::array<std::string, 4> SqliteFileSet(std::string_view data_path) {
  const std::string p(data_path);
  return {p, p + "-wal", p + "-shm", p + "-journal"};
}

// Only picks a name; the caller creates the directory. For /d/s.db and label old it tries
// /d/s.db.old.<stamp>, then the same with -01 to -09 and -10 to -99, a hundred names in all.
Result<std::string> NextArchiveDir(std::string_view data_path, std::string_view label,
                                   base::Time t) {
  const std::string base_name =
      DirOf(data_path) + "/" + BaseName(data_path) + "." + std::string(label) + "." + UTCStamp(t);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = base_name;
    if (attempt > 0) candidate += (attempt < 10 ? "-0" : "-") + std::to_string(attempt);
    struct stat st {};
    // Anything under that name makes it taken, even a dangling link, which stat would report as
    // missing.
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    if (errno != ENOENT) {
      const base::Error cause = detail::OsError("lstat", candidate, errno);
      return std::unexpected(base::Errorf("inspect archive directory: %w", cause));
    }
    return candidate;
  }
  return std::unexpected(base::Error("could not allocate unique sqlite archive directory"));
}

Result<std::string> detail::ArchiveFiles(const std::vector<std::string>& members,
                                         std::string_view data_path, std::string_view label,
                                         base::Time t, const FileOps& ops) {
  auto existing = ExistingMembers(members);
  if (!existing) return std::unexpected(existing.error());
  // An empty string means there was nothing to move and no directory was made. RestoreArchived
  // takes it as nothing to do.
  if (existing->empty()) return std::string();
  auto dir = NextArchiveDir(data_path, label, t);
  if (!dir) return std::unexpected(dir.error());
  // Mode 0700 keeps other users out of the archived data. If the name was taken since it was
  // picked, mkdir fails and nothing has been moved yet.
  if (::mkdir(dir->c_str(), 0700) != 0) {
    const base::Error cause = OsError("mkdir", *dir, errno);
    return std::unexpected(base::Errorf("create archive directory: %w", cause));
  }
  std::vector<std::string> moved;
  for (const std::string& member : *existing) {
    const std::string target = *dir + "/" + BaseName(member);
    if (ops.rename(member.c_str(), target.c_str()) != 0) {
      // Captured before the moves back, which may overwrite errno. If the third rename fails, the
      // first two files return to their places and the caller sees the original cause.
      const base::Error cause = OsError("rename", member, errno);
      for (const std::string& back : moved) {
        (void)ops.rename((*dir + "/" + BaseName(back)).c_str(), back.c_str());
      }
      return std::unexpected(base::Errorf("archive sqlite file %q: %w", member, cause));
    }
    moved.push_back(member);
  }
  return *dir;
}

// Undoes ArchiveFiles for the same member list. A member that is not in the archive did not exist
// then, so it is skipped and stays absent afterwards.
base::Status detail::RestoreArchived(const std::vector<std::string>& members,
                                     std::string_view archive_dir, const FileOps& ops) {
  // Must come before the unlinks: without an archive, the current files are left alone.
  if (base::TrimSpace(archive_dir).empty()) return {};
  // All current members go first, not just those about to be replaced. A newer -wal or -journal
  // left beside the restored database would not belong to it, and SQLite could try to apply it.
  for (const std::string& member : members) ::unlink(member.c_str());
  for (const std::string& member : members) {
    const std::string archived = std::string(archive_dir) + "/" + BaseName(member);
    struct stat st {};
    if (::lstat(archived.c_str(), &st) != 0 && errno == ENOENT) continue;
    if (ops.rename(archived.c_str(), member.c_str()) != 0) {
      const base::Error cause = OsError("rename", archived, errno);
      return std::unexpected(base::Errorf("restore archived sqlite file %q: %w", archived, cause));
    }
  }
  return {};
}

Result<std::string> ArchiveExistingFiles(const std::vector<std::string>& members,
                                         std::string_view data_path, std::string_view label,
                                         base::Time t) {
  return detail::ArchiveFiles(members, data_path, label, t, detail::FileOps{});
}

Result<std::string> ArchiveExistingSQLiteSet(std::string_view data_path, std::string_view label,
                                             base::Time t) {
  // Held in a named variable because both iterators must come from the same array.
  const auto set = SqliteFileSet(data_path);
  return ArchiveExistingFiles({set.begin(), set.end()}, data_path, label, t);
}

base::Status RestoreArchivedFiles(const std::vector<std::string>& members,
                                  std::string_view archive_dir) {
  return detail::RestoreArchived(members, archive_dir, detail::FileOps{});
}

base::Status RemoveSQLiteSet(std::string_view data_path) {
  base::Status first;
  for (const std::string& member : SqliteFileSet(data_path)) {
    // Tries every member even after a failure and keeps only the first error; a file that is
    // already gone counts as removed.
    if (::unlink(member.c_str()) != 0 && errno != ENOENT && first) {
      first = std::unexpected(detail::OsError("remove", member, errno));
    }
  }
  return first;
}

// Returns the pid of the first holder met, or 0 when none was seen; no process has an entry
// numbered 0 in /proc. Paths that are missing or not regular files are ignored, and with none left
// the scan is skipped.
Result<int> ProcessHoldingOpen(const std::vector<std::string>& paths) {
  std::vector<struct stat> files;
  for (const std::string& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(st);
  }
  if (files.empty()) return 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return std::unexpected(
        base::Errorf("scan processes: %w", detail::OsError("open", "/proc", errno)));
  }
  const std::string self = std::to_string(::getpid());
  int holder = 0;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    // The caller's own process is left out, so its own open descriptors do not count. An empty
    // name would pass the digit test below, which starts out true.
    if (name.empty() || name == self) continue;
    bool digits = true;
    for (char c : name) digits = digits && base::IsAsciiDigit(c);
    if (!digits) continue;
    if (Holds(std::string(name), files)) {
      holder = std::atoi(entry->d_name);
      break;
    }
  }
  ::closedir(proc);
  return holder;
}

}  // namespace corvane::maintenance
