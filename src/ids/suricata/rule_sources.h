// The intrusion rule-source refresh: each enabled source downloaded (a rule archive or a
// single rules file) or counted (local files), installed into the rule directory as one
// group, and reported as one status. Keeps no state; the statuses are the caller's to
// store.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "ids/intrusion/interfaces.h"
#include "ids/suricata/render.h"
#include "ids/suricata/rule_download.h"

namespace corvane::suricata {

struct RuleSourceSettings {
  std::string rule_dir = std::string(kRuleDir);
  DownloadOptions download{};
  const base::Clock* clock = nullptr;  // borrowed; null: the system clock
};

// One status per enabled, not deleted source of a copy of `intrusion` whose sources and
// categories were trimmed (kinds lower-cased, an empty kind read as "suricata-tar-gz"), in
// the order of the sources, each with this call's start time; all_succeeded is false when
// one is "error". When the rule directory cannot be made private, every such source gets
// "error" with "create rule directory: ..." and the flag is false even without sources. A
// failed source keeps its previous files; the others are still refreshed.
[[nodiscard]] intrusion::RuleSourceRefresh RefreshRuleSources(const base::Context& ctx,
                                                              config::IntrusionConfig intrusion,
                                                              const RuleSourceSettings& settings);

// A status's error text: trimmed, each run of white space one blank, at most 512
// characters; empty for no error.
[[nodiscard]] std::string RuleSourceStatusError(const std::optional<base::Error>& err);

// The service's refresher. Stateless besides its settings; safe to call from several
// threads at once, though concurrent refreshes of one source may interleave their files.
class RuleSourceRefresher final : public intrusion::RuleSourceRefresher {
 public:
  explicit RuleSourceRefresher(RuleSourceSettings settings = {}) : settings_(std::move(settings)) {}

  [[nodiscard]] intrusion::RuleSourceRefresh RefreshRuleSources(
      const base::Context& ctx, const config::IntrusionConfig& intrusion) override {
    return suricata::RefreshRuleSources(ctx, intrusion, settings_);
  }

 private:
  RuleSourceSettings settings_;
};

}  // namespace corvane::suricata
