// Installing intrusion rule files into the rule directory as one group per source: every
// new file prepared beside its target first, then renamed into place, and the targets
// already replaced put back when a later rename fails. Also the counts a source's status
// reports (files and rule lines). Downloading and archive reading are left to others.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::config {
struct IntrusionRuleSource;
}  // namespace corvane::config

namespace corvane::suricata {

// One file to install: a safe rule file name (SafeRuleFilename) and its bytes.
struct RuleFileUpdate {
  std::string filename;
  std::string data;
};

// What one source installed or counted; files and rules are reported also with an error.
struct RuleInstallResult {
  int64_t files = 0;
  int64_t rules = 0;
  std::optional<base::Error> error;
};

// The rule lines of a rules text: lines that, trimmed of white space, are neither empty
// nor begin with '#'.
[[nodiscard]] int64_t CountRuleLines(std::string_view data);

// Moves a temporary file onto its target; tests replace it to make one rename fail.
using RenameFile = std::function<base::Status(const std::string& from, const std::string& to)>;

// Installs `updates` in `rule_dir` (mode 0600 each) as one group. Nothing is touched
// before every name passed ("unsafe rule filename %q", "duplicate rule filename %s"), the
// directory proved private ("Suricata rule directory" texts, created with mode 0700 when
// missing) and every target was read: a target that is a symbolic link ("rule file %q must
// not be a symlink") or not a regular file ("rule file %q is not a regular file") refuses
// the whole group. When a rename fails, the targets replaced so far and the failed one
// get their previous bytes back (or are removed when they were new), the last first, no
// temporary file is left, and the error is the rename's, or "%w; restore rule files: %v"
// when a restore failed too. Concurrent calls may interleave their groups; each file is
// replaced atomically.
[[nodiscard]] base::Status WriteRuleFiles(const std::string& rule_dir,
                                          const std::vector<RuleFileUpdate>& updates,
                                          const RenameFile& rename = nullptr);

// The enabled categories' files of a "local" source as they lie in `rule_dir`, by name in
// ascending order; the first file that cannot be read ("rule file %q ..." texts, or the
// system's error) ends the count with what was counted before it.
[[nodiscard]] RuleInstallResult CountLocalRuleFiles(const std::string& rule_dir,
                                                    const config::IntrusionRuleSource& source);

}  // namespace corvane::suricata
