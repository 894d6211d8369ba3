// The files of the engine's EVE log: finding the newest ones, opening each safely and
// reading only its tail within a byte budget, and the retention that keeps the log
// directory bounded. Keeps no state; every call reads the file system afresh. Parsing the
// lines is left to the alert and monitoring readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/time.h"

namespace corvane::suricata {

// The hourly files the rendered configuration names (eve-%Y%m%d%H.json).
inline constexpr std::string_view kDefaultEVEPattern = "/var/log/vantel-router/suricata/eve-*.json";
// Read only when the default pattern matches nothing.
inline constexpr std::string_view kFallbackEVEFile = "/run/vantel-router/suricata/eve.json";
inline constexpr std::string_view kEVELogDir = "/var/log/vantel-router/suricata";
inline constexpr int kMaxEVEFiles = 96;
inline constexpr std::chrono::hours kDefaultEVEMaxAge{72};
inline constexpr int64_t kDefaultEVEMaxBytes = int64_t{256} << 20;

// One candidate file as seen when the files were listed.
struct EVELogFile {
  std::string path;
  base::Time mod_time;
  int64_t size = 0;

  bool operator==(const EVELogFile&) const = default;
};

// The default pattern and its fallback file; tests point them at a directory of their own.
struct EVELogDefaults {
  std::string pattern = std::string(kDefaultEVEPattern);
  std::string fallback = std::string(kFallbackEVEFile);
};

// The regular files that `pattern` names, in the pattern's order (a glob only when it holds
// '*', '?' or '['; its matches in byte order). A missing file is left out. Errors: "list
// Suricata eve logs: %w" for a malformed pattern, "suricata eve log %q must not be a
// symlink", "suricata eve log %q is not a regular file", and an lstat error unchanged.
[[nodiscard]] std::expected<std::vector<EVELogFile>, base::Error> EVELogFiles(
    const std::string& pattern);

// The candidates newest first (equal times: the greater path first), at most `max_files`
// when that is above 0. A blank pattern means the default one, and only the default
// pattern falls back to the single fallback file when it matches nothing. Errors are
// EVELogFiles'.
[[nodiscard]] std::expected<std::vector<EVELogFile>, base::Error> RecentEVELogFiles(
    std::string_view pattern, int max_files, const EVELogDefaults& defaults = {});

// The tail of one log file to read: the file opened without following links, checked to be
// the regular file that was examined, and positioned by File::SeekTail. A file that is gone
// gives nothing (retention may remove it at any time). Errors: "suricata eve log %q must
// not be a symlink", "suricata eve log %q is not a regular file", "suricata eve log %q
// changed while opening", and the file system's own.
[[nodiscard]] std::expected<std::optional<base::File>, base::Error> OpenRecentEVELog(
    const std::string& path, int64_t max_bytes);

// Hands `visit` the tail of each of the newest `max_files` files, newest first, until
// `budget` bytes (counted in listed sizes; 0 or less: no limit) are used up. Empty files
// are not opened, vanished ones are passed over, and the context is checked before each
// file. The first error of the listing, an open, a visit or a close ends the walk.
[[nodiscard]] base::Status ForEachRecentEVELog(
    const base::Context& ctx, std::string_view pattern, int max_files, int64_t budget,
    const std::function<base::Status(base::ByteReader&)>& visit,
    const EVELogDefaults& defaults = {});

// The hourly files ("eve-*.json") and then "eve.json" of `dir`; none when the directory is
// missing. Errors: "suricata eve log directory is required", "suricata eve log directory
// %q must not be a symlink", "suricata eve log directory %q is not a directory", an lstat
// error unchanged, and EVELogFiles'.
[[nodiscard]] std::expected<std::vector<EVELogFile>, base::Error> EVELogFilesInDir(
    std::string_view dir);

struct EVEPruneCounts {
  int64_t kept_files = 0;
  int64_t removed_files = 0;
  int64_t kept_bytes = 0;
  int64_t removed_bytes = 0;

  bool operator==(const EVEPruneCounts&) const = default;
};

// The counts of a prune and the error that ended it, if any: then the counts so far, with
// kept files 0 after a cancellation or a failed removal of the size pass.
struct EVEPruneResult {
  EVEPruneCounts counts;
  std::optional<base::Error> error;
};

// Removes the log files of `dir` older than `max_age` before `now` (a file exactly at the
// cutoff stays), then the oldest (equal times: the smaller path first) while more than
// `max_bytes` remain, never the newest file. A zero `now` means the current time, a
// `max_age` or `max_bytes` of 0 or less 72 h and 256 MiB. A file already gone counts as
// removed. Errors: EVELogFilesInDir's, "remove old Suricata eve log %q: %w", "remove
// oversized Suricata eve log %q: %w", and the context's, noticed before each file of the
// age pass.
[[nodiscard]] EVEPruneResult PruneEVELogsDir(const base::Context& ctx, std::string_view dir,
                                             base::Time now, std::chrono::nanoseconds max_age,
                                             int64_t max_bytes);

}  // namespace corvane::suricata
