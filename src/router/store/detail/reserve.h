// The storage reserve inside the database's own files (host/storage/reserve.h has the sizes
// and rules): the log file kept at its target length, and rows of router_storage_reserve
// that each hold one page of the database file. A write granted the reserve deletes rows
// inside its own transaction, so that SQLite reuses their pages there and no block passes
// through the file system, where another program would take it; when it commits, what it
// did not use, and whatever pages came free, go back into rows at once, the lease still
// held. While room is short every write transaction is kept from growing the database file
// beyond what the file system can hold (max_page_count): such pages would stay in the log
// for good, also in a store that keeps no reserve (the control tool's); the rest waits for
// the first SetTargets, which only the daemon makes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "host/storage/reserve.h"
#include "router/store/detail/db.h"

namespace corvane::store::detail {

// The bytes of a row's blob that make its record take exactly one overflow page beside the
// least a cell keeps in its leaf, for pages of `page_size` bytes.
[[nodiscard]] uint64_t ReservePadBytes(uint64_t page_size);

// Thread-safe; the hooks and Keep run with the lease held.
class StorageReserve final : public WriteHooks {
 public:
  // The reserve of the database at `db_path` in the directory `dir`.
  StorageReserve(std::string db_path, std::string dir);

  [[nodiscard]] storage::ReserveFigures Figures() const;
  void SetTargets(const storage::ReserveTargets& targets);
  // The calling thread's write transactions may release up to `bytes` of the pages (0 ends
  // the grant).
  void Grant(uint64_t bytes);
  // Takes what the room allows now towards the targets, and gives back rows beyond them
  // (their pages stay free in the file).
  void Keep(Lease& lease);

  void BeforeBegin(Lease& lease) override;
  void AfterBegin(Lease& lease) override;
  void AfterCommit(Lease& lease) override;
  [[nodiscard]] bool AmpleRoom() const override;

 private:
  struct Room {
    uint64_t free = 0;       // for any write: beyond what the reserve owes
    uint64_t for_pages = 0;  // for the reserve's pages: beyond what its log owes
    uint64_t total = 0;
    bool ample = false;
  };
  [[nodiscard]] std::optional<Room> ReadRoom() const;
  [[nodiscard]] storage::ReserveTargets Targets() const;
  [[nodiscard]] uint64_t GrantOfThisThread() const;
  // The log's allocated bytes (none without a log file).
  [[nodiscard]] uint64_t LogHeld() const;
  [[nodiscard]] bool Armed() const;
  // Under the lease.
  [[nodiscard]] bool KnowsPageSize(Lease& lease);
  // Armed, with the page size and the rows known.
  [[nodiscard]] bool Known(Lease& lease);
  // Sets the log's cut-back and, short of room, the database's growth to half of `free`.
  void Limit(Lease& lease, const Room& room, uint64_t free);
  void TakeRows(Lease& lease);
  void GrowLog(uint64_t free);

  const std::string db_path_;
  const std::string wal_path_;
  const std::string dir_;

  mutable std::mutex mu_;
  bool armed_ = false;                          // guarded by mu_
  storage::ReserveTargets targets_;             // guarded by mu_
  std::map<std::thread::id, uint64_t> grants_;  // guarded by mu_

  std::atomic<uint64_t> pages_held_{0};
  // Under the lease.
  uint64_t page_size_ = 0;
  int64_t rows_ = -1;  // unknown
  int64_t default_max_pages_ = 0;
  int64_t journal_limit_set_ = -1;  // the schema's
  int64_t max_pages_set_ = 0;
};

}  // namespace corvane::store::detail
