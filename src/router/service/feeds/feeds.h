// The feeds area: the DNS shield, IP reputation and intrusion rule-source refreshes, their
// schedulers and the local log retention; records in feeds/refresh.h, the guarded readers in
// feeds/feed_readers.h. Each refresh commits through the configuration area's runtime-state
// apply.
#pragma once

#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace corvane::base {
class Logger;
}  // namespace corvane::base
namespace corvane::config {
struct Config;
struct DNSBlocklistFeedStatus;
struct IPReputationFeedStatus;
struct IntrusionRuleStatus;
struct IntrusionRuleSource;
}  // namespace corvane::config
namespace corvane::store {
class ConfigStore;
}  // namespace corvane::store
namespace corvane::logs {
struct Event;
}  // namespace corvane::logs

namespace corvane::service {

class Core;
class ConfigReads;
class RuntimeForm;
class Memory;
class Storage;
class Configuration;
struct FeedSettings;
class ScheduledRefreshFailures;
struct ServiceDependencies;
template <typename Status>
struct FeedRefreshResult;
template <typename Result>
struct RefreshOutcome;
using DNSShieldFeedRefreshResult = FeedRefreshResult<config::DNSBlocklistFeedStatus>;
using IPReputationFeedRefreshResult = FeedRefreshResult<config::IPReputationFeedStatus>;
using IntrusionRuleSourceRefreshResult = FeedRefreshResult<config::IntrusionRuleStatus>;
struct FeedRefreshHooks;
struct FeedRefreshRun;
struct RefreshStart;

// Every operation may be called from many tasks at once; a refresh reads and downloads
// without a lock and commits under the configuration area's.
class Feeds {
 public:
  Feeds(Core& core, Memory& memory, Storage& room, Configuration& configuration);
  Feeds(const Feeds&) = delete;
  Feeds& operator=(const Feeds&) = delete;

  // The security feed refreshes. Each reads the stored record, downloads and
  // parses without mu_, and commits through ApplyRuntimeStateConfigIfUnchanged with the
  // revision it read (kErrConfigChanged when the record moved on meanwhile). The result is
  // filled also on failure; nothing is fetched for a record that is not live, and
  // kErrPendingLiveApply answers while a live apply awaits confirmation.
  // Every enabled DNS shield feed; committed as "dns.shield.refresh".
  [[nodiscard]] RefreshOutcome<DNSShieldFeedRefreshResult> RefreshDNSShieldFeeds(
      const base::Context& ctx, std::string_view actor);
  // Every enabled IP reputation feed; committed as "security.ip_reputation.refresh".
  [[nodiscard]] RefreshOutcome<IPReputationFeedRefreshResult> RefreshIPReputationFeeds(
      const base::Context& ctx, std::string_view actor);
  // Every enabled, not deleted rule source (local ones too) through the rule-source
  // refresher; its statuses replace the stored ones (emptied without a refresher, as in
  // dry-run mode). Committed as "security.intrusion.refresh"; then "one or more intrusion
  // rule sources failed" when a source failed, its status stored.
  [[nodiscard]] RefreshOutcome<IntrusionRuleSourceRefreshResult> RefreshIntrusionRuleSources(
      const base::Context& ctx, std::string_view actor);
  // The same for the sources due at `now` only (feeds/schedule.h), their new statuses put
  // after the stored statuses of the other sources.
  [[nodiscard]] RefreshOutcome<IntrusionRuleSourceRefreshResult> RefreshDueIntrusionRuleSources(
      const base::Context& ctx, std::string_view actor, base::Time now);
  // The background tasks, each until `ctx` ends. A refresh task wakes at least
  // once a minute and refreshes as `actor` when the stored configuration says an item is
  // due (an "error" status again 30 min after it); a failed look at the store or a failed
  // refresh backs off 30 min. The rule-source task ends at once, logged at DEBUG, without
  // a rule-source refresher, and never refreshes local sources.
  void RunIPReputationFeedScheduler(const base::Context& ctx, std::string_view actor,
                                    const base::Logger& logger);
  void RunDNSShieldFeedScheduler(const base::Context& ctx, std::string_view actor,
                                 const base::Logger& logger);
  void RunIntrusionRuleSourceScheduler(const base::Context& ctx, std::string_view actor,
                                       const base::Logger& logger);
  // The refresh tasks whose last run failed (schedulers.cpp), one warning event each
  // with the error and when it is tried again, for the observability event stream.
  [[nodiscard]] std::vector<logs::Event> ScheduledRefreshFailureEvents() const;
  // A pass at once, then hourly: the local Suricata event logs kept to 72 h and 256 MiB,
  // the dnsmasq query log to 64 MiB; what a pass removed or why it failed is logged.
  void RunLocalLogRetentionScheduler(const base::Context& ctx, const base::Logger& logger);
  // For the firewall alias refresh (aliases/): the load and state checks every refresh
  // begins with.
  [[nodiscard]] RefreshStart BeginRefresh(const base::Context& ctx) const;

 private:
  // The road both feed refreshes share, their section given by `hooks`.
  [[nodiscard]] FeedRefreshRun RunFeedRefresh(const base::Context& ctx, std::string_view actor,
                                              const FeedRefreshHooks& hooks);
  // rule_sources.cpp. Picks the sources of the normalised configuration to refresh.
  using RuleSourceSelector =
      std::function<std::vector<config::IntrusionRuleSource>(const config::Config&)>;
  // Without a selector every enabled, not deleted source, the statuses replaced; with one,
  // its sources, their statuses merged.
  [[nodiscard]] RefreshOutcome<IntrusionRuleSourceRefreshResult> RefreshIntrusionRuleSourcesWith(
      const base::Context& ctx, std::string_view actor, const RuleSourceSelector* selector);
  // log_retention.cpp. One retention pass.
  void PruneLocalLogs(const base::Context& ctx, const base::Logger& logger) const;

  Core& core_;
  const ConfigReads& reads_;
  const RuntimeForm& runtime_form_;
  Memory& memory_;
  Storage& room_;
  Configuration& configuration_;
  store::ConfigStore& store_;
  const ServiceDependencies& deps_;
  const std::function<base::Time()>& now_;
  const FeedSettings* feeds_;  // the core's seams of downloads and waits
  ScheduledRefreshFailures* refresh_failures_;
};

}  // namespace corvane::service
