// The intrusion rule-source refresh outside a configuration apply: the engine's refresher
// downloads the sources, and their statuses are committed as runtime state.

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "ids/intrusion/interfaces.h"
#include "router/service/config/config_apply.h"
#include "router/service/config/configuration.h"
#include "router/service/errors.h"
#include "router/service/feeds/feeds.h"
#include "router/service/feeds/refresh_flow.h"
#include "router/service/feeds/schedule.h"
#include "router/service/lifecycle/results.h"

namespace corvane::service {
namespace {

// Refreshes the intrusion rule sources and commits their statuses through the shared road of
// BeginRefresh and FeedRefreshAnswer. A null selector takes the active sources and replaces the
// whole status list; a selector narrows the sources, and the other sources' statuses are carried
// over. Every check that can end the run early comes before the refresher is called, so such a run
// downloads and commits nothing.
constexpr std::string_view kSourcesFailed = "one or more intrusion rule sources failed";

bool Active(const config::IntrusionRuleSource& source) {
  return source.enabled && !source.deleted;
}

// The stored statuses of the sources not refreshed now, in stored order, then the new ones.
std::vector<config::IntrusionRuleStatus> Merged(
    const std::vector<config::IntrusionRuleStatus>& stored,
    const std::vector<config::IntrusionRuleSource>& refreshed,
    const std::vector<config::IntrusionRuleStatus>& fresh) {
  // Old statuses are dropped by the sources asked for, not by the statuses that came back, so a
  // source the refresher returned nothing for loses its old one. Stored off, a, b with a refreshed
  // gives off, b, a.
  std::set<std::string, std::less<>> ids;
  for (const config::IntrusionRuleSource& source : refreshed) ids.insert(source.id);
  std::vector<config::IntrusionRuleStatus> out;
  for (const config::IntrusionRuleStatus& status : stored) {
    if (!ids.contains(status.source_id)) out.push_back(status);
  }
  out.insert(out.end(), fresh.begin(), fresh.end());
  return out;
}

}  // namespace

RefreshOutcome<IntrusionRuleSourceRefreshResult> Feeds::RefreshIntrusionRuleSourcesWith(
    const base::Context& ctx, std::string_view actor, const RuleSourceSelector* selector) {
  RefreshStart start = BeginRefresh(ctx);
  config::IntrusionConfig& ids = start.working.security.intrusion;
  // A copy, because ids refers into the working configuration and its statuses are overwritten
  // before the commit.
  const std::vector<config::IntrusionRuleStatus> stored = ids.rule_statuses;
  // Moves start.early out, so it may run once, as the last step before returning.
  auto early = [&] { return FeedRefreshAnswer(std::move(start.early), stored, {}); };
  if (start.done || !ids.enabled || !std::ranges::any_of(ids.rule_sources, Active)) {
    return early();
  }
  if (!start.early.validation.valid) {
    start.early.error = kErrInvalidConfig;
    return early();
  }
  std::vector<config::IntrusionRuleSource> sources;
  if (selector != nullptr) {
    // The selector still sees the stored statuses here, which a choice by due time depends on.
    sources = (*selector)(start.working);
  } else {
    std::ranges::copy_if(ids.rule_sources, std::back_inserter(sources), Active);
  }
  if (sources.empty()) return early();

  // Without a refresher this stands as a success with no statuses, and the commit still runs.
  intrusion::RuleSourceRefresh refreshed{{}, true};
  if (deps_.intrusion_rule_sources != nullptr) {
    // Only this copy is narrowed; the working configuration keeps its full source list for the
    // commit.
    config::IntrusionConfig asked = ids;
    asked.rule_sources = sources;
    refreshed = deps_.intrusion_rule_sources->RefreshRuleSources(ctx, asked);
  }
  // The fresh statuses are copied, not moved, since the answer below still needs them.
  ids.rule_statuses =
      selector == nullptr ? refreshed.statuses : Merged(stored, sources, refreshed.statuses);
  ApplyOutcome commit = configuration_.ApplyRuntimeStateConfigIfUnchanged(
      ctx, start.revision, actor, start.working, "security.intrusion.refresh",
      "refresh intrusion rule sources");
  // The failed statuses are stored and audited before the failure is told.
  if (!commit.error && !refreshed.all_succeeded) {
    commit.error.emplace(std::string(kSourcesFailed));
  }
  return FeedRefreshAnswer(FeedRefreshRun{.config = std::move(commit.result.config),
                                          .validation = std::move(commit.result.validation),
                                          .plan = std::move(commit.result.plan),
                                          .execution = std::move(commit.result.execution),
                                          .answer = FeedAnswer::kNew,
                                          .error = std::move(commit.error)},
                           stored, std::move(refreshed.statuses));
}

RefreshOutcome<IntrusionRuleSourceRefreshResult> Feeds::RefreshIntrusionRuleSources(
    const base::Context& ctx, std::string_view actor) {
  return RefreshIntrusionRuleSourcesWith(ctx, actor, nullptr);
}

RefreshOutcome<IntrusionRuleSourceRefreshResult> Feeds::RefreshDueIntrusionRuleSources(
    const base::Context& ctx, std::string_view actor, base::Time now) {
  const RuleSourceSelector due = [now](const config::Config& cfg) {
    return DueIntrusionRuleSourcesAt(now, cfg);
  };
  // The selector is a local passed by address; it is used only until this call returns.
  return RefreshIntrusionRuleSourcesWith(ctx, actor, &due);
}

}  // namespace corvane::service
