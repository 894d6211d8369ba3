// The file rules of supervised daemons: private directories that are refused, never
// repaired; private files created with mode 0600 from the start and moved into place by a
// rename; regular files and pid files read without following symbolic links.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/shared_text.h"

namespace corvane::supervise {

// The texts of a private directory's failures (%w the cause, %q the path, %s the mode as
// three octal digits), and the permission bits that are refused.
struct DirTexts {
  std::string create;       // "create unbound runtime directory: %w"
  std::string inspect;      // "inspect unbound runtime directory: %w"
  std::string symlink;      // "unbound runtime directory %q must not be a symlink"
  std::string not_dir;      // "unbound runtime path %q is not a directory"
  std::string not_private;  // "unbound runtime directory %q must be private; mode %s grants ..."
  // Any group or other bit by default; 0022 refuses only a directory others may write.
  unsigned refused_mode_bits = 0077;
};

// The texts in which one label names the directory throughout: "create <label>: %w",
// "<label> %q is not a directory", ...
[[nodiscard]] DirTexts LabelledDirTexts(std::string_view label);

// mkdir -p with `mode` (less the umask) for every directory it makes; existing ones stay
// as they are. Error: "mkdir <dir>: <reason>".
[[nodiscard]] base::Status MkdirAll(const std::string& path, unsigned mode = 0700);

// Creates `path` with its parents (`create_mode`) and checks it without following links:
// a symbolic link, a non-directory, or permission bits in `refused` are refused (the
// not_private text). The mode of an existing directory is never changed.
[[nodiscard]] base::Status EnsureDir(const std::string& path, unsigned create_mode,
                                     unsigned refused, const DirTexts& texts);

// EnsureDir with mode 0700, refusing `texts.refused_mode_bits` (by default any permission
// bit of group or other).
[[nodiscard]] base::Status EnsurePrivateDir(const std::string& path, const DirTexts& texts);

// A new file in `dir` named `pattern` with its last '*' replaced by a random string,
// created exclusively with mode 0600 and holding `bytes`; its path. On failure nothing is
// left behind.
[[nodiscard]] std::expected<std::string, base::Error> WritePrivateTempFile(const std::string& dir,
                                                                           std::string_view pattern,
                                                                           std::string_view bytes);
// The same for a text that may be made from parts: written part by part, never made whole.
[[nodiscard]] std::expected<std::string, base::Error> WritePrivateTempText(
    const std::string& dir, std::string_view pattern, const base::SharedText& text);

// EnsureDir with mode 0710 for a run directory whose daemon reads its file again after it
// dropped root: `group` may search it, the texts' refused bits (but the group's search bit)
// are refused. Its group becomes `group`, and one that an earlier version made 0700 gets the
// group's search bit.
[[nodiscard]] base::Status EnsureGroupSearchDir(const std::string& path, unsigned group,
                                                const DirTexts& texts);

// Gives the file at `path` to `group` with mode 0640 (a file that group may read).
[[nodiscard]] base::Status ShareWithGroup(const std::string& path, unsigned group);

// Replaces `path` with `bytes` (mode 0600) through "<base name>.*.tmp" beside it.
[[nodiscard]] base::Status WritePrivateFile(const std::string& path, std::string_view bytes);
// The same with mode 0640 and the file's group `group`.
[[nodiscard]] base::Status WriteGroupFile(const std::string& path, std::string_view bytes,
                                          unsigned group);
// The same with mode 0644, for a file that other users' programs read.
[[nodiscard]] base::Status WritePublicFile(const std::string& path, std::string_view bytes);

// Removes `path`; a missing file is no error.
[[nodiscard]] base::Status RemoveFile(const std::string& path);

// Renames `from` onto `to`.
[[nodiscard]] base::Status RenameFile(const std::string& from, const std::string& to);

// Removes a temporary file when it goes out of scope, whatever the outcome (after a
// successful rename the removal finds nothing).
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() { (void)RemoveFile(path_); }

 private:
  std::string path_;
};

struct RegularFile {
  std::string bytes;
  bool exists = false;
};

// The whole file at `path`, or exists = false when it is missing. Errors: "inspect %s: %w",
// "%s %q must not be a symlink", "%s %q is not a regular file", "read %s: %w" (`label`).
[[nodiscard]] std::expected<RegularFile, base::Error> ReadRegularFile(const std::string& path,
                                                                      std::string_view label);

// Whether the regular file at `path` (not a symbolic link) holds exactly `text`, read
// beside the text a piece at a time up to the first difference: a text of many megabytes
// is never made whole for it, nor its parts made past a difference. A file that cannot be
// read holds nothing.
[[nodiscard]] bool FileHolds(const std::string& path, const base::SharedText& text);
[[nodiscard]] bool FileHolds(const std::string& path, std::string_view text);
[[nodiscard]] inline bool FileHolds(const std::string& path, const std::string& text) {
  return FileHolds(path, std::string_view(text));
}

// The pid in `path`: a regular file (not a link) of at most 64 bytes holding, trimmed of
// white space, a decimal integer above 0, and still the file examined once opened.
// Anything else (missing, unreadable, too large, not a number, 0 or negative, replaced
// while opening) gives nothing, never an error.
[[nodiscard]] std::optional<int64_t> ReadPIDFile(const std::string& path);

}  // namespace corvane::supervise
