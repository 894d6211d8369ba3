// The intrusion rule-source refresh inside a configuration apply: when the enabled sources
// changed, or some lack healthy rule files, the apply downloads them again before it plans,
// so that the engine finds rule files for every source it is told to load.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace corvane::service {

// What the apply continues with: the wanted configuration, with the refresher's statuses in
// place of its rule statuses when a refresh ran, and the refusal when the refresh failed
// while some source had no healthy rule files to fall back on.
struct RuleSourceRefreshOutcome {
  config::Config config;
  std::optional<base::Error> error;
  // Whether the refresher's statuses went in: then `config` is no longer known normal.
  bool statuses_replaced = false;
};

// Whether the refresher fetches the source: enabled, not deleted and not local (local
// sources are read from disk when it runs, but never make it run).
[[nodiscard]] bool RefreshableRuleSource(const config::IntrusionRuleSource& source);

// Whether the apply must refresh: some enabled, non-local source lacks an "ok" status with
// files and rules, intrusion detection was off (or nothing was stored), or the enabled
// sources differ from the stored ones in id, kind, url or enabled category files.
// `stored` is the stored configuration's normalised intrusion section.
[[nodiscard]] bool ShouldRefreshIntrusionRuleSourcesForApply(bool stored_exists,
                                                             const config::IntrusionConfig& stored,
                                                             const config::IntrusionConfig& wanted);

// One line per enabled, not deleted, non-local source: trimmed id, kind, url and each
// enabled category's "id=filename", joined by NUL; the lines in ascending byte order, so
// that the order of the sources does not count.
[[nodiscard]] std::vector<std::string> IntrusionRuleSourceRefreshSignature(
    const std::vector<config::IntrusionRuleSource>& sources);

}  // namespace corvane::service
