// The query log file: reading its end, and bounding its size by cutting its start.
#include "dhcpdns/dnsmasq/query_log.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/format.h"

namespace corvane::dnsmasq {
namespace {

base::Status CheckLogFile(const struct stat& st, std::string_view path) {
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(base::Errorf("dns query log %q must not be a symlink", path));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(base::Errorf("dns query log %q must be a regular file", path));
  }
  return {};
}

// The longest line the reader accepts, with its line feed.
constexpr int64_t kLineBytes = 4096;
// Every block size the cut may meet divides it (ext4 and XFS blocks, bigalloc clusters).
constexpr int64_t kCutUnit = int64_t{64} << 10;

base::Error TrimError(std::string_view path, const base::Error& cause) {
  return base::Errorf("trim dns query log %q: %w", path, cause);
}

// Holds an flock on the descriptor until it goes.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { (void)::flock(fd_, LOCK_UN); }

 private:
  int fd_;
};

base::Status LockFile(const base::File& file, int operation) {
  while (::flock(file.fd(), operation) != 0) {
    if (errno != EINTR) return std::unexpected(base::PathError("flock", file.path(), errno));
  }
  return {};
}

// The bytes of the oldest kept line before the cut at `cut`, up to its line feed; none when
// the cut falls on a line start. Fails when no line feed follows within a line's length.
std::expected<int64_t, base::Error> PartialLineAt(const base::File& file, int64_t cut,
                                                  int64_t size) {
  std::string bytes(static_cast<size_t>(std::min(kLineBytes + 1, size - cut + 1)), '\0');
  const ssize_t n = ::pread(file.fd(), bytes.data(), bytes.size(), cut - 1);
  if (n < 0) return std::unexpected(base::PathError("read", file.path(), errno));
  const void* lf = std::memchr(bytes.data(), '\n', static_cast<size_t>(n));
  if (lf == nullptr) {
    return std::unexpected(base::Errorf("no line end within %d bytes of the cut", kLineBytes));
  }
  // The line feed at `cut` - 1 ends the line before the cut; any other ends the partial one.
  const int64_t at = static_cast<const char*>(lf) - bytes.data();
  return at == 0 ? 0 : at - 1;
}

