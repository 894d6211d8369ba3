// The firewall alias refresh, its due times and its scheduler.
#include "router/service/aliases/firewall_alias_refresh.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/json/thread_caches.h"
#include "config/firewall_rules.h"
#include "config/normalize.h"
#include "router/service/aliases/aliases.h"
#include "router/service/config/config_apply.h"
#include "router/service/config/configuration.h"
#include "router/service/config/firewall_objects.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/core.h"
#include "router/service/core/tasks.h"
#include "router/service/feeds/feeds.h"
#include "router/service/feeds/refresh.h"
#include "router/service/feeds/refresh_flow.h"
#include "router/service/memory/memory.h"
#include "router/service/storage/storage.h"
#include "router/store/config_record.h"

namespace corvane::service {
namespace {

// Unlike the counts in the refresh loop, this takes "unresolved" in as well, since all three call
// for the same early retry. An empty status is not degraded.
bool Degraded(const config::AddressAlias& alias) {
  return alias.resolve_status == "partial" || alias.resolve_status == "stale" ||
         alias.resolve_status == "unresolved";
}

// NextFirewallAliasRefreshAt of a normal document.
std::optional<base::Time> NextRefreshOfNormal(base::Time now, const config::Config& normal) {
  std::optional<base::Time> earliest;
  for (const config::AddressAlias& alias : normal.firewall.aliases.addresses) {
    if (!IsDynamicAddressAlias(alias)) continue;
    std::optional<base::Time> last = FirewallAliasLastRefreshAttempt(alias);
    // Without a usable attempt time the alias is due at once, and the search can stop: a refresh
    // works on the whole document, so it does not matter whether another alias is overdue by
    // longer.
    if (!last) return now;
    // The degraded interval replaces the alias's own rather than capping it, so an hourly alias is
    // tried again after 5 minutes, and one with a 60 s TTL also waits 5.
    const std::chrono::nanoseconds interval =
        Degraded(alias) ? kFirewallAliasDegradedInterval : FirewallAliasRefreshInterval(alias);
    const base::Time due = last->Add(interval);
    // For example, an alias attempted at 12:00 with 15 minutes is due at 12:15 and a stale one
    // attempted at 12:08 at 12:13, so the answer is 12:13. It may lie in the past.
    if (!earliest || due.Before(*earliest)) earliest = due;
  }
  return earliest;
}

// Needs a normalised document; callers with a raw one go through FirewallAliasRefreshActive.
bool ActiveNormal(const config::Config& normal) {
  return std::ranges::any_of(normal.firewall.aliases.addresses, IsDynamicAddressAlias);
}

// The later of the two; an unset retry time counts as the earliest.
base::Time Later(const std::optional<base::Time>& retry_at, base::Time due) {
  return retry_at && retry_at->After(due) ? *retry_at : due;
}

}  // namespace

std::vector<config::AddressAlias> DynamicAddressAliases(const config::Config& cfg) {
  std::vector<config::AddressAlias> out;
  for (const config::AddressAlias& alias : cfg.firewall.aliases.addresses) {
    if (IsDynamicAddressAlias(alias)) out.push_back(alias);
  }
  return out;
}

bool FirewallAliasRefreshActive(const config::Config& cfg) {
  return ActiveNormal(config::Normalize(cfg));
}

std::optional<base::Time> FirewallAliasLastRefreshAttempt(const config::AddressAlias& alias) {
  // The choice goes by emptiness alone: an attempt time that is present but unparsable gives none,
  // without a look at last_resolved_at, and the alias then counts as never attempted.
  const std::string& text = alias.last_resolve_attempt_at.empty() ? alias.last_resolved_at
                                                                  : alias.last_resolve_attempt_at;
  if (text.empty()) return std::nullopt;
  auto parsed = base::ParseRFC3339(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::chrono::nanoseconds FirewallAliasRefreshInterval(const config::AddressAlias& alias) {
  std::chrono::nanoseconds interval = kFirewallAliasDefaultInterval;
  if (auto configured = config::FirewallAliasRefreshInterval(alias.refresh_interval)) {
    interval = *configured;
  }
  // A TTL of zero or less leaves the interval alone. With the 15-minute default, a TTL of 20 s is
  // raised to 60 s and gives 60 s, 300 s gives 5 minutes, and 3600 s leaves the 15 minutes.
  if (alias.resolved_ttl_seconds > 0) {
    const std::chrono::nanoseconds ttl = std::max<std::chrono::nanoseconds>(
        std::chrono::seconds(alias.resolved_ttl_seconds), kFirewallAliasMinTTLInterval);
    interval = std::min(interval, ttl);
  }
  return interval;
}

std::optional<base::Time> NextFirewallAliasRefreshAt(base::Time now, const config::Config& cfg) {
  return NextRefreshOfNormal(now, config::Normalize(cfg));
}

// Only references and a pointer into the given objects are kept, so they must outlive this one.
Aliases::Aliases(Core& core, Memory& memory, Storage& room, Configuration& configuration,
                 Feeds& feeds)
    : core_(core),
      reads_(core.ConfigReads()),
      memory_(memory),
      room_(room),
      configuration_(configuration),
      feeds_(feeds),
      now_(core.Clock()),
      tasks_(&core.Tasks()) {}

RefreshOutcome<FirewallAliasRefreshResult> Aliases::RefreshFirewallAliases(const base::Context& ctx,
                                                                           std::string_view actor) {
  RefreshOutcome<FirewallAliasRefreshResult> out;
  FirewallAliasRefreshResult& result = out.result;
  RefreshStart start = feeds_.BeginRefresh(ctx);
  // `done` is tested first, so `working` is looked at only when the start has not already settled
  // the answer.
  if (start.done || !ActiveNormal(start.working)) {
    // Nothing stored, a load error, an initialized or pending record, or no dynamic alias:
    // the stored aliases as they are, nothing resolved or applied.
    result.config = std::move(start.early.config);
    result.validation = std::move(start.early.validation);
    // Read from `result.config`, so it has to follow the move above.
    result.aliases = DynamicAddressAliases(result.config);
    out.error = std::move(start.early.error);
    return out;
  }
  // Only system-maintained state changes, so the commit is the runtime-state one: a
  // refresh never waits for a confirmation nobody gives, and never takes up a snapshot.
  ApplyOutcome commit = configuration_.ApplyRuntimeStateConfigIfUnchanged(
      ctx, start.revision, actor, start.working, kFirewallAliasRefreshAction,
      kFirewallAliasRefreshSummary);
  result.config = std::move(commit.result.config);
  result.validation = std::move(commit.result.validation);
  result.plan = std::move(commit.result.plan);
  result.execution = std::move(commit.result.execution);
  // Taken from the configuration the commit returned, not from `start.working`, so the statuses
  // belong to this refresh. It is filled before the error is looked at, so a failed commit also
  // answers with aliases.
  result.aliases = DynamicAddressAliases(result.config);
  out.error = std::move(commit.error);
  return out;
}

std::expected<FirewallAliasRefreshDue, base::Error> Aliases::NextFirewallAliasRefreshAt(
    const base::Context& ctx, base::Time now) const {
  auto loaded = reads_.LoadConfigInForce(ctx);
  if (!loaded) return std::unexpected(loaded.error());
  // Refers into what `loaded` holds, so `loaded` must stay alive as long as `record` is used.
  const std::optional<store::ConfigRecord>& record = **loaded;
  // A pending record counts as not active, so the scheduler keeps polling instead of running into
  // kErrPendingLiveApply.
  if (!record || record->state == store::kConfigInitialized ||
      record->state == store::kConfigPendingConfirmation) {
    return FirewallAliasRefreshDue{};
  }
  // The store hands its configuration out normalised.
  return FirewallAliasRefreshDue{.due = NextRefreshOfNormal(now, record->config),
                                 .active = ActiveNormal(record->config)};
}

FirewallAliasSchedulerWait Aliases::FirewallAliasRefreshSchedulerDelay(
    const base::Context& ctx, base::Time now, std::optional<base::Time> retry_at) const {
  auto next = NextFirewallAliasRefreshAt(ctx, now);
  // `check` is set although the read failed: the loop then reads again itself, and it is that
  // second failure which is logged and sets the retry time.
  if (!next) return {.delay = kFirewallAliasRefreshBackoff, .check = true};
  if (!next->active || !next->due) return {.delay = kFirewallAliasSchedulerPoll, .check = false};
  // For example, with a due time of 12:10, a retry time of 12:15 and now 12:14:30, 30 s remain.
  // Without the retry time it would be minus 4:30.
  const std::chrono::nanoseconds until = Later(retry_at, *next->due).Sub(now);
  return {.delay = std::min<std::chrono::nanoseconds>(until, kFirewallAliasSchedulerPoll),
          .check = true};
}

void Aliases::RunFirewallAliasRefreshScheduler(const base::Context& ctx, std::string_view actor,
                                               const base::Logger& logger) {
  // The service's clock and the schedulers' shared wait (true when `ctx` ended first).
  const SchedulerTiming timing{
      .now = [this] { return now_(); },
      .wait = [this](const base::Context& c,
                     std::chrono::nanoseconds d) { return !tasks_->wait(c, d); }};
  // The loop runs inside this call, so the local `timing` and the captured `this` stay valid for
  // as long as it uses them.
  RunFirewallAliasRefreshLoop(ctx, actor, logger, timing);
}

void Aliases::RunFirewallAliasRefreshLoop(const base::Context& ctx, std::string_view actor,
                                          const base::Logger& logger,
                                          const SchedulerTiming& timing) {
  // Kept only for this run of the loop, so a newly started loop begins without a back-off.
  std::optional<base::Time> retry_at;
  while (!ctx.Err()) {
    const FirewallAliasSchedulerWait wait =
        FirewallAliasRefreshSchedulerDelay(ctx, timing.now(), retry_at);
    // An overdue refresh gives a negative delay, which becomes zero. The wait is still called
    // then, because it is also what notices that `ctx` has ended.
    if (!timing.wait(ctx, std::max<std::chrono::nanoseconds>(wait.delay, {}))) return;
    if (!wait.check) continue;
    // Clock and record are read afresh, since the configuration may have changed during the wait.
    const base::Time now = timing.now();
    auto next = NextFirewallAliasRefreshAt(ctx, now);
    if (!next) {
      // Matters once a read succeeds again: an overdue alias is then held back until this time
      // instead of being refreshed at once.
      retry_at = now.Add(kFirewallAliasRefreshBackoff);
      logger.Warn("firewall alias refresh scheduler could not inspect config",
                  {{"error", next.error()}});
      continue;
    }
    // The wait is capped at 60 s, so for an alias due in three minutes the first rounds end here
    // without a refresh.
    if (!next->active || !next->due || Later(retry_at, *next->due).After(now)) continue;
    std::optional<base::Error> failed;
    int64_t resolved = 0;
    int64_t degraded = 0;
    int64_t unresolved = 0;
    // A refresh applies the whole document: it waits its turn for the memory it takes, and
    // one the budget refuses fails as any refresh does (the figures in its error).
    if (auto hold = memory_.HoldMemory(ctx, LargeWork::kAliasRefresh); !hold) {
      failed = hold.error();
    } else {
      // `hold` is still in scope in this branch, so the memory stays reserved for the whole
      // refresh and the count.
      RefreshOutcome<FirewallAliasRefreshResult> refreshed = RefreshFirewallAliases(ctx, actor);
      failed = std::move(refreshed.error);
      for (const config::AddressAlias& alias : refreshed.result.aliases) {
        if (alias.resolve_status == "resolved") {
          ++resolved;
        } else if (alias.resolve_status == "partial" || alias.resolve_status == "stale") {
          ++degraded;
        } else {
          // Takes in an empty or unknown status too, so such an alias keeps the run from being
          // logged as clean.
          ++unresolved;
        }
      }
    }
    // A refresh works on the whole document; what it took goes back before the wait.
    json::ReleaseThreadMemory();
    // Cleared before the outcome is looked at, so a success ends an earlier back-off and
    // `value_or(now)` below gives the current time.
    retry_at.reset();
    if (failed) retry_at = now.Add(kFirewallAliasRefreshBackoff);
    // Called after a success as well, with `failed` empty, so the note covers both outcomes.
    room_.NoteBackgroundStorage("firewall-aliases", "firewall",
                                "scheduled firewall alias refresh failed", retry_at.value_or(now),
                                failed);
    if (failed) {
      logger.Warn("scheduled firewall alias refresh failed", {{"error", *failed}});
      continue;
    }
    // Reached only without an error. An empty alias list counts as clean, as when the last dynamic
    // alias went away between the look and the refresh.
    const bool clean = degraded == 0 && unresolved == 0;
    logger.Log(clean ? base::LogLevel::kInfo : base::LogLevel::kWarn,
               clean ? "scheduled firewall alias refresh completed"
                     : "scheduled firewall alias refresh completed with degraded aliases",
               {{"resolved_aliases", resolved},
                {"degraded_aliases", degraded},
                {"unresolved_aliases", unresolved}});
  }
}

}  // namespace corvane::service
