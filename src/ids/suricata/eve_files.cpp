// Listing, opening and walking the EVE log files.
#include "ids/suricata/eve_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/format.h"
#include "base/glob.h"
#include "base/text.h"
#include "ids/suricata/detail/eve_listing.h"

namespace corvane::suricata {
namespace {

// Without one of these characters the pattern is taken as a literal name and goes straight to
// lstat.
bool HasGlobMeta(std::string_view pattern) {
  return pattern.find_first_of("*?[") != std::string_view::npos;
}

// Keeps the nanoseconds, so files written within the same second still sort by time.
base::Time ModTime(const struct stat& st) {
  return base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Needs the result of lstat to see a link; a stat that follows links would describe the target.
base::Status CheckRegular(const struct stat& st, std::string_view path) {
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(base::Errorf("suricata eve log %q must not be a symlink", path));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(base::Errorf("suricata eve log %q is not a regular file", path));
  }
  return {};
}

}  // namespace

namespace detail {

std::expected<std::vector<EVELogFile>, base::Error> ExamineEVELogs(
    const std::vector<std::string>& names) {
  std::vector<EVELogFile> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    auto st = base::Lstat(name);
    if (!st) {
      // A file may be removed between the glob and this call, so its absence is no error. Any
      // other failure ends the whole listing.
      if (base::Is(st.error(), base::kNotExist)) continue;
      return std::unexpected(st.error());
    }
    // One link or directory among the matches fails the listing as a whole instead of being left
    // out.
    if (auto ok = CheckRegular(*st, name); !ok) return std::unexpected(ok.error());
    out.push_back(EVELogFile{.path = name, .mod_time = ModTime(*st), .size = st->st_size});
  }
  return out;
}

std::expected<std::vector<EVELogFile>, base::Error> GlobEVELogs(const std::string& pattern) {
  auto names = base::Glob(pattern);
  if (!names) return std::unexpected(base::Errorf("list Suricata eve logs: %w", names.error()));
  return ExamineEVELogs(*names);
}

}  // namespace detail

std::expected<std::vector<EVELogFile>, base::Error> EVELogFiles(const std::string& pattern) {
  if (HasGlobMeta(pattern)) return detail::GlobEVELogs(pattern);
  return detail::ExamineEVELogs({pattern});
}

std::expected<std::vector<EVELogFile>, base::Error> RecentEVELogFiles(
    std::string_view pattern, int max_files, const EVELogDefaults& defaults) {
  std::string chosen(base::TrimSpace(pattern));
  if (chosen.empty()) chosen = defaults.pattern;
  auto files = EVELogFiles(chosen);
  if (!files) return std::unexpected(files.error());
  // Also true when the caller spells out the default pattern. A missing fallback file gives an
  // empty list, not an error.
  if (files->empty() && chosen == defaults.pattern) {
    files = EVELogFiles(defaults.fallback);
    if (!files) return std::unexpected(files.error());
  }
  // The path decides ties so that the order is fixed. For hourly names the greater path is also
  // the later hour: eve-2024050111.json comes before eve-2024050110.json.
  std::ranges::stable_sort(*files, [](const EVELogFile& a, const EVELogFile& b) {
    if (!a.mod_time.Equal(b.mod_time)) return a.mod_time.After(b.mod_time);
    return a.path > b.path;
  });
  // Cutting after the sort drops the oldest files; cutting earlier would drop by name order.
  if (max_files > 0 && static_cast<size_t>(max_files) < files->size()) {
    files->resize(static_cast<size_t>(max_files));
  }
  return files;
}

std::expected<std::optional<base::File>, base::Error> OpenRecentEVELog(const std::string& path,
                                                                       int64_t max_bytes) {
  auto examined = base::Lstat(path);
  if (!examined) {
    if (base::Is(examined.error(), base::kNotExist)) return std::nullopt;
    return std::unexpected(examined.error());
  }
  if (auto ok = CheckRegular(*examined, path); !ok) return std::unexpected(ok.error());
  // No link is followed and no FIFO can block the open: a name swapped since the check
  // fails below instead.
  auto file = base::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) {
    if (base::Is(file.error(), base::kNotExist)) return std::nullopt;
    // O_NOFOLLOW fails with ELOOP when the name is a link. Lstat has just seen a regular file
    // there, so the name was replaced in between.
    if (base::CodeOf(file.error()) == ELOOP) {
      return std::unexpected(base::Errorf("suricata eve log %q changed while opening", path));
    }
    return std::unexpected(file.error());
  }
  // Describes the opened file itself, whatever its name points to by now.
  auto opened = file->Stat();
  if (!opened) return std::unexpected(opened.error());
  if (!S_ISREG(opened->st_mode)) {
    return std::unexpected(base::Errorf("suricata eve log %q is not a regular file", path));
  }
  // The size is left out of the comparison on purpose of identity alone: a log that the engine is
  // still appending to remains the same file.
  if (opened->st_dev != examined->st_dev || opened->st_ino != examined->st_ino) {
    return std::unexpected(base::Errorf("suricata eve log %q changed while opening", path));
  }
  // Counts back from the size at open time, not the listed one. A file listed at 6 bytes and grown
  // to 12 is read from byte 6 on.
  if (auto positioned = file->SeekTail(opened->st_size, max_bytes); !positioned) {
    return std::unexpected(positioned.error());
  }
  return std::optional<base::File>(std::move(*file));
}

base::Status ForEachRecentEVELog(const base::Context& ctx, std::string_view pattern, int max_files,
                                 int64_t budget,
                                 const std::function<base::Status(base::ByteReader&)>& visit,
                                 const EVELogDefaults& defaults) {
  auto files = RecentEVELogFiles(pattern, max_files, defaults);
  if (!files) return std::unexpected(files.error());
  int64_t remaining = budget;
  for (const EVELogFile& candidate : *files) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    // The test of `budget` is needed because without a limit `remaining` starts at 0 or less and
    // would end the walk at once.
    if (budget > 0 && remaining <= 0) break;
    if (candidate.size <= 0) continue;
    // With a budget of 20 and files of 10 and 15 bytes, newest first, the first is read whole and
    // the second gets its last 10. The value is above 0 here, given the two checks before it.
    const int64_t to_read = budget > 0 ? std::min(candidate.size, remaining) : candidate.size;
    auto file = OpenRecentEVELog(candidate.path, to_read);
    if (!file) return std::unexpected(file.error());
    if (!file->has_value()) continue;
    base::Status visited = visit(**file);
    // Closed before either result is looked at, so a failed visit does not leave the file open.
    // The visit's error takes precedence over that of the close.
    base::Status closed = (*file)->Close();
    if (!visited) return visited;
    if (!closed) return closed;
    // Charges the planned bytes even if the visitor stopped early. A vanished file costs nothing,
    // as it was passed over above.
    if (budget > 0) remaining -= to_read;
  }
  return {};
}

}  // namespace corvane::suricata
