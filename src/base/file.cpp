/*
 * Wraps POSIX file calls so that a failure comes back as an Error naming the call and path, with
 * errno as its code. A File owns one descriptor, and -1 marks a File that owns none after a move
 * or Close. SeekTail sets the position, and possibly the exhausted mark, that later Reads start
 * from.
 */
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/format.h"

namespace corvane::base {

// Compare with Is, not by text: the message PathError shows is the one from strerror.
const Error kNotExist("file does not exist");

Error PathError(std::string_view op, std::string_view path, int err) {
  const char* reason = std::strerror(err);
  // The code sits on a cause, not on the outer error; CodeOf finds it by walking down.
  std::vector<Error> causes{Error::WithCode(reason, err)};
  if (err == ENOENT) causes.push_back(kNotExist);
  return Error::Wrapping(Sprintf("%s %s: %s", op, path, reason), std::move(causes));
}

std::expected<struct stat, Error> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(PathError("lstat", path, errno));
  return st;
}

std::expected<File, Error> File::Open(const std::string& path, int flags) {
  // O_CLOEXEC keeps the descriptor out of programs started with exec. No mode is passed, so flags
  // must not ask for file creation.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  return File(fd, path);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      exhausted_(other.exhausted_) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    // An error from closing the old descriptor is dropped here; call Close first if it matters.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    exhausted_ = other.exhausted_;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<struct stat, Error> File::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(PathError("fstat", path_, errno));
  return st;
}

std::expected<size_t, Error> File::Read(char* data, size_t size) {
  if (exhausted_ || size == 0) return 0;
  while (true) {
    const ssize_t n = ::read(fd_, data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(PathError("read", path_, errno));
  }
}

Status File::SeekTail(int64_t size, int64_t max_bytes) {
  if (max_bytes <= 0 || max_bytes >= size) return {};
  // With size 100 and max_bytes 30 the search starts at 70; a line feed at index 4 of the chunk
  // puts the final position at 75.
  off_t at = static_cast<off_t>(size - max_bytes);
  if (::lseek(fd_, at, SEEK_SET) < 0) return std::unexpected(PathError("seek", path_, errno));
  std::array<char, 4096> chunk{};
  while (true) {
    auto n = Read(chunk.data(), chunk.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      // Stays set, so later Reads return 0 even if the file grows.
      exhausted_ = true;
      return {};
    }
    if (const void* lf = std::memchr(chunk.data(), '\n', *n)) {
      at += static_cast<const char*>(lf) - chunk.data() + 1;
      // Read has already moved the offset past the whole chunk, so it must be set back to the line
      // start.
      if (::lseek(fd_, at, SEEK_SET) < 0) return std::unexpected(PathError("seek", path_, errno));
      return {};
    }
    at += static_cast<off_t>(*n);
  }
}

Status File::Close() {
  if (fd_ < 0) return {};
  // Cleared before closing, so that neither a second Close nor the destructor closes the same
  // number again, even after a failure.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return std::unexpected(PathError("close", path_, errno));
  return {};
}

}  // namespace corvane::base
