/*
 * Reads a directory's free and total bytes from the file system and words the errors for too
 * little room. Both kinds of error wrap kNoRoom, so a shortage foreseen and a write that failed
 * can be recognised alike.
 */
#include "host/storage/room.h"

#include <errno.h>
#include <sys/statvfs.h>

#include <cstring>

#include "base/format.h"
#include "base/text.h"

namespace corvane::storage {

const base::Error kNoRoom("not enough storage");

std::expected<Room, base::Error> ReadRoom(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) {
    // Saved at once, as later calls may overwrite errno.
    const int err = errno;
    const char* text = strerrordesc_np(err);
    return std::unexpected(
        base::Errorf("read storage of %s: %s", dir,
                     text != nullptr ? base::AsciiLower(text) : base::Sprintf("errno %d", err)));
  }
  // Block counts are in units of f_frsize; f_bsize stands in when that is zero.
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  // f_bavail leaves out blocks reserved for privileged users, so free can be less than the file
  // system's unused space.
  return Room{.free = static_cast<uint64_t>(st.f_bavail) * unit,
              .total = static_cast<uint64_t>(st.f_blocks) * unit};
}

base::Error ShortageError(const Shortage& shortage) {
  return base::Error::Wrapping(
      base::Sprintf("%s for this change: it needs %d MiB, and %d MiB of the data directory's %d "
                    "MiB are free",
                    kNoRoom.Text(), NeedMiB(shortage.need), FreeMiB(shortage.free),
                    FreeMiB(shortage.total)),
      {kNoRoom});
}

base::Error FullError(const Room& room, const base::Error& cause) {
  return base::Error::Wrapping(
      base::Sprintf("%s: %d MiB of the data directory's %d MiB are free", kNoRoom.Text(),
                    FreeMiB(room.free), FreeMiB(room.total)),
      {kNoRoom, cause});
}

base::Error FullError(const base::Error& cause) {
  return base::Error::Wrapping(kNoRoom.Text(), {kNoRoom, cause});
}

}  // namespace corvane::storage