// Cuts [0, cut) off the open log and blanks the `partial` bytes that then start it. Fails
// with the file system's errno when it cannot collapse a range, the file left as it was.
base::Status CutLogStart(const base::File& file, int64_t cut, int64_t partial) {
  if (::fallocate(file.fd(), FALLOC_FL_COLLAPSE_RANGE, 0, static_cast<off_t>(cut)) != 0) {
    return std::unexpected(base::PathError("fallocate", file.path(), errno));
  }
  const std::string blanks(static_cast<size_t>(partial), ' ');
  for (size_t done = 0; done < blanks.size();) {
    const ssize_t n =
        ::pwrite(file.fd(), blanks.data() + done, blanks.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::PathError("write", file.path(), errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

// Where the log's bytes begin: past the hole that a trim by punching left at its start (the
// whole size when it is all hole). Moves the file's offset.
std::expected<int64_t, base::Error> DataStart(const base::File& file, int64_t size) {
  const off_t at = ::lseek(file.fd(), 0, SEEK_DATA);
  if (at >= 0) return static_cast<int64_t>(at);
  if (errno == ENXIO) return size;
  return std::unexpected(base::PathError("seek", file.path(), errno));
}

// The last line start at or before `limit`, not before `from`.
std::expected<int64_t, base::Error> LineStartBefore(const base::File& file, int64_t from,
                                                    int64_t limit) {
  const int64_t begin = std::max(from, limit - kLineBytes);
  std::string bytes(static_cast<size_t>(limit - begin), '\0');
  const ssize_t n = ::pread(file.fd(), bytes.data(), bytes.size(), static_cast<off_t>(begin));
  if (n < 0) return std::unexpected(base::PathError("read", file.path(), errno));
  const void* lf = ::memrchr(bytes.data(), '\n', static_cast<size_t>(n));
  if (lf == nullptr) {
    return std::unexpected(base::Errorf("no line end within %d bytes of the cut", kLineBytes));
  }
  return begin + (static_cast<const char*>(lf) - bytes.data()) + 1;
}

// Where ranges cannot be collapsed (tmpfs, btrfs), the oldest lines are punched out instead:
// the file keeps its size, the space of its start is freed and the holes read as zeros. The
// line feed before the first kept line stays, so a reader that starts in the hole drops the
// hole as the partial line it begins with. Kept: at least `keep` bytes of whole lines.
std::expected<QueryLogTrim, base::Error> PunchLogStart(const base::File& file, int64_t start,
                                                       int64_t size, int64_t keep) {
  if (size - start <= keep) return QueryLogTrim{0, size - start};
  auto first = LineStartBefore(file, start, size - keep);
  if (!first) return std::unexpected(first.error());
  if (*first - 1 <= start) return QueryLogTrim{0, size - start};
  if (::fallocate(file.fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                  static_cast<off_t>(*first - 1)) != 0) {
    return std::unexpected(base::PathError("fallocate", file.path(), errno));
  }
  return QueryLogTrim{*first - start, size - *first};
}

std::expected<QueryLogTrim, base::Error> Punched(std::string_view path,
                                                 std::expected<QueryLogTrim, base::Error> done) {
  if (!done) return std::unexpected(TrimError(path, done.error()));
  return done;
}

}  // namespace

std::string FileQueryLogReader::Path() const {
  return path_.empty() ? std::string(kQueryLogPath) : path_;
}

std::expected<std::vector<QueryLogEntry>, base::Error> FileQueryLogReader::ListQueries(
    const base::Context& ctx, int limit) {
  const std::string path = Path();
  auto examined = base::Lstat(path);
  if (!examined) return std::unexpected(examined.error());
  if (auto ok = CheckLogFile(*examined, path); !ok) return std::unexpected(ok.error());
  // No link is followed and no FIFO can block the open, should the name change meanwhile.
  auto file = base::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return std::unexpected(file.error());
  auto opened = file->Stat();
  if (!opened) return std::unexpected(opened.error());
  if (!S_ISREG(opened->st_mode)) {
    return std::unexpected(base::Error("dns query log must be a regular file"));
  }
  // A trim shifts the file's bytes: a read across one would join unrelated lines.
  if (auto locked = LockFile(*file, LOCK_SH); !locked) return std::unexpected(locked.error());
  const FileLock lock(file->fd());
  int64_t tail = max_bytes_ == 0 ? kDefaultQueryLogTail : (max_bytes_ < 0 ? 0 : max_bytes_);
  auto start = DataStart(*file, opened->st_size);
  if (!start) return std::unexpected(start.error());
  if (*start > 0 && (tail == 0 || tail > opened->st_size - *start)) {
    tail = opened->st_size - *start;  // nothing of the punched hole but the line feed it ends with
  }
  if (auto positioned = file->SeekTail(opened->st_size, tail); !positioned) {
    return std::unexpected(positioned.error());
  }
  const base::Time now = clock_ != nullptr ? clock_->Now() : base::Time::Now();
  return ParseQueryLog(ctx, *file, limit, now.UTC());
}

std::expected<QueryLogTrim, base::Error> TrimQueryLog(std::string_view raw_path, int64_t max_bytes,
                                                      int64_t keep_bytes) {
  const std::string path = raw_path.empty() ? std::string(kQueryLogPath) : std::string(raw_path);
  if (max_bytes <= 0) max_bytes = kDefaultQueryLogMaxBytes;
  if (keep_bytes <= 0) keep_bytes = kDefaultQueryLogTail;
  auto examined = base::Lstat(path);
  if (!examined) {
    if (base::Is(examined.error(), base::kNotExist)) return QueryLogTrim{};
    return std::unexpected(examined.error());
  }
  if (auto ok = CheckLogFile(*examined, path); !ok) return std::unexpected(ok.error());
  if (examined->st_size <= max_bytes) return QueryLogTrim{0, examined->st_size};
  // Not O_APPEND: the blanks go to the start of the file.
  auto file = base::File::Open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return std::unexpected(TrimError(path, file.error()));
  auto opened = file->Stat();
  if (!opened) return std::unexpected(TrimError(path, opened.error()));
  if (!S_ISREG(opened->st_mode)) {
    return std::unexpected(base::Errorf("dns query log %q must be a regular file", path));
  }
  const int64_t size = opened->st_size;
  auto start = DataStart(*file, size);
  if (!start) return std::unexpected(TrimError(path, start.error()));
  if (size - *start <= max_bytes) return QueryLogTrim{0, size - *start};
  if (auto locked = LockFile(*file, LOCK_EX); !locked) {
    return std::unexpected(TrimError(path, locked.error()));
  }
  const FileLock lock(file->fd());
  // A log trimmed by punching before goes on that way: its hole is not a line.
  if (*start > 0) return Punched(path, PunchLogStart(*file, *start, size, keep_bytes));
  const int64_t cut = (size - std::min(keep_bytes, size)) / kCutUnit * kCutUnit;
  if (cut <= 0) return QueryLogTrim{0, size};
  auto partial = PartialLineAt(*file, cut, size);
  if (!partial) return std::unexpected(TrimError(path, partial.error()));
  if (auto done = CutLogStart(*file, cut, *partial); !done) {
    if (base::CodeOf(done.error()) == EOPNOTSUPP) {
      return Punched(path, PunchLogStart(*file, 0, size, keep_bytes));
    }
    return std::unexpected(TrimError(path, done.error()));
  }
  return QueryLogTrim{cut, size - cut};
}

}  // namespace corvane::dnsmasq
