#include "router/store/detail/reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/format.h"
#include "host/storage/room.h"

namespace corvane::store::detail {
namespace {

// The rows the reserve holds, its newest first: those go first.
constexpr std::string_view kReleaseRows =
    "DELETE FROM router_storage_reserve WHERE id IN "
    "(SELECT id FROM router_storage_reserve ORDER BY id DESC LIMIT ?)";
constexpr std::string_view kTakeRow =
    "INSERT INTO router_storage_reserve (page) VALUES (zeroblob(?))";

uint64_t VarintBytes(uint64_t v) {
  uint64_t n = 1;
  while (v >= 128 && n < 9) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The allocated bytes of the file at `path`: its blocks, no more than its length.
uint64_t AllocatedBytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return std::min(static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_blocks) * 512);
}

uint64_t FileBytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

uint64_t ReservePadBytes(uint64_t page_size) {
  // SQLite's least local payload of a table leaf cell, and an overflow page's room.
  const uint64_t min_local = (page_size - 12) * 32 / 255 - 23;
  const uint64_t payload = min_local + (page_size - 4);
  // The record: its header (its length, then the blob's serial type) and the blob.
  for (uint64_t header = 2; header < 10; ++header) {
    const uint64_t blob = payload - header;
    if (1 + VarintBytes(blob * 2 + 12) == header) return blob;
  }
  return payload - 4;
}

StorageReserve::StorageReserve(std::string db_path, std::string dir)
    : db_path_(std::move(db_path)), wal_path_(db_path_ + "-wal"), dir_(std::move(dir)) {}

storage::ReserveFigures StorageReserve::Figures() const {
  const storage::ReserveTargets targets = Targets();
  // The log beyond its target is room of any write's, which the log gives back with room
  // to spare.
  return {.log_held = std::min(LogHeld(), targets.log),
          .pages_held = pages_held_.load(),
          .target = targets};
}

storage::ReserveTargets StorageReserve::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

void StorageReserve::SetTargets(const storage::ReserveTargets& targets) {
  std::lock_guard lock(mu_);
  armed_ = true;
  targets_ = targets;
}

void StorageReserve::Grant(uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (bytes == 0) {
    grants_.erase(std::this_thread::get_id());
  } else {
    grants_[std::this_thread::get_id()] = bytes;
  }
}

uint64_t StorageReserve::GrantOfThisThread() const {
  std::lock_guard lock(mu_);
  auto it = grants_.find(std::this_thread::get_id());
  return it == grants_.end() ? 0 : it->second;
}

uint64_t StorageReserve::LogHeld() const { return AllocatedBytes(wal_path_); }

std::optional<StorageReserve::Room> StorageReserve::ReadRoom() const {
  auto room = storage::ReadRoom(dir_);
  if (!room) return std::nullopt;
  const storage::ReserveFigures figures = Figures();
  auto less = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
  const uint64_t log_owed = less(figures.target.log, figures.log_held);
  Room out{.free = less(room->free, figures.Owed()),
           .for_pages = less(room->free, log_owed),
           .total = room->total};
  out.ample = storage::AmpleRoom(out.free, figures.target.log);
  return out;
}

bool StorageReserve::AmpleRoom() const {
  auto room = ReadRoom();
  return !room || room->ample;
}

bool StorageReserve::Armed() const {
  std::lock_guard lock(mu_);
  return armed_;
}

bool StorageReserve::KnowsPageSize(Lease& lease) {
  if (page_size_ != 0) return true;
  auto size = lease.PragmaInt("PRAGMA page_size");
  auto max = lease.PragmaInt("PRAGMA max_page_count");
  if (!size || *size <= 0 || !max) return false;
  page_size_ = static_cast<uint64_t>(*size);
  default_max_pages_ = *max;
  max_pages_set_ = *max;
  return true;
}

bool StorageReserve::Known(Lease& lease) {
  if (!Armed() || !KnowsPageSize(lease)) return false;
  if (rows_ < 0) {
    auto rows = lease.PragmaInt("SELECT COUNT(*) FROM router_storage_reserve");
    if (!rows) return false;
    rows_ = *rows;
    pages_held_ = static_cast<uint64_t>(rows_) * page_size_;
  }
  return true;
}

void StorageReserve::Limit(Lease& lease, const Room& room, uint64_t free) {
  // Cut back to its target only with room to spare (at the commit that starts it again);
  // never by a store that keeps no reserve (the control tool's).
  const int64_t journal_limit = room.ample && Armed() ? static_cast<int64_t>(Targets().log) : -1;
  if (journal_limit != journal_limit_set_ &&
      lease.ExecUncached(base::Sprintf("PRAGMA journal_size_limit = %d", journal_limit))) {
    journal_limit_set_ = journal_limit;
  }
  int64_t max_pages = default_max_pages_;
  if (!room.ample) {
    auto count = lease.PragmaInt("PRAGMA page_count");
    if (!count) return;
    max_pages = static_cast<int64_t>(
        std::min<uint64_t>(storage::MaxPageCount(FileBytes(db_path_) / page_size_,
                                                 static_cast<uint64_t>(*count), free, page_size_),
                           static_cast<uint64_t>(default_max_pages_)));
  }
  if (max_pages != max_pages_set_ &&
      lease.ExecUncached(base::Sprintf("PRAGMA max_page_count = %d", max_pages))) {
    max_pages_set_ = max_pages;
  }
}

void StorageReserve::BeforeBegin(Lease& lease) {
  // Short of room, what the log still holds (of commits made with room to spare, or of a
  // checkpoint that met a reader) is copied now, so that this write starts the log again
  // from its beginning, in room it holds already. Never waits.
  if (!AmpleRoom()) (void)lease.Exec("PRAGMA wal_checkpoint(PASSIVE)");
}

void StorageReserve::AfterBegin(Lease& lease) {
  if (!KnowsPageSize(lease)) return;
  auto room = ReadRoom();
  if (!room) return;
  Limit(lease, *room, room->free);
  const uint64_t grant = GrantOfThisThread();
  if (grant == 0 || !Known(lease)) return;
  auto free_pages = lease.PragmaInt("PRAGMA freelist_count");
  if (!free_pages) return;
  const uint64_t release = storage::PagesToRelease(
      grant, page_size_, static_cast<uint64_t>(std::max<int64_t>(*free_pages, 0)),
      static_cast<uint64_t>(rows_));
  if (release == 0) return;
  // Counted again once the transaction ended, however it ended.
  if (lease.Exec(kReleaseRows, {static_cast<int64_t>(release)})) rows_ = -1;
}

void StorageReserve::AfterCommit(Lease& lease) {
  if (Known(lease)) TakeRows(lease);
}

void StorageReserve::TakeRows(Lease& lease) {
  const uint64_t target = Targets().pages / page_size_;
  const int64_t pad = static_cast<int64_t>(ReservePadBytes(page_size_));
  // Each batch its own short transaction, checkpointed while room is short, so that the
  // log never needs more than a batch of its length.
  while (static_cast<uint64_t>(rows_) < target) {
    lease.CheckpointIfDue();
    auto room = ReadRoom();
    auto free_pages = lease.PragmaInt("PRAGMA freelist_count");
    if (!room || !free_pages) return;
    // The file may grow into the room its log does not owe, half of it as any write.
    const uint64_t take = storage::PagesToTake(
        target, static_cast<uint64_t>(rows_),
        static_cast<uint64_t>(std::max<int64_t>(*free_pages, 0)), room->for_pages / 2 / page_size_);
    if (take == 0) return;
    if (!lease.Exec("BEGIN IMMEDIATE")) return;
    Limit(lease, *room, room->for_pages);
    bool taken = false;
    if (auto insert = lease.Prepare(kTakeRow)) {
      taken = true;
      for (uint64_t i = 0; taken && i < take; ++i) taken = insert->RunWith({pad}).has_value();
    }
    if (!taken || !lease.Exec("COMMIT")) {
      if (!lease.Autocommit()) (void)lease.Exec("ROLLBACK");
      return;
    }
    rows_ += static_cast<int64_t>(take);
    pages_held_ = static_cast<uint64_t>(rows_) * page_size_;
  }
}

void StorageReserve::GrowLog(uint64_t free) {
  const uint64_t held = LogHeld();  // the whole file: what is missing is taken from its end
  const uint64_t take = storage::LogToTake(Targets().log, held, free);
  if (take == 0) return;
  // The log file is SQLite's: only grown, with zeros past its frames, which it reads as the
  // end of the log. Never made here: SQLite makes it at its first write.
  const int fd = ::open(wal_path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)::posix_fallocate(fd, 0, static_cast<off_t>(held + take));
  ::close(fd);
}

void StorageReserve::Keep(Lease& lease) {
  if (!Known(lease)) return;
  if (auto room = storage::ReadRoom(dir_)) GrowLog(room->free);
  const uint64_t target = Targets().pages / page_size_;
  if (static_cast<uint64_t>(rows_) > target) {
    // Their pages stay free in the file, for any write.
    if (lease.Exec(kReleaseRows, {static_cast<int64_t>(static_cast<uint64_t>(rows_) - target)})) {
      rows_ = static_cast<int64_t>(target);
      pages_held_ = target * page_size_;
    }
    return;
  }
  TakeRows(lease);
}

}  // namespace corvane::store::detail
