// The aliases area: the firewall alias refresh and its scheduler (records in
// aliases/firewall_alias_refresh.h). The refresh prepares the stored configuration again,
// so that its dynamic aliases resolve afresh, and commits it through the configuration
// area's runtime-state apply.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace corvane::base {
class Logger;
}  // namespace corvane::base

namespace corvane::service {

class Core;
class ConfigReads;
class Memory;
class Storage;
class Configuration;
class Feeds;
struct FeedSettings;
template <typename Result>
struct RefreshOutcome;
struct FirewallAliasRefreshResult;
struct FirewallAliasRefreshDue;
struct FirewallAliasSchedulerWait;
struct SchedulerTiming;

// Every operation may be called from many tasks at once.
class Aliases {
 public:
  Aliases(Core& core, Memory& memory, Storage& room, Configuration& configuration, Feeds& feeds);
  Aliases(const Aliases&) = delete;
  Aliases& operator=(const Aliases&) = delete;

  // The refresh prepares the stored configuration again
  // without mu_, so that its dynamic aliases resolve afresh, and commits it through
  // ApplyRuntimeStateConfigIfUnchanged with the revision it read, as
  // "firewall.aliases.refresh". Nothing stored, an initialized record or one without a
  // dynamic alias answers the stored aliases without applying; kErrPendingLiveApply
  // answers while a live apply awaits confirmation. The result is filled also on failure.
  [[nodiscard]] RefreshOutcome<FirewallAliasRefreshResult> RefreshFirewallAliases(
      const base::Context& ctx, std::string_view actor);
  // When the stored record's aliases are due at `now`; not active without a live record or
  // a dynamic alias. Reads the record in force; its error as it is.
  [[nodiscard]] std::expected<FirewallAliasRefreshDue, base::Error> NextFirewallAliasRefreshAt(
      const base::Context& ctx, base::Time now) const;
  // The scheduler's next wait: 5 min to look again after a failed read; 60 s without
  // looking while nothing is active; else until the later of `retry_at` and the due time,
  // at most 60 s (negative when overdue).
  [[nodiscard]] FirewallAliasSchedulerWait FirewallAliasRefreshSchedulerDelay(
      const base::Context& ctx, base::Time now, std::optional<base::Time> retry_at) const;
  // RunFirewallAliasRefreshLoop on the service's clock and the schedulers' wait until `ctx`
  // ends.
  void RunFirewallAliasRefreshScheduler(const base::Context& ctx, std::string_view actor,
                                        const base::Logger& logger);
  // The loop of RunFirewallAliasRefreshScheduler on `timing`; runs until `ctx` ends. Each
  // round waits for the delay above, then refreshes as `actor` when an alias is due and no
  // retry time lies ahead. A failed inspection or refresh logs one WARN record and puts the
  // retry time 5 min ahead; a refresh's completion logs the count of resolved, degraded
  // ("partial", "stale") and unresolved (any other status) aliases, at WARN when any is not
  // resolved.
  void RunFirewallAliasRefreshLoop(const base::Context& ctx, std::string_view actor,
                                   const base::Logger& logger, const SchedulerTiming& timing);

 private:
  Core& core_;
  const ConfigReads& reads_;
  Memory& memory_;
  Storage& room_;
  Configuration& configuration_;
  Feeds& feeds_;
  const std::function<base::Time()>& now_;
  const FeedSettings* tasks_;  // the core's seams of downloads and waits
};

}  // namespace corvane::service
