// DataStorage: what the daemon knows of the storage of its data directory, as
// memory::Budget is what it knows of its memory: the room of the directory's file system,
// and the reserve (reserve.h) that its keeper, the store, holds inside the database's own
// files for the operations that must go through when the file system is full. How much
// each change needs and which operations may use the reserve are the callers'
// (router/service/storage).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "host/storage/reserve.h"
#include "host/storage/room.h"

namespace corvane::storage {

struct StorageFigures {
  // What a change may still take: the file system's free room less what the reserve has
  // yet to take back to hold its targets.
  uint64_t free = 0;
  uint64_t total = 0;
  uint64_t reserve_held = 0;
  uint64_t reserve_target = 0;
};

// What holds the reserve: the store over the database in the data directory. Thread-safe.
class ReserveKeeper {
 public:
  virtual ~ReserveKeeper() = default;
  // The reserve as it stands, without waiting for the store.
  [[nodiscard]] virtual ReserveFigures Reserve() const = 0;
  // Sets what the reserve should hold and takes of it what the room allows now: its log's
  // length from the file system, its pages from the database file's free pages, and from
  // the file system with room to spare. Best effort; what it could not take, it takes
  // again as room comes free.
  virtual void KeepReserve(const base::Context& ctx, const ReserveTargets& targets) = 0;
  // Lets each write transaction of the calling thread release up to `bytes` of the
  // reserve's pages for its own use (0 ends it); what it did not use is taken back when it
  // commits.
  virtual void GrantReserve(uint64_t bytes) = 0;
};

// Thread-safe.
class DataStorage {
 public:
  // The data directory `dir` and the keeper of its reserve (borrowed; null: none).
  DataStorage(std::string dir, ReserveKeeper* keeper) : dir_(std::move(dir)), keeper_(keeper) {}
  DataStorage(const DataStorage&) = delete;
  DataStorage& operator=(const DataStorage&) = delete;

  [[nodiscard]] const std::string& Dir() const { return dir_; }

  // The room now. Errors: ReadRoom's.
  [[nodiscard]] std::expected<StorageFigures, base::Error> Figures() const;
  // The reserve as it stands (all zero without a keeper).
  [[nodiscard]] ReserveFigures Reserve() const;

  // ReserveKeeper::KeepReserve.
  void KeepReserve(const base::Context& ctx, const ReserveTargets& targets);

  // While it lives, the calling thread's writes may release up to `bytes` of the reserve
  // (ReserveKeeper::GrantReserve).
  class ReserveUse {
   public:
    ReserveUse(ReserveUse&& other) noexcept : keeper_(other.keeper_) { other.keeper_ = nullptr; }
    ReserveUse(const ReserveUse&) = delete;
    ReserveUse& operator=(const ReserveUse&) = delete;
    ReserveUse& operator=(ReserveUse&&) = delete;
    ~ReserveUse() {
      if (keeper_ != nullptr) keeper_->GrantReserve(0);
    }

   private:
    friend class DataStorage;
    explicit ReserveUse(ReserveKeeper* keeper) : keeper_(keeper) {}
    ReserveKeeper* keeper_;
  };
  [[nodiscard]] ReserveUse UseReserve(uint64_t bytes);

 private:
  const std::string dir_;
  ReserveKeeper* const keeper_;
};

}  // namespace corvane::storage
