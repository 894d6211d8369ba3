// Rule archives: a gzip-compressed tar of rule files, one per category, of which only the
// wanted categories are installed (by base name) into the rule directory. The archive is
// read whole and checked before the first file is written; an archive that is hostile in
// size or entry count, or a context that ends, stops the reading. Pure of the network.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "ids/suricata/rule_install.h"

namespace corvane::suricata {

inline constexpr int64_t kMaxRuleFileBytes = int64_t{128} << 20;   // one member, and all selected
inline constexpr int64_t kMaxRuleArchiveBytes = int64_t{1} << 30;  // uncompressed, whole archive
inline constexpr int64_t kMaxRuleArchiveEntries = 100000;

// Installs the regular-file members of `data` whose base name is in `wanted` (names that
// SafeRuleFilename refuses are never taken) with WriteRuleFiles; other members are
// skipped. Nothing is written when the archive fails: the gzip or tar reader's error,
// "rule archive is not gzip compressed", "rule file %s exceeds %d bytes", "selected rule
// files exceed %d bytes", "rule archive contains duplicate rule file %s" (the same base
// name in two folders), "rule archive exceeds %d uncompressed bytes", "rule archive exceeds
// %d entries" or the context's error, with 0 files and 0 rules. A wanted name that is
// missing is installed as a placeholder comment and counted as a file; the result then
// carries "rule archive is missing selected rule file(s): %s" (the names, sorted, joined by
// ", ") and the rules of the real files. A failed write gives 0 files, 0 rules and its error.
[[nodiscard]] RuleInstallResult ExtractRuleTarGZ(const base::Context& ctx, std::string_view data,
                                                 const std::set<std::string>& wanted,
                                                 const std::string& rule_dir);

}  // namespace corvane::suricata
