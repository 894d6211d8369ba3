/*
 * Reads a whole file into memory after showing that the descriptor it reads from is the regular
 * file its name stood for. The name is examined with lstat, opened, examined again through the
 * descriptor, and the two results are compared before the first byte is read. The order matters,
 * since each check covers what could change after the one before it. ReadOptionalFile builds on
 * this reader and turns one failure, a missing file, into an ordinary result.
 */
#include "ids/suricata/detail/managed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/format.h"

namespace corvane::suricata::detail {
namespace {

// Keeps the errno value beside the text, so that ReadOptionalFile can still recognise ENOENT once
// the error has been wrapped.
base::Error SystemError(std::string_view op, std::string_view path, int err) {
  return base::Error::WithCode(base::Sprintf("%s %s: %s", op, path, std::strerror(err)), err);
}

// Sole owner of one descriptor, which closes it on every return path of the reader. Copying is
// deleted because two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    // A failed open leaves -1 here, which must not be closed.
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Runs on the lstat result and again on the fstat result. Only the first can report a link, as
// fstat describes the file already opened. A size equal to `limit` passes, and a limit of 0 or
// less turns the size check off.
base::Status CheckKind(const struct stat& st, const std::string& path, std::string_view label,
                       int64_t limit) {
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(base::Errorf("%s %q must not be a symlink", label, path));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(base::Errorf("%s %q is not a regular file", label, path));
  }
  if (limit > 0 && st.st_size > limit) {
    return std::unexpected(base::Errorf("%s %q exceeds %d bytes", label, path, limit));
  }
  return {};
}

}  // namespace

std::expected<std::string, base::Error> ReadManagedRegularFile(const std::string& path,
                                                               std::string_view label,
                                                               int64_t limit) {
  struct stat examined {};
  if (::lstat(path.c_str(), &examined) != 0) {
    return std::unexpected(
        base::Errorf("inspect %s: %w", label, SystemError("lstat", path, errno)));
  }
  if (auto ok = CheckKind(examined, path, label, limit); !ok) return std::unexpected(ok.error());
  // O_NOFOLLOW refuses a link put in place since lstat, O_NONBLOCK keeps a FIFO put there from
  // hanging the open, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(base::Errorf("read %s: %w", label, SystemError("open", path, errno)));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return std::unexpected(
        base::Errorf("inspect opened %s: %w", label, SystemError("fstat", path, errno)));
  }
  if (auto ok = CheckKind(opened, path, label, limit); !ok) return std::unexpected(ok.error());
  // Device and inode together identify a file, so a different regular file under the same name is
  // caught here.
  if (opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino) {
    return std::unexpected(base::Errorf("%s %q changed while opening", label, path));
  }
  // One byte past the limit is enough to tell a file that grew after the examination.
  const size_t cap = limit > 0 ? static_cast<size_t>(limit) + 1 : SIZE_MAX;
  std::string bytes;
  // Only a saving of reallocations; the loop reads to the end of the file whatever size was
  // reported.
  bytes.reserve(std::min(static_cast<size_t>(opened.st_size), cap));
  std::array<char, 65536> buf{};
  while (bytes.size() < cap) {
    // With a limit of 10 the cap is 11: a 10-byte file ends at a read of 0, while a grown one
    // fills the 11th byte and is refused below.
    const size_t want = std::min(buf.size(), cap - bytes.size());
    const ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(base::Errorf("read %s: %w", label, SystemError("read", path, errno)));
    }
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<size_t>(n));
  }
  if (limit > 0 && bytes.size() > static_cast<size_t>(limit)) {
    return std::unexpected(base::Errorf("%s %q exceeds %d bytes", label, path, limit));
  }
  return bytes;
}

std::expected<supervise::RegularFile, base::Error> ReadOptionalFile(const std::string& path,
                                                                    std::string_view label) {
  auto bytes = ReadManagedRegularFile(path, label, 0);
  if (!bytes) {
    // ENOENT can come from lstat or, if the file vanishes in between, from open; both mean absent.
    if (base::CodeOf(bytes.error()) == ENOENT) return supervise::RegularFile{};
    return std::unexpected(bytes.error());
  }
  return supervise::RegularFile{.bytes = std::move(*bytes), .exists = true};
}

}  // namespace corvane::suricata::detail
