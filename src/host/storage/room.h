// The room of the file system that holds the daemon's data directory (statvfs), the figures
// people read of it, and the error every write gives that found none. What needs the room
// and what is kept back of it (reserve.h, data_storage.h) is left to the callers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::storage {

// A write found the file system full (SQLITE_FULL, ENOSPC), or a change was refused before
// it started for want of room. The API answers it 507. The errors below wrap it with their
// figures: "not enough storage: 0 MiB of the data directory's 192 MiB are free".
extern const base::Error kNoRoom;  // "not enough storage"

struct Room {
  uint64_t free = 0;   // what an unprivileged writer may still take (f_bavail)
  uint64_t total = 0;  // the file system's size
};

// The room of the file system that holds `dir`. Errors: "read storage of <dir>: <reason>".
[[nodiscard]] std::expected<Room, base::Error> ReadRoom(const std::string& dir);

// Bytes in whole MiB for the figures people read: a need rounds up and what is free rounds
// down, so that the figures never say that it fits.
[[nodiscard]] constexpr int64_t NeedMiB(uint64_t bytes) {
  return static_cast<int64_t>((bytes + (uint64_t{1} << 20) - 1) >> 20);
}
[[nodiscard]] constexpr int64_t FreeMiB(uint64_t bytes) {
  return static_cast<int64_t>(bytes >> 20);
}

// A change that does not fit, in figures: what its commit needs and what is free for it.
struct Shortage {
  uint64_t need = 0;
  uint64_t free = 0;
  uint64_t total = 0;
};

// kNoRoom wrapped: "not enough storage for this change: it needs 23 MiB, and 4 MiB of the
// data directory's 192 MiB are free".
[[nodiscard]] base::Error ShortageError(const Shortage& shortage);

// kNoRoom wrapped for a write that met a full file system, with the room found then: "not
// enough storage: 0 MiB of the data directory's 192 MiB are free"; `cause` (the writer's
// own error) is wrapped too and left out of the text.
[[nodiscard]] base::Error FullError(const Room& room, const base::Error& cause);
// The same when the room could not be read: "not enough storage".
[[nodiscard]] base::Error FullError(const base::Error& cause);

// Whether `err` (an errno) means the file system or the user's quota is full.
[[nodiscard]] constexpr bool IsFullErrno(int err) {
  return err == 28 /* ENOSPC */ || err == 122 /* EDQUOT */;
}

}  // namespace corvane::storage
