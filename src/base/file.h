// Files read through an owned descriptor, and the errors of file-system calls in the form
// "<call> <path>: <reason>". Opening, checking and positioning are here; what a file must
// be (a regular file, not a link) is left to the caller.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/lines.h"

namespace corvane::base {

// Wrapped by PathError when the path does not exist ("file does not exist").
extern const Error kNotExist;

// "<op> <path>: <strerror(err)>", with `err` as its code (CodeOf) and wrapping kNotExist
// for ENOENT.
[[nodiscard]] Error PathError(std::string_view op, std::string_view path, int err);

// lstat(2) of `path`; errors from PathError("lstat", ...).
[[nodiscard]] std::expected<struct stat, Error> Lstat(const std::string& path);

// An open file, closed when the value goes. Movable, not copyable; not thread-safe.
class File final : public ByteReader {
 public:
  // open(2) with `flags` and O_CLOEXEC; errors from PathError("open", ...).
  [[nodiscard]] static std::expected<File, Error> Open(const std::string& path, int flags);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::string& path() const { return path_; }

  // fstat(2); errors from PathError("fstat", ...).
  [[nodiscard]] std::expected<struct stat, Error> Stat() const;
  // Reads on from the current offset, retrying interrupted calls; 0 at the end.
  [[nodiscard]] std::expected<size_t, Error> Read(char* data, size_t size) override;

  // Positions the file for reading the tail of a file of `size` bytes: with `max_bytes`
  // of 0 or less, or not below `size`, at the start; otherwise at the first line that
  // begins after offset size - max_bytes, the partial line there skipped up to its line
  // feed (so the first line of a tail is always dropped). When no line feed follows,
  // reading yields nothing.
  [[nodiscard]] Status SeekTail(int64_t size, int64_t max_bytes);

  // Closes the descriptor; its error, once. Later calls do nothing.
  [[nodiscard]] Status Close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
  bool exhausted_ = false;  // SeekTail found no line start: nothing more to read
};

}  // namespace corvane::base
