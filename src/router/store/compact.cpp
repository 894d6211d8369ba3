// Giving a database's free pages back to the file system at open, once they are most of
// the file: what a history moved into pieces leaves behind.
#include <sys/statvfs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "router/store/detail/db.h"
#include "router/store/detail/steps.h"

namespace corvane::store::detail {
namespace {

// Free pages are given back when they hold at least this much and half the file; fewer
// are filled by SQLite before the file grows again.
constexpr int64_t kCompactFreeBytes = int64_t{16} << 20;
// Room kept free beyond the copy a VACUUM makes.
constexpr uint64_t kCompactMargin = uint64_t{16} << 20;

std::optional<int64_t> PragmaInt(Lease& lease, std::string_view pragma) {
  auto stmt = lease.Prepare(pragma);
  if (!stmt) return std::nullopt;
  auto row = stmt->Step();
  if (!row || !*row) return std::nullopt;
  return stmt->Int(0);
}

}  // namespace

void CompactIfMostlyFree(Lease& lease, const std::string& path) {
  if (IsMemoryPath(path)) return;
  const std::optional<int64_t> pages = PragmaInt(lease, "PRAGMA page_count");
  const std::optional<int64_t> free = PragmaInt(lease, "PRAGMA freelist_count");
  const std::optional<int64_t> page_size = PragmaInt(lease, "PRAGMA page_size");
  if (!pages || !free || !page_size) return;
  if (*free * *page_size < kCompactFreeBytes || *free * 2 < *pages) return;
  // VACUUM writes the live pages twice before the file shrinks: into a temporary database,
  // then into the write-ahead log. Without that room now it waits for a later open; a full
  // storage must not keep the router from starting.
  const uint64_t live = static_cast<uint64_t>((*pages - *free) * *page_size);
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return;
  const uint64_t avail = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (avail < 2 * live + kCompactMargin) return;
  // Best effort: a VACUUM that fails changes nothing, and the pages stay for SQLite to fill.
  if (!lease.Exec("VACUUM")) return;
  (void)lease.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace corvane::store::detail
