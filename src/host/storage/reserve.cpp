/*
 * Works out the reserve's sizes and steps by plain arithmetic on the numbers passed in, keeping no
 * state. SizeReserve sets the targets, and the other functions turn targets, holdings and free
 * room into how much to take, release or allow next.
 */
#include "host/storage/reserve.h"

#include <algorithm>

namespace corvane::storage {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kLogUnit = uint64_t{64} << 10;

uint64_t RoundUp(uint64_t bytes, uint64_t step) { return (bytes + step - 1) / step * step; }

}  // namespace

std::string LegacyReservePath(std::string_view db_path) {
  return std::string(db_path) + "-reserve";
}

std::string DataDirOf(std::string_view db_path) {
  const size_t slash = db_path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = db_path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  // For "/x.db" nothing is left before the slash, which means the root.
  return dir.empty() ? "/" : std::string(dir);
}

ReserveTargets SizeReserve(uint64_t log, uint64_t pages, uint64_t total) {
  const uint64_t cap = total / 4;
  ReserveTargets out;
  // Pages are settled first and the log gets the rest: of 16 MiB in total the cap is 4, pages take
  // at most 2, and the log has at least 2.
  out.pages = std::min(RoundUp(std::max(pages, kMiB), kMiB), cap / 2);
  out.log = std::min(RoundUp(log, kMiB), cap - out.pages);
  return out;
}

bool AmpleRoom(uint64_t free, uint64_t log_target) { return free >= 2 * log_target + 64 * kMiB; }

uint64_t PagesToRelease(uint64_t grant, uint64_t page_size, uint64_t free_pages,
                        uint64_t held_pages) {
  if (page_size == 0) return 0;
  // Rounds up without a sum that could overflow: 4097 bytes in pages of 4096 need 2.
  const uint64_t need = grant / page_size + (grant % page_size != 0 ? 1 : 0);
  if (need <= free_pages) return 0;
  return std::min(need - free_pages, held_pages);
}

uint64_t PagesToTake(uint64_t target_pages, uint64_t held_pages, uint64_t free_pages,
                     uint64_t room_pages) {
  if (held_pages >= target_pages) return 0;
  // Eight rows share a leaf page of the table beside their own eight.
  const uint64_t pages = free_pages + room_pages;
  // With 19 pages, 18 * 8 / 9 gives 16 rows: 16 pages of their own, 2 leaves and 1 spare.
  const uint64_t fit = pages > 1 ? (pages - 1) * 8 / 9 : 0;
  return std::min({target_pages - held_pages, kTakeBatch, fit});
}

uint64_t MaxPageCount(uint64_t file_pages, uint64_t page_count, uint64_t free, uint64_t page_size) {
  const uint64_t room = page_size == 0 ? 0 : free / 2 / page_size;
  return std::max(page_count, file_pages + room);
}

uint64_t LogToTake(uint64_t target, uint64_t held, uint64_t free) {
  if (held >= target) return 0;
  const uint64_t missing = target - held;
  if (free >= missing) return missing;
  return free / kLogUnit * kLogUnit;
}

}  // namespace corvane::storage
