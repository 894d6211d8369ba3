/*
 * Decides whether a configuration apply must download intrusion rules again, and does so before
 * the apply plans. The decision combines two views of the wanted sources: whether each refreshable
 * one has a healthy status, and whether their signature differs from that of the stored sources.
 * When a refresh runs, its statuses replace those in the configuration even if it failed, and the
 * failure becomes an error only if some source was already unhealthy beforehand.
 */
#include "router/service/config/security_feeds.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "config/normalize.h"
#include "ids/intrusion/interfaces.h"
#include "router/apply/result.h"
#include "router/service/config/configuration.h"

namespace corvane::service {

namespace {

constexpr std::string_view kRefreshFailed =
    "intrusion rule source refresh failed and no healthy rule files are available";

bool AnyRefreshable(const config::IntrusionConfig& intrusion) {
  return std::ranges::any_of(intrusion.rule_sources, RefreshableRuleSource);
}

// One healthy status is enough for an id, even if another status for it is not. An "ok" with 2
// files and 0 rules does not count.
std::set<std::string, std::less<>> HealthySourceIDs(const config::IntrusionConfig& intrusion) {
  std::set<std::string, std::less<>> healthy;
  for (const config::IntrusionRuleStatus& status : intrusion.rule_statuses) {
    if (status.status == "ok" && status.files > 0 && status.rules > 0) {
      healthy.insert(status.source_id);
    }
  }
  return healthy;
}

bool SomeRefreshableUnhealthy(const config::IntrusionConfig& intrusion) {
  const auto healthy = HealthySourceIDs(intrusion);
  return std::ranges::any_of(intrusion.rule_sources, [&](const config::IntrusionRuleSource& s) {
    return RefreshableRuleSource(s) && !healthy.contains(s.id);
  });
}

std::string SignatureLine(const config::IntrusionRuleSource& source) {
  std::string line(base::TrimSpace(source.id));
  auto append = [&line](std::string_view part) {
    // The separator keeps neighbouring fields apart: without it, id "a" with kind "bc" would read
    // the same as id "ab" with kind "c".
    line.push_back('\0');
    line.append(part);
  };
  append(base::TrimSpace(source.kind));
  append(base::TrimSpace(source.url));
  for (const config::IntrusionRuleCategory& category : source.categories) {
    if (!category.enabled || category.deleted) continue;
    std::string entry(base::TrimSpace(category.id));
    entry += '=';
    entry += base::TrimSpace(category.filename);
    append(entry);
  }
  return line;
}

}  // namespace

bool RefreshableRuleSource(const config::IntrusionRuleSource& source) {
  return source.enabled && !source.deleted && source.kind != "local";
}

std::vector<std::string> IntrusionRuleSourceRefreshSignature(
    const std::vector<config::IntrusionRuleSource>& sources) {
  std::vector<std::string> lines;
  for (const config::IntrusionRuleSource& source : sources) {
    if (RefreshableRuleSource(source)) lines.push_back(SignatureLine(source));
  }
  std::ranges::sort(lines);
  return lines;
}

namespace {

// Signatures are compared as their lines joined by line feeds.
std::string JoinedSignature(const std::vector<config::IntrusionRuleSource>& sources) {
  std::string joined;
  for (const std::string& line : IntrusionRuleSourceRefreshSignature(sources)) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return joined;
}

}  // namespace

bool ShouldRefreshIntrusionRuleSourcesForApply(bool stored_exists,
                                               const config::IntrusionConfig& stored,
                                               const config::IntrusionConfig& wanted) {
  // Has to come first: with local sources only and nothing stored, the later check would ask for a
  // refresh that has nothing to fetch.
  if (!AnyRefreshable(wanted)) return false;
  if (SomeRefreshableUnhealthy(wanted)) return true;
  if (!stored_exists || !stored.enabled) return true;
  return JoinedSignature(stored.rule_sources) != JoinedSignature(wanted.rule_sources);
}

RuleSourceRefreshOutcome Configuration::RefreshIntrusionRuleSourcesForApply(
    const base::Context& ctx, bool stored_exists, std::string_view mode, config::Config wanted,
    const config::Config& stored) {
  // A reference into `wanted`, so the statuses written through it are returned with the
  // configuration. It must not be used once `wanted` has been moved from.
  config::IntrusionConfig& ids = wanted.security.intrusion;
  if (mode != apply::kModeLinux || deps_.intrusion_rule_sources == nullptr || !ids.enabled ||
      !AnyRefreshable(ids)) {
    return {std::move(wanted), std::nullopt};
  }
  config::IntrusionConfig current;
  // With nothing stored `current` stays empty, and its sources are never compared because the
  // decision returns earlier.
  if (stored_exists) current = config::Normalize(stored).security.intrusion;
  if (!ShouldRefreshIntrusionRuleSourcesForApply(stored_exists, current, ids)) {
    return {std::move(wanted), std::nullopt};
  }
  // Taken before the refresh overwrites the statuses: only a source that had healthy rule
  // files can fall back on them when its download fails.
  const bool some_unhealthy = SomeRefreshableUnhealthy(ids);
  intrusion::RuleSourceRefresh refreshed =
      deps_.intrusion_rule_sources->RefreshRuleSources(ctx, ids);
  ids.rule_statuses = std::move(refreshed.statuses);
  // If every source was healthy before, a failed download is let through and the apply goes on
  // with the reported statuses.
  if (!refreshed.all_succeeded && some_unhealthy) {
    return {std::move(wanted), base::Error(std::string(kRefreshFailed)), true};
  }
  return {std::move(wanted), std::nullopt, true};
}

}  // namespace corvane::service
