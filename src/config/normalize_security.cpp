#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/detail/intrusion_builtins.h"
#include "config/detail/rules.h"
#include "config/detail/sections.h"
#include "config/security_rules.h"

namespace corvane::config::detail {
namespace {

// Views into the owners' ids; the owner list must not change while the set is in use.
using OwnerSet = std::unordered_set<std::string_view>;

// A section in which nothing was ever configured takes the defaults whole; `enabled` and the
// response policy are deliberately not looked at. Texts count as set even when blank.
bool IntrusionUnset(const IntrusionConfig& intrusion) {
  return intrusion.engine.empty() && intrusion.mode.empty() && intrusion.refresh_interval.empty() &&
         !intrusion.auto_refresh && intrusion.interfaces.empty() &&
         intrusion.rule_sources.empty() && intrusion.rule_statuses.empty() &&
         intrusion.custom_rules.empty() && intrusion.suppressions.empty();
}

void NormalizeResponsePolicy(IntrusionResponsePolicy& response) {
  Lower(response.mode);
  // "observe" and "notify" were the modes of earlier releases.
  if (response.mode.empty() || response.mode == "observe" || response.mode == "notify") {
    response.mode = "block";
  }
  if (response.minimum_severity == 0) response.minimum_severity = 2;
}

void FillEmpty(std::string& text, const std::string& builtin) {
  if (text.empty()) text = builtin;
}

// Appends the built-in categories the source lacks and fills the empty texts of those it has;
// `enabled` and `deleted` stay as the operator left them.
void CompleteBuiltInCategories(std::vector<IntrusionRuleCategory>& categories,
                               const BuiltInIntrusionSource& builtin) {
  std::vector<const IntrusionRuleCategory*> missing;
  {
    OwnerSet present;
    for (const auto& category : categories) {
      if (!category.id.empty()) present.insert(category.id);
    }
    for (const auto& category : builtin.source.categories) {
      if (!present.contains(category.id)) missing.push_back(&category);
    }
  }
  categories.reserve(categories.size() + missing.size());
  for (const IntrusionRuleCategory* category : missing) categories.push_back(*category);
  for (auto& category : categories) {
    const IntrusionRuleCategory* known = builtin.FindCategory(category.id);
    if (known == nullptr) continue;
    FillEmpty(category.name, known->name);
    FillEmpty(category.description, known->description);
    FillEmpty(category.filename, known->filename);
  }
}

// The source's id is already trimmed.
void NormalizeRuleSource(IntrusionRuleSource& source) {
  Trim(source.name);
  Trim(source.description);
  Trim(source.url);
  const BuiltInIntrusionSource* builtin = FindBuiltInIntrusionSource(source.id);
  if (builtin != nullptr) {
    if (source.id == kETOpenSourceID && (source.url.empty() || IsLegacyETOpenURL(source.url))) {
      source.url = CurrentETOpenURL();
    }
    FillEmpty(source.name, builtin->source.name);
    FillEmpty(source.description, builtin->source.description);
  }
  LowerOr(source.kind, kDefaultRuleSourceKind);
  Trim(source.refresh_interval);
  // "10m" was the shipped SSLBL interval; cleared, the source follows the section's interval.
  if ((source.id == kSSLBLJA3SourceID || source.id == kSSLBLTLSCertSourceID) &&
      source.refresh_interval == "10m") {
    source.refresh_interval.clear();
  }
  for (auto& category : source.categories) {
    Trim(category.id);
    Trim(category.name);
    Trim(category.description);
    Trim(category.filename);
  }
  source.categories =
      PruneObsoleteBuiltInIntrusionRuleCategories(source.id, std::move(source.categories));
  if (builtin != nullptr) CompleteBuiltInCategories(source.categories, *builtin);
}

void NormalizeRuleSources(std::vector<IntrusionRuleSource>& sources) {
  // Ids are trimmed before the built-ins are matched, so " et-open " is not added twice.
  for (auto& source : sources) Trim(source.id);
  sources = AppendMissingDefaultIntrusionRuleSources(std::move(sources));
  for (auto& source : sources) NormalizeRuleSource(source);
}

void PruneRuleStatuses(IntrusionConfig& intrusion) {
  OwnerSet owners;
  for (const auto& source : intrusion.rule_sources) {
    if (!source.id.empty() && !source.deleted) owners.insert(source.id);
  }
  for (auto& status : intrusion.rule_statuses) {
    Trim(status.source_id);
    Trim(status.source);
    Trim(status.status);
    Trim(status.error);
    Trim(status.updated_at);
  }
  std::erase_if(intrusion.rule_statuses, [&](const IntrusionRuleStatus& status) {
    return !owners.contains(status.source_id);
  });
}

}  // namespace

void NormalizeIPReputationSection(Config& config) {
  auto& reputation = config.security.ip_reputation;
  TrimList(reputation.blocked_sources);
  TrimList(reputation.allowed_sources);
  Trim(reputation.refresh_interval);
  TrimList(reputation.managed_blocked_sources);
  OwnerSet owners;
  for (auto& feed : reputation.feeds) {
    Trim(feed.id);
    Trim(feed.url);
    Trim(feed.path);
    if (!feed.id.empty()) owners.insert(feed.id);
  }
  for (auto& status : reputation.feed_statuses) {
    Trim(status.feed_id);
    Trim(status.source);
    Trim(status.status);
    Trim(status.error);
    Trim(status.updated_at);
  }
  std::erase_if(reputation.feed_statuses, [&](const IPReputationFeedStatus& status) {
    return !owners.contains(status.feed_id);
  });
}

void NormalizeIntrusionSection(Config& config) {
  auto& intrusion = config.security.intrusion;
  if (IntrusionUnset(intrusion)) intrusion = DefaultIntrusionConfig();
  LowerOr(intrusion.engine, "suricata");
  LowerOr(intrusion.mode, "alert");
  Trim(intrusion.refresh_interval);
  NormalizeResponsePolicy(intrusion.response_policy);
  intrusion.interfaces = NormalizeIntrusionInterfaces(intrusion.interfaces);
  NormalizeRuleSources(intrusion.rule_sources);
  PruneRuleStatuses(intrusion);
  for (auto& rule : intrusion.custom_rules) {
    Trim(rule.id);
    Trim(rule.description);
    Trim(rule.rule);
  }
  for (auto& suppression : intrusion.suppressions) {
    Trim(suppression.id);
    Lower(suppression.track);
    Trim(suppression.ip);
    Trim(suppression.comment);
  }
}

void NormalizeAuthSection(Config& config) {
  config.security.auth = NormalizeAuthSecurity(std::move(config.security.auth));
}

}  // namespace corvane::config::detail
