/*
 * Replaces a group of files in three passes: check the names, then read each old file and write
 * its successor as a temporary, then rename. The first two passes leave the targets as they were,
 * so a failure there needs only the temporaries deleted; once renaming starts, the snapshots are
 * the way back. `temps` and `snapshots` grow together, so index i means the same update in both.
 * The counting functions only read.
 */
#include "ids/suricata/rule_install.h"

#include <optional>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "config/security.h"
#include "host/supervise/files.h"
#include "ids/suricata/detail/managed_file.h"
#include "ids/suricata/rule_files.h"

namespace corvane::suricata {
namespace {

constexpr std::string_view kRuleFileLabel = "rule file";

// A target as it was before the group. When `previous.exists` is false the file is new, and going
// back means deleting it.
struct Snapshot {
  std::string target;
  supervise::RegularFile previous;
};

// Puts every snapshot back, the last first; all are attempted, the first failure met
// (that of the latest file) is returned.
base::Status RestoreRuleFiles(const std::vector<Snapshot>& snapshots) {
  std::optional<base::Error> first;
  for (auto it = snapshots.rbegin(); it != snapshots.rend(); ++it) {
    base::Status restored = it->previous.exists
                                ? supervise::WritePrivateFile(it->target, it->previous.bytes)
                                : supervise::RemoveFile(it->target);
    if (!restored && !first) first = restored.error();
  }
  if (first) return std::unexpected(*first);
  return {};
}

// `from` is the first index to delete; the entries below it were already renamed away. Failures
// are dropped because the callers are returning an error of their own.
void RemoveTemps(const std::vector<std::string>& temps, size_t from) {
  for (size_t i = from; i < temps.size(); ++i) (void)supervise::RemoveFile(temps[i]);
}

base::Status CheckNames(const std::vector<RuleFileUpdate>& updates) {
  // Holds views into `updates`, which outlives the set. The comparison is by exact bytes, so names
  // differing in case are not duplicates.
  std::set<std::string_view> seen;
  for (const RuleFileUpdate& update : updates) {
    if (!SafeRuleFilename(update.filename)) {
      return std::unexpected(base::Errorf("unsafe rule filename %q", update.filename));
    }
    if (!seen.insert(update.filename).second) {
      return std::unexpected(base::Errorf("duplicate rule filename %s", update.filename));
    }
  }
  return {};
}

}  // namespace

int64_t CountRuleLines(std::string_view data) {
  int64_t rules = 0;
  while (!data.empty()) {
    const size_t end = data.find('\n');
    const std::string_view line =
        base::TrimSpace(end == std::string_view::npos ? data : data.substr(0, end));
    if (!line.empty() && line.front() != '#') ++rules;
    // The last line may lack its newline. Going on would compute npos + 1, which wraps to 0, and
    // the loop would never end.
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  return rules;
}

base::Status WriteRuleFiles(const std::string& rule_dir, const std::vector<RuleFileUpdate>& updates,
                            const RenameFile& rename) {
  // An empty group succeeds without creating or checking the directory.
  if (updates.empty()) return {};
  if (auto ok = CheckNames(updates); !ok) return ok;
  if (auto ok =
          supervise::EnsurePrivateDir(rule_dir, supervise::LabelledDirTexts(detail::kRuleDirLabel));
      !ok) {
    return ok;
  }
  std::vector<Snapshot> snapshots;
  std::vector<std::string> temps;
  snapshots.reserve(updates.size());
  temps.reserve(updates.size());
  for (const RuleFileUpdate& update : updates) {
    Snapshot snapshot{.target = rule_dir + "/" + update.filename, .previous = {}};
    auto previous = detail::ReadOptionalFile(snapshot.target, kRuleFileLabel);
    if (!previous) {
      // This update has no temporary yet, so the list holds just those of the updates before it.
      RemoveTemps(temps, 0);
      return std::unexpected(previous.error());
    }
    snapshot.previous = std::move(*previous);
    // Written into the rule directory itself, so that the later rename stays on one file system.
    auto temp = supervise::WritePrivateTempFile(rule_dir, update.filename + ".*.tmp", update.data);
    if (!temp) {
      RemoveTemps(temps, 0);
      return std::unexpected(temp.error());
    }
    snapshots.push_back(std::move(snapshot));
    temps.push_back(std::move(*temp));
  }
  for (size_t i = 0; i < temps.size(); ++i) {
    base::Status renamed = rename ? rename(temps[i], snapshots[i].target)
                                  : supervise::RenameFile(temps[i], snapshots[i].target);
    if (renamed) continue;
    // temps[i] was not moved, so deletion starts there. Snapshots 0 to i are kept: with three
    // updates and a failure at i = 1, targets 0 and 1 are restored and target 2, not yet reached,
    // is left alone.
    RemoveTemps(temps, i);
    snapshots.resize(i + 1);
    if (auto restored = RestoreRuleFiles(snapshots); !restored) {
      return std::unexpected(
          base::Errorf("%w; restore rule files: %v", renamed.error(), restored.error()));
    }
    return renamed;
  }
  return {};
}

RuleInstallResult CountLocalRuleFiles(const std::string& rule_dir,
                                      const config::IntrusionRuleSource& source) {
  RuleInstallResult result;
  // An error from the list returns with both counts zero, before a file is opened.
  auto names = EnabledCategoryFileList(source.categories);
  if (!names) {
    result.error = names.error();
    return result;
  }
  for (const std::string& name : *names) {
    auto data = detail::ReadManagedRegularFile(rule_dir + "/" + name, kRuleFileLabel, 0);
    if (!data) {
      result.error = data.error();
      return result;
    }
    ++result.files;
    result.rules += CountRuleLines(*data);
  }
  return result;
}

}  // namespace corvane::suricata
