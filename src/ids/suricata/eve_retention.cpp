// Retention of the EVE log directory: an age pass, then a size pass.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "ids/suricata/detail/eve_listing.h"
#include "ids/suricata/eve_files.h"

namespace corvane::suricata {
namespace {

// `text` with every glob character escaped, so that a directory name matches only itself.
std::string EscapeGlob(std::string_view text) {
  // Only the four characters that can open a glob construct are escaped. A `]` needs none, since
  // without an open `[` it is an ordinary character: `/logs[1]` becomes `/logs\[1]`.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Removes `path`; a file already gone counts as removed.
base::Status RemoveLog(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(base::PathError("remove", path, errno));
}

}  // namespace

// The result holds the hourly files first and `eve.json` last, in no order of age, so a caller
// that cares about age has to sort. A directory that does not exist gives an empty list, not an
// error.
std::expected<std::vector<EVELogFile>, base::Error> EVELogFilesInDir(std::string_view raw_dir) {
  std::string dir(base::TrimSpace(raw_dir));
  if (dir.empty()) return std::unexpected(base::Error("suricata eve log directory is required"));
  auto st = base::Lstat(dir);
  if (!st) {
    if (base::Is(st.error(), base::kNotExist)) return std::vector<EVELogFile>{};
    return std::unexpected(st.error());
  }
  if (S_ISLNK(st->st_mode)) {
    return std::unexpected(
        base::Errorf("suricata eve log directory %q must not be a symlink", dir));
  }
  if (!S_ISDIR(st->st_mode)) {
    return std::unexpected(base::Errorf("suricata eve log directory %q is not a directory", dir));
  }
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  // The root already ends in its slash and must not get a second one; `/logs//` has been cut to
  // `/logs` and becomes `/logs/`.
  const std::string prefix = dir == "/" ? dir : dir + "/";
  // Only the directory part is escaped; the star in the file name has to stay a pattern.
  auto hourly = detail::GlobEVELogs(EscapeGlob(prefix) + "eve-*.json");
  if (!hourly) return std::unexpected(hourly.error());
  // `eve.json` has no hyphen, so the pattern above cannot match it and no file is listed twice. It
  // is given as a plain path, hence without escapes.
  auto single = detail::ExamineEVELogs({prefix + "eve.json"});
  if (!single) return std::unexpected(single.error());
  hourly->insert(hourly->end(), single->begin(), single->end());
  return hourly;
}

EVEPruneResult PruneEVELogsDir(const base::Context& ctx, std::string_view dir, base::Time now,
                               std::chrono::nanoseconds max_age, int64_t max_bytes) {
  // Zero arguments choose the defaults here and below, so a `max_bytes` of 0 means the default
  // limit, not an empty directory.
  if (now.IsZero()) now = base::Time::Now();
  if (max_age <= std::chrono::nanoseconds::zero()) max_age = kDefaultEVEMaxAge;
  if (max_bytes <= 0) max_bytes = kDefaultEVEMaxBytes;
  const base::Time cutoff = now.Add(-max_age);

  auto files = EVELogFilesInDir(dir);
  if (!files) return {.counts = {}, .error = files.error()};
  EVEPruneCounts counts;
  std::vector<EVELogFile> kept;
  for (const EVELogFile& file : *files) {
    // Asked before each file of the age pass; what was removed up to then stays in the counts.
    if (auto err = ctx.Err()) {
      counts.kept_files = 0;
      return {.counts = counts, .error = *err};
    }
    // A file stamped exactly at the cutoff stays: with a maximum age of 24 hours at noon, one
    // written at noon yesterday is kept.
    if (!file.mod_time.Before(cutoff)) {
      kept.push_back(file);
      counts.kept_bytes += file.size;
      continue;
    }
    if (auto removed = RemoveLog(file.path); !removed) {
      counts.kept_files = static_cast<int64_t>(kept.size());
      return {
          .counts = counts,
          .error = base::Errorf("remove old Suricata eve log %q: %w", file.path, removed.error())};
    }
    ++counts.removed_files;
    counts.removed_bytes += file.size;
  }

  // Oldest first, because the size pass removes from the front; the path settles equal times, so
  // the choice does not depend on the listing's order.
  std::ranges::stable_sort(kept, [](const EVELogFile& a, const EVELogFile& b) {
    if (!a.mod_time.Equal(b.mod_time)) return a.mod_time.Before(b.mod_time);
    return a.path < b.path;
  });
  // The newest file always stays: only the age pass may remove it.
  size_t oldest = 0;
  // With sizes 40, 30 and 50 from oldest to newest and a limit of 60, the total goes from 120 to
  // 80 to 50 and one file is left. A single file of 500 stays although it is over the limit.
  while (kept.size() - oldest >= 2 && counts.kept_bytes > max_bytes) {
    const EVELogFile& file = kept[oldest];
    if (auto removed = RemoveLog(file.path); !removed) {
      counts.kept_files = 0;
      return {.counts = counts,
              .error = base::Errorf("remove oversized Suricata eve log %q: %w", file.path,
                                    removed.error())};
    }
    // The totals move only after the removal succeeded, so an error return never counts the file
    // that failed.
    counts.kept_bytes -= file.size;
    counts.removed_bytes += file.size;
    ++counts.removed_files;
    ++oldest;
  }
  counts.kept_files = static_cast<int64_t>(kept.size() - oldest);
  return {.counts = counts, .error = std::nullopt};
}

}  // namespace corvane::suricata
