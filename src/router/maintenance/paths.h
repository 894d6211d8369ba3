// The maintenance package: backup, backup inspection, restore and factory reset of the
// daemon's SQLite database file set, and the private-path rules they share with the
// support bundle. Files written here are private (directories 0700, files 0600), made
// under a temporary name and installed by rename; no symbolic link is followed.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace corvane::maintenance {

template <typename T>
using Result = std::expected<T, base::Error>;

// The absolute, cleaned form of the trimmed path; "%s is required" (the label) when empty.
[[nodiscard]] Result<std::string> CleanPath(std::string_view path, std::string_view label);
// The same path once both are absolute and cleaned; symbolic links are not resolved.
[[nodiscard]] bool SamePath(std::string_view a, std::string_view b);

// An existing regular file that is not a symbolic link; with `require_private`, one
// without group or other permission bits.
[[nodiscard]] base::Status ValidateExistingRegularFile(std::string_view path,
                                                       std::string_view label,
                                                       bool require_private);
// Creates the directory that holds `path` (0700, with its ancestors) when missing and
// refuses one that is a symbolic link, not a directory or open to group or other. An
// existing directory keeps its mode.
[[nodiscard]] base::Status EnsureSensitiveParentDirectory(std::string_view path);
// A file may be written at `path`: a private parent, and nothing there or, with
// `overwrite`, a regular file.
[[nodiscard]] base::Status PrepareSensitiveOutputPath(std::string_view path, bool overwrite,
                                                      std::string_view label);

// A free name in the directory of a path, removed (whatever then stands there) when the
// object goes. The caller creates the file itself.
class TempPath {
 public:
  explicit TempPath(std::string path) : path_(std::move(path)) {}
  TempPath(TempPath&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempPath& operator=(TempPath&&) = delete;
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath();
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};
// A free name beside `path`: `pattern` with its "*" replaced by a random number.
[[nodiscard]] Result<TempPath> TempSibling(std::string_view path, std::string_view pattern);
// Renames `temp` onto `target` (removing the target first with `overwrite`), then sets
// mode 0600 on it.
[[nodiscard]] base::Status ReplaceWithTemp(std::string_view temp, std::string_view target,
                                           bool overwrite);

struct FileDigest {
  std::string checksum;  // "sha256:" and 64 lower-case hex digits
  int64_t size = 0;
};
[[nodiscard]] Result<FileDigest> ChecksumFile(std::string_view path);

// Copies `source` into a new file `target` (exclusive create, mode 0600), flushed to
// stable storage before it is closed.
[[nodiscard]] base::Status CopyFilePrivate(std::string_view source, std::string_view target);

// `t` in UTC as "20260314T091502Z".
[[nodiscard]] std::string UTCStamp(base::Time t);

// The clock's time (the current time without one) in UTC.
[[nodiscard]] base::Time NowUTC(const base::Clock* clock);

}  // namespace corvane::maintenance
