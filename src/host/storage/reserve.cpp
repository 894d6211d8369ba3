#include "host/storage/reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "host/storage/room.h"

namespace corvane::storage {

std::string ReservePath(std::string_view db_path) { return std::string(db_path) + "-reserve"; }

std::string DataDirOf(std::string_view db_path) {
  const size_t slash = db_path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = db_path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

Reserve::Reserve(std::string path) : path_(std::move(path)) {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // What is allocated, not the length: a file cut short by a crash holds its blocks only.
    held_ = std::min<uint64_t>(static_cast<uint64_t>(st.st_size),
                               static_cast<uint64_t>(st.st_blocks) * 512);
  }
}

base::Status Reserve::Resize(uint64_t bytes) {
  if (bytes == held_) return {};
  if (bytes == 0) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(base::PathError("unlink", path_, errno));
    }
    held_ = 0;
    return {};
  }
  auto file = base::File::Open(path_, O_RDWR | O_CREAT | O_NOFOLLOW);
  if (!file) return std::unexpected(file.error());
  // A file left by another owner keeps no more than its owner's rights.
  (void)::fchmod(file->fd(), 0600);
  if (bytes < held_) {
    if (::ftruncate(file->fd(), static_cast<off_t>(bytes)) != 0) {
      return std::unexpected(base::PathError("ftruncate", path_, errno));
    }
    held_ = bytes;
    return {};
  }
  // posix_fallocate returns its error rather than setting errno.
  const int err = ::posix_fallocate(file->fd(), 0, static_cast<off_t>(bytes));
  if (err != 0) {
    // Blocks allocated before the failure beyond what the reserve held go back.
    (void)::ftruncate(file->fd(), static_cast<off_t>(held_));
    const base::Error cause = base::PathError("fallocate", path_, err);
    if (IsFullErrno(err)) return std::unexpected(FullError(cause));
    return std::unexpected(cause);
  }
  held_ = bytes;
  return {};
}

}  // namespace corvane::storage
