// DataStorage: what the daemon knows of the storage of its data directory, as
// memory::Budget is what it knows of its memory: the room of the directory's file system,
// and a reserve (reserve.h) that keeps room back for the operations that must go through
// when the file system is full (deleting snapshots, the rollbacks, the confirmation, the
// reconcile's commit, logins and sessions). How much each change needs and which
// operations may use the reserve are the callers' (router/service/storage).
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

#include "base/error.h"
#include "host/storage/reserve.h"
#include "host/storage/room.h"

namespace corvane::storage {

struct StorageFigures {
  // What a change may still take: the file system's free room less what the reserve has
  // yet to take back to hold its target.
  uint64_t free = 0;
  uint64_t total = 0;
  uint64_t reserve_held = 0;
  uint64_t reserve_target = 0;
};

// Thread-safe.
class DataStorage {
 public:
  // The data directory `dir` and its reserve at `reserve_path`, whose target is what the
  // file holds now until SetReserveTarget.
  DataStorage(std::string dir, std::string reserve_path);
  DataStorage(const DataStorage&) = delete;
  DataStorage& operator=(const DataStorage&) = delete;

  [[nodiscard]] const std::string& Dir() const { return dir_; }

  // The room now. Errors: ReadRoom's.
  [[nodiscard]] std::expected<StorageFigures, base::Error> Figures() const;

  // What the reserve should hold, at most a quarter of the file system, so that a small
  // one is not given to the reserve whole; taken at once where the room allows
  // (KeepReserve), given back at once when it shrinks.
  void SetReserveTarget(uint64_t bytes);
  // Takes the reserve up to its target when the file system has the room for the rest.
  // True when it holds its target.
  bool KeepReserve();
  // Gives back up to `bytes` of what the reserve holds, to an operation that must go
  // through and found the file system full; what it gave (0 when it held nothing).
  uint64_t GiveBack(uint64_t bytes);

 private:
  bool KeepReserveLocked();

  const std::string dir_;
  mutable std::mutex mu_;
  Reserve reserve_;  // guarded by mu_
  uint64_t target_;  // guarded by mu_
};

}  // namespace corvane::storage
