/*
 * Works out, from the statuses kept in a configuration, when DNS shield feeds, IP reputation feeds
 * and intrusion rule sources are next to be refreshed. The functions that accept a configuration
 * not yet normal normalize it and, except for DueIntrusionRuleSourcesAt, hand it to their OfNormal
 * twin, which reads it in place. The section-wide functions check that auto-refresh is active
 * before computing a due time. Feeds yield one time per section, the earliest, while each rule
 * source has its own; both rest on DueFromStatus. Nothing is kept between calls: the caller passes
 * in the current time.
 */
#include "router/service/feeds/schedule.h"

#include <algorithm>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/dns_rules.h"
#include "config/normalize.h"
#include "config/security_rules.h"
#include "router/service/config/security_feeds.h"
#include "router/service/detail/common.h"

namespace corvane::service {
namespace {

// The due time of an item from its status: nothing when it is due at once.
std::optional<base::Time> DueFromStatus(std::string_view status, std::string_view updated_at,
                                        std::chrono::nanoseconds interval) {
  if (updated_at.empty()) return std::nullopt;
  auto at = base::ParseRFC3339(updated_at);
  if (!at) return std::nullopt;
  // With a 15-minute interval, "ok" at 11:55 is due at 12:10.
  if (status == "ok") return at->Add(interval);
  // The configured interval plays no part after an error: a feed on a 12 h interval that failed at
  // 11:40 is due at 12:10.
  if (status == "error") return at->Add(kFeedErrorRetry);
  return std::nullopt;
}

// One due time for a whole section, shared by both feed kinds: their config types differ but have
// the same field names.
template <typename Feed, typename Status>
base::Time NextFeedRefreshAt(base::Time now, const std::vector<Feed>& feeds,
                             const std::vector<Status>& statuses,
                             std::expected<std::chrono::nanoseconds, base::Error> parsed) {
  const std::chrono::nanoseconds interval = parsed ? *parsed : kFeedFallbackInterval;
  // Keys and pointers refer into `statuses`, so the map must not outlive it. When an id occurs
  // twice, the later entry wins.
  std::map<std::string_view, const Status*> by_id;
  for (const Status& status : statuses) by_id[status.feed_id] = &status;
  std::optional<base::Time> earliest;
  for (const Feed& feed : feeds) {
    // Skipped before the status lookup, so a disabled feed without a status does not make the
    // section due.
    if (!feed.enabled) continue;
    auto found = by_id.find(feed.id);
    // Ends the search even if an earlier feed was overdue: the answer is then `now`, not that
    // older time. Either way the section is due.
    if (found == by_id.end()) return now;
    auto due = DueFromStatus(found->second->status, found->second->updated_at, interval);
    if (!due) return now;
    // A time already past is kept as it is, so the result may lie before `now`.
    if (!earliest || due->Before(*earliest)) earliest = *due;
  }
  return earliest.value_or(base::Time());
}

std::chrono::nanoseconds SourceInterval(const config::IntrusionConfig& ids,
                                        const config::IntrusionRuleSource& source) {
  // A source without an interval of its own follows the section's; otherwise both texts go to the
  // parser.
  auto interval = source.refresh_interval.empty()
                      ? config::IntrusionRuleRefreshInterval(ids.refresh_interval)
                      : config::IntrusionRuleSourceRefreshInterval(ids.refresh_interval,
                                                                   source.refresh_interval);
  return interval ? *interval : kRuleSourceFallbackInterval;
}

// Each refreshable source with its due time, in configured order.
template <typename Visit>
void ForEachSourceDue(base::Time now, const config::Config& normalized, Visit visit) {
  const config::IntrusionConfig& ids = normalized.security.intrusion;
  std::map<std::string_view, const config::IntrusionRuleStatus*> by_id;
  for (const config::IntrusionRuleStatus& status : ids.rule_statuses) {
    by_id[status.source_id] = &status;
  }
  for (const config::IntrusionRuleSource& source : ids.rule_sources) {
    // Sources that cannot be refreshed never reach the visitor, so both callers leave out the same
    // ones.
    if (!RefreshableRuleSource(source)) continue;
    auto found = by_id.find(source.id);
    // A source without a stored status is passed as null, which makes it due at `now`.
    visit(source, NextIntrusionRuleSourceRefreshForSource(
                      SourceInterval(ids, source), now,
                      found == by_id.end() ? nullptr : found->second));
  }
}

}  // namespace

bool DNSShieldFeedAutoRefreshActive(const config::Config& cfg) {
  return DNSShieldFeedAutoRefreshActiveOfNormal(config::Normalize(cfg));
}

bool IPReputationFeedAutoRefreshActive(const config::Config& cfg) {
  return IPReputationFeedAutoRefreshActiveOfNormal(config::Normalize(cfg));
}

bool IntrusionRuleSourceAutoRefreshActive(const config::Config& cfg) {
  return IntrusionRuleSourceAutoRefreshActiveOfNormal(config::Normalize(cfg));
}

base::Time NextDNSShieldFeedRefreshAt(base::Time now, const config::Config& cfg) {
  return NextDNSShieldFeedRefreshAtOfNormal(now, config::Normalize(cfg));
}

base::Time NextIPReputationFeedRefreshAt(base::Time now, const config::Config& cfg) {
  return NextIPReputationFeedRefreshAtOfNormal(now, config::Normalize(cfg));
}

bool DNSShieldFeedAutoRefreshActiveOfNormal(const config::Config& normal) {
  const config::DNSShieldConfig& shield = normal.dns.shield;
  return shield.enabled && shield.auto_refresh && detail::AnyEnabled(shield.feeds);
}

bool IPReputationFeedAutoRefreshActiveOfNormal(const config::Config& normal) {
  const config::IPReputationConfig& rep = normal.security.ip_reputation;
  return rep.enabled && rep.auto_refresh && detail::AnyEnabled(rep.feeds);
}

bool IntrusionRuleSourceAutoRefreshActiveOfNormal(const config::Config& normal) {
  const config::IntrusionConfig& ids = normal.security.intrusion;
  return ids.enabled && ids.auto_refresh &&
         std::ranges::any_of(ids.rule_sources, RefreshableRuleSource);
}

base::Time NextDNSShieldFeedRefreshAtOfNormal(base::Time now, const config::Config& normal) {
  if (!DNSShieldFeedAutoRefreshActiveOfNormal(normal)) return {};
  const config::DNSShieldConfig& shield = normal.dns.shield;
  return NextFeedRefreshAt(now, shield.feeds, shield.feed_statuses,
                           config::DNSShieldFeedRefreshInterval(shield.refresh_interval));
}

base::Time NextIPReputationFeedRefreshAtOfNormal(base::Time now, const config::Config& normal) {
  if (!IPReputationFeedAutoRefreshActiveOfNormal(normal)) return {};
  const config::IPReputationConfig& rep = normal.security.ip_reputation;
  return NextFeedRefreshAt(now, rep.feeds, rep.feed_statuses,
                           config::IPReputationFeedRefreshInterval(rep.refresh_interval));
}

base::Time NextIntrusionRuleSourceRefreshForSource(std::chrono::nanoseconds interval,
                                                   base::Time now,
                                                   const config::IntrusionRuleStatus* status) {
  if (status == nullptr) return now;
  return DueFromStatus(status->status, status->updated_at, interval).value_or(now);
}

std::vector<config::IntrusionRuleSource> DueIntrusionRuleSourcesAt(base::Time now,
                                                                   const config::Config& cfg) {
  // Held in a local because the visitor gets references into it; the sources returned are copies
  // and outlive it.
  const config::Config normalized = config::Normalize(cfg);
  std::vector<config::IntrusionRuleSource> due;
  if (!IntrusionRuleSourceAutoRefreshActiveOfNormal(normalized)) return due;
  ForEachSourceDue(now, normalized, [&](const config::IntrusionRuleSource& source, base::Time at) {
    // Equality counts as due: a source without a status gets exactly `now` and would be missed by
    // a strict comparison.
    if (!at.After(now)) due.push_back(source);
  });
  return due;
}

base::Time NextIntrusionRuleSourceRefreshAt(base::Time now, const config::Config& cfg) {
  return NextIntrusionRuleSourceRefreshAtOfNormal(now, config::Normalize(cfg));
}

base::Time NextIntrusionRuleSourceRefreshAtOfNormal(base::Time now, const config::Config& normal) {
  if (!IntrusionRuleSourceAutoRefreshActiveOfNormal(normal)) return {};
  std::optional<base::Time> earliest;
  ForEachSourceDue(now, normal, [&](const config::IntrusionRuleSource&, base::Time at) {
    // Overdue times are not raised to `now`, so the scheduler may compute a negative wait, which
    // it clamps to zero.
    if (!earliest || at.Before(*earliest)) earliest = at;
  });
  return earliest.value_or(base::Time());
}

}  // namespace corvane::service
