// The storage reserve's sizes and rules: room kept inside the database's own files for the
// writes that must go through on a full file system (a snapshot's deletion, the rollbacks,
// the confirmation, the reconcile's commit, logins, logouts and sessions). Two parts, so
// that no block ever goes back to the file system, where another program would take it:
// the log, kept at the length of the longest of those writes and never cut back below it
// while room is short, and pages of the database file that rows of a table of the store's
// own hold, which only those writes delete, inside their own transaction, for SQLite to
// reuse there. What keeps them is the store's (router/store); these are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::storage {

// "<db_path>-reserve": the file beside the database in which builds before this one kept
// the reserve. Nothing is kept there any more; the daemon and the control tool remove it.
[[nodiscard]] std::string LegacyReservePath(std::string_view db_path);
// The directory of the database at `db_path`: "." for a bare file name.
[[nodiscard]] std::string DataDirOf(std::string_view db_path);

// What the reserve should hold, in bytes.
struct ReserveTargets {
  uint64_t log = 0;    // of the log, allocated
  uint64_t pages = 0;  // of the database file's pages, held by the reserve's rows
  bool operator==(const ReserveTargets&) const = default;
};

// What it holds and should hold, in bytes.
struct ReserveFigures {
  uint64_t log_held = 0;
  uint64_t pages_held = 0;
  ReserveTargets target;
  [[nodiscard]] uint64_t Held() const { return log_held + pages_held; }
  [[nodiscard]] uint64_t Target() const { return target.log + target.pages; }
  // What it has yet to take back to hold its targets: room a change may not count as free.
  [[nodiscard]] uint64_t Owed() const {
    return (target.log > log_held ? target.log - log_held : 0) +
           (target.pages > pages_held ? target.pages - pages_held : 0);
  }
};

// The targets for what the largest of the writes that must go through (a rollback of the
// stored document) takes: `log` bytes of the log and `pages` bytes of new pages beyond those
// it frees. Each rounded up to a MiB, the pages at least one; together at most a quarter of
// the file system of `total` bytes, the pages at most half of that.
[[nodiscard]] ReserveTargets SizeReserve(uint64_t log, uint64_t pages, uint64_t total);

// Whether `free` bytes (the file system's free room less what the reserve owes) are room to
// spare: twice the log's target and 64 MiB. Only then is the log cut back to its target
// after a long write; while room is short it keeps its length, and every commit is
// checkpointed at once so that the next write finds the whole log free.
[[nodiscard]] bool AmpleRoom(uint64_t free, uint64_t log_target);

// The reserve's pages that a write given `grant` bytes of it releases in its transaction
// when the database file has `free_pages` free pages and the reserve holds `held_pages`: what
// the grant needs beyond the free pages, no more than the reserve holds.
[[nodiscard]] uint64_t PagesToRelease(uint64_t grant, uint64_t page_size, uint64_t free_pages,
                                      uint64_t held_pages);

// Rows the reserve takes back in its next transaction, each holding a page (and an eighth of
// one for its part in the table's leaves), towards `target_pages` from `held_pages`: at most
// kTakeBatch, so that one transaction's log stays short, and no more than the database
// file's `free_pages` and `room_pages` more that the file may grow by hold, one page left
// for the table's own growth.
inline constexpr uint64_t kTakeBatch = 16;
[[nodiscard]] uint64_t PagesToTake(uint64_t target_pages, uint64_t held_pages, uint64_t free_pages,
                                   uint64_t room_pages);

// The page count a write may take the database to while room is short, from the pages the
// file holds (`file_pages`), the pages the database has now (`page_count`, never less) and
// `free` bytes of room, half of which is left for the log: a page beyond what the file can
// hold would sit in the log, which no checkpoint could empty while the file system is full.
[[nodiscard]] uint64_t MaxPageCount(uint64_t file_pages, uint64_t page_count, uint64_t free,
                                    uint64_t page_size);

// The bytes the log takes now towards `target` from `held`, with `free` bytes of room: what
// the room allows of what is missing, in whole 64 KiB, so that room that comes free a little
// at a time is taken as it comes.
[[nodiscard]] uint64_t LogToTake(uint64_t target, uint64_t held, uint64_t free);

}  // namespace corvane::storage
