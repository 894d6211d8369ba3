// storage/: what the router's changes take of the data directory's file system
// (host/storage): the room a change's commit needs, counted before the change starts and
// made by pruning the oldest automatic snapshots; and the reserve, kept inside the
// database's own files, that the operations which must go through on a full file system
// (deleting snapshots, the rollbacks, the confirmation, the reconcile's commit, logins,
// logouts and sessions) are given, as much as they write.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/error.h"
#include "host/storage/data_storage.h"
#include "host/storage/room.h"

namespace corvane::service {

// What a change writes to the store.
enum class StoredChange : uint8_t {
  kDocument,      // the document, with a snapshot of the one it replaces (an apply, a change)
  kRuntimeState,  // the document alone (a refresh's statuses and values)
  kSnapshot,      // a snapshot of the stored document
  kRecords,       // rows beside the document (a background task's records): a few pages
};

// What an operation that must go through is given of the reserve when it finds the file
// system full: a small one (a deletion, a login, a session record) writes a few pages.
inline constexpr uint64_t kSmallReserveUse = uint64_t{256} << 10;

// Runs `op` (returning a std::expected); when it failed for want of room (storage::kNoRoom)
// and the reserve holds pages, runs it once more with the calling thread's writes granted
// up to `bytes` of them (a count, or a call that counts, asked only then), and once more
// with all of them when that was not enough; returns the last. The pages a write releases
// are reused inside its own transaction, and what it did not use goes back to the reserve
// when it commits. Without a storage, `op` once.
template <typename Bytes, typename Op>
auto ThroughReserve(storage::DataStorage* storage, const Bytes& bytes, const Op& op)
    -> decltype(op()) {
  auto result = op();
  if (result || storage == nullptr || !base::Is(result.error(), storage::kNoRoom)) return result;
  const uint64_t held = storage->Reserve().pages_held;
  if (held == 0) return result;
  uint64_t wanted = 0;
  if constexpr (std::is_invocable_v<const Bytes&>) {
    wanted = bytes();
  } else {
    wanted = bytes;
  }
  {
    auto use = storage->UseReserve(wanted);
    result = op();
  }
  if (result || !base::Is(result.error(), storage::kNoRoom) || wanted >= held) return result;
  auto use = storage->UseReserve(held);
  return op();
}

}  // namespace corvane::service
