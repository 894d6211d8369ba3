// Giving a database's free pages back to the file system at open, once they are most of
// the file: what a history moved into pieces leaves behind.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/storage/reserve.h"
#include "router/store/detail/db.h"
#include "router/store/detail/steps.h"

namespace corvane::store::detail {
namespace {

// Free pages are given back when they hold at least this much and half the file; fewer
// are filled by SQLite before the file grows again.
constexpr int64_t kCompactFreeBytes = int64_t{16} << 20;
// Room kept free beyond the copy a VACUUM makes.
constexpr uint64_t kCompactMargin = uint64_t{16} << 20;

// The room of the file system that holds `dir`, and its device.
struct FsRoom {
  uint64_t free = 0;
  dev_t device = 0;
};
std::optional<FsRoom> RoomOf(const std::string& dir) {
  struct statvfs fs {};
  struct stat st {};
  if (::statvfs(dir.c_str(), &fs) != 0 || ::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return FsRoom{.free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize, .device = st.st_dev};
}

}  // namespace

std::string SQLiteTempDir(const std::function<const char*(const char*)>& env) {
  // SQLite's own order (unix VFS): its variables, then the usual places, then here.
  const char* const fixed[] = {"/var/tmp", "/usr/tmp", "/tmp", "."};
  std::vector<std::string> candidates;
  for (const char* name : {"SQLITE_TMPDIR", "TMPDIR"}) {
    if (const char* value = env(name); value != nullptr) candidates.emplace_back(value);
  }
  candidates.insert(candidates.end(), std::begin(fixed), std::end(fixed));
  for (const std::string& dir : candidates) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        ::access(dir.c_str(), W_OK | X_OK) == 0) {
      return dir;
    }
  }
  return "";
}

bool CompactFits(uint64_t live, uint64_t data_free, std::optional<uint64_t> temp_free) {
  // The copy goes to the temporary database, then through the log into the file: on one
  // file system twice the live pages at once; on two, once on each.
  if (!temp_free) return data_free >= 2 * live + kCompactMargin;
  return data_free >= live + kCompactMargin && *temp_free >= live + kCompactMargin;
}

void CompactIfMostlyFree(Lease& lease, const std::string& path) {
  if (IsMemoryPath(path)) return;
  const auto pages = lease.PragmaInt("PRAGMA page_count");
  const auto free = lease.PragmaInt("PRAGMA freelist_count");
  const auto page_size = lease.PragmaInt("PRAGMA page_size");
  if (!pages || !free || !page_size) return;
  if (*free * *page_size < kCompactFreeBytes || *free * 2 < *pages) return;
  // Without that room now it waits for a later open; a full storage must not keep the
  // router from starting.
  const uint64_t live = static_cast<uint64_t>((*pages - *free) * *page_size);
  const std::optional<FsRoom> data = RoomOf(storage::DataDirOf(path));
  const std::string temp_dir = SQLiteTempDir([](const char* name) { return std::getenv(name); });
  const std::optional<FsRoom> temp = temp_dir.empty() ? std::nullopt : RoomOf(temp_dir);
  if (!data || !temp) return;
  if (!CompactFits(live, data->free,
                   temp->device == data->device ? std::nullopt : std::optional(temp->free))) {
    return;
  }
  // Best effort: a VACUUM that fails changes nothing, and the pages stay for SQLite to fill.
  if (!lease.Exec("VACUUM")) return;
  // With that much room to spare the log goes too; the storage reserve takes its length
  // again.
  (void)lease.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace corvane::store::detail
