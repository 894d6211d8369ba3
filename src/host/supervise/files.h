// The file rules of supervised daemons: private directories that are refused, never
// repaired; private files created with mode 0600 from the start and moved into place by a
// rename; regular files and pid files read without following symbolic links.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::supervise {

// The texts of a private directory's failures (%w the cause, %q the path, %s the mode as
// three octal digits).
struct DirTexts {
  std::string create;       // "create unbound runtime directory: %w"
  std::string inspect;      // "inspect unbound runtime directory: %w"
  std::string symlink;      // "unbound runtime directory %q must not be a symlink"
  std::string not_dir;      // "unbound runtime path %q is not a directory"
  std::string not_private;  // "unbound runtime directory %q must be private; mode %s grants ..."
};

// The texts in which one label names the directory throughout: "create <label>: %w",
// "<label> %q is not a directory", ...
[[nodiscard]] DirTexts LabelledDirTexts(std::string_view label);

// mkdir -p with mode 0700 for every directory it makes; existing ones stay as they are.
// Error: "mkdir <dir>: <reason>".
[[nodiscard]] base::Status MkdirAll(const std::string& path);

// Creates `path` with its parents (mode 0700) and checks it without following links: a
// symbolic link, a non-directory, or permission bits granting group or other anything are
// refused. The mode of an existing directory is never changed.
[[nodiscard]] base::Status EnsurePrivateDir(const std::string& path, const DirTexts& texts);

// A new file in `dir` named `pattern` with its last '*' replaced by a random string,
// created exclusively with mode 0600 and holding `bytes`; its path. On failure nothing is
// left behind.
[[nodiscard]] std::expected<std::string, base::Error> WritePrivateTempFile(const std::string& dir,
                                                                           std::string_view pattern,
                                                                           std::string_view bytes);

// Replaces `path` with `bytes` (mode 0600) through "<base name>.*.tmp" beside it.
[[nodiscard]] base::Status WritePrivateFile(const std::string& path, std::string_view bytes);

// Removes `path`; a missing file is no error.
[[nodiscard]] base::Status RemoveFile(const std::string& path);

// Renames `from` onto `to`.
[[nodiscard]] base::Status RenameFile(const std::string& from, const std::string& to);

struct RegularFile {
  std::string bytes;
  bool exists = false;
};

// The whole file at `path`, or exists = false when it is missing. Errors: "inspect %s: %w",
// "%s %q must not be a symlink", "%s %q is not a regular file", "read %s: %w" (`label`).
[[nodiscard]] std::expected<RegularFile, base::Error> ReadRegularFile(const std::string& path,
                                                                      std::string_view label);

// The pid in `path`: a regular file (not a link) of at most 64 bytes holding, trimmed of
// white space, a decimal integer above 0. Anything else (missing, unreadable, too large,
// not a number, 0 or negative) gives nothing, never an error.
[[nodiscard]] std::optional<int64_t> ReadPIDFile(const std::string& path);

}  // namespace corvane::supervise
