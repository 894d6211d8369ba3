// The three refresh tasks: one loop, told apart by how they read their due time, what
// they refresh and what they log.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json/thread_caches.h"
#include "base/log.h"
#include "base/time.h"
#include "host/storage/room.h"
#include "observability/logs/event.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/runtime.h"
#include "router/service/core/tasks.h"
#include "router/service/feeds/feeds.h"
#include "router/service/feeds/refresh.h"
#include "router/service/feeds/schedule.h"
#include "router/service/memory/memory.h"
#include "router/store/config_record.h"

namespace corvane::service {
namespace {

// The longest single wait, so that a configuration change is noticed within a minute.
constexpr std::chrono::seconds kLongestWait{60};
// After a failed look at the store or a failed refresh.
constexpr std::chrono::minutes kBackOff{30};
// After a refresh refused for want of storage, found before anything is downloaded: the
// room may come back any time.
constexpr std::chrono::minutes kStorageRetry{1};

// What tells the tasks apart, besides their refresh: the due time and the active predicate
// over a normal configuration, the fixed texts and count names of their records.
struct SchedulerRow {
  std::string_view task;    // its id in the observability events
  std::string_view source;  // their source
  base::Time (*next)(base::Time now, const config::Config& cfg);
  bool (*active)(const config::Config& cfg);
  std::string_view inspect_failed;
  std::string_view failed;
  std::string_view completed;
  std::string_view completed_with_errors;
  std::string_view healthy_key;
  std::string_view failed_key;
  bool counts_on_failure = false;  // the "failed" record carries the counts too
};

constexpr SchedulerRow kIPReputationRow{
    .task = "ip-reputation",
    .source = "security",
    .next = &NextIPReputationFeedRefreshAtOfNormal,
    .active = &IPReputationFeedAutoRefreshActiveOfNormal,
    .inspect_failed = "IP reputation feed scheduler could not inspect config",
    .failed = "scheduled IP reputation feed refresh failed",
    .completed = "scheduled IP reputation feed refresh completed",
    .completed_with_errors = "scheduled IP reputation feed refresh completed with feed errors",
    .healthy_key = "healthy_feeds",
    .failed_key = "failed_feeds"};

constexpr SchedulerRow kDNSShieldRow{
    .task = "dns-shield",
    .source = "dns",
    .next = &NextDNSShieldFeedRefreshAtOfNormal,
    .active = &DNSShieldFeedAutoRefreshActiveOfNormal,
    .inspect_failed = "DNS shield feed scheduler could not inspect config",
    .failed = "scheduled DNS shield feed refresh failed",
    .completed = "scheduled DNS shield feed refresh completed",
    .completed_with_errors = "scheduled DNS shield feed refresh completed with feed errors",
    .healthy_key = "healthy_feeds",
    .failed_key = "failed_feeds"};

constexpr SchedulerRow kRuleSourceRow{
    .task = "intrusion-rule-sources",
    .source = "intrusion",
    .next = &NextIntrusionRuleSourceRefreshAtOfNormal,
    .active = &IntrusionRuleSourceAutoRefreshActiveOfNormal,
    .inspect_failed = "intrusion rule source scheduler could not inspect config",
    .failed = "scheduled intrusion rule source refresh failed",
    .completed = "scheduled intrusion rule source refresh completed",
    .completed_with_errors = "scheduled intrusion rule source refresh completed with source errors",
    .healthy_key = "healthy_sources",
    .failed_key = "failed_sources",
    .counts_on_failure = true};

// What a refresh answered, as far as the task cares.
struct RefreshReport {
  int64_t healthy = 0;
  int64_t failed = 0;
  std::optional<base::Error> error;
};

template <typename Result>
RefreshReport Report(const RefreshOutcome<Result>& outcome) {
  RefreshReport report{.healthy = 0, .failed = 0, .error = outcome.error};
  for (const auto& status : outcome.result.statuses) {
    if (status.status == "ok") ++report.healthy;
    if (status.status == "error") ++report.failed;
  }
  return report;
}

// A task's look at the stored configuration: when its next refresh is due, and whether
// auto-refresh is active at all.
struct RefreshDue {
  base::Time at;
  bool active = false;
};

struct SchedulerTask {
  std::function<base::Time()> now;
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> wait;
  // The stored record in force (ConfigReads::LoadConfigInForce), read in place.
  std::function<std::expected<std::shared_ptr<const std::optional<store::ConfigRecord>>,
                              base::Error>(const base::Context&)>
      load;
  const SchedulerRow& row;
  std::function<RefreshReport(const base::Context&, base::Time cycle)> refresh;
  ScheduledRefreshFailures& failures;
};

// The stored record's due time and whether auto-refresh is on; never for a record that is
// not live (none, "initialized", pending).
std::expected<RefreshDue, base::Error> StoredRefreshDue(const base::Context& ctx,
                                                        const SchedulerTask& task, base::Time now) {
  auto loaded = task.load(ctx);
  if (!loaded) return std::unexpected(loaded.error());
  const std::optional<store::ConfigRecord>& record = **loaded;
  if (!record || record->state == store::kConfigInitialized ||
      record->state == store::kConfigPendingConfirmation) {
    return RefreshDue{};
  }
  // The store returns its document normal.
  return RefreshDue{.at = task.row.next(now, record->config),
                    .active = task.row.active(record->config)};
}

base::Time Later(base::Time a, base::Time b) { return a.Before(b) ? b : a; }

struct Delay {
  std::chrono::nanoseconds wait;
  bool active;
};

// How long to sleep before the next look: 30 min after a failed read (then the failure is
// logged), 60 s while auto-refresh is off, else until the item is due but at most 60 s.
Delay SchedulerDelay(const base::Context& ctx, const SchedulerTask& task, base::Time now,
                     base::Time retry_not_before) {
  auto due = StoredRefreshDue(ctx, task, now);
  if (!due) return {.wait = kBackOff, .active = true};
  if (!due->active) return {.wait = kLongestWait, .active = false};
  const std::chrono::nanoseconds until = Later(retry_not_before, due->at).Sub(now);
  return {.wait = std::min<std::chrono::nanoseconds>(until, kLongestWait), .active = true};
}

void LogReport(const base::Logger& logger, const SchedulerRow& row, const RefreshReport& report) {
  if (report.error) {
    if (row.counts_on_failure) {
      logger.Warn(row.failed, {{"error", *report.error},
                               {row.healthy_key, report.healthy},
                               {row.failed_key, report.failed}});
    } else {
      logger.Warn(row.failed, {{"error", *report.error}});
    }
    return;
  }
  const std::initializer_list<base::LogField> counts = {{row.healthy_key, report.healthy},
                                                        {row.failed_key, report.failed}};
  if (report.failed == 0) {
    logger.Info(row.completed, counts);
  } else {
    logger.Warn(row.completed_with_errors, counts);
  }
}

void RunSchedulerLoop(const base::Context& ctx, const base::Logger& logger,
                      const SchedulerTask& task) {
  base::Time retry_not_before;
  while (true) {
    const Delay delay = SchedulerDelay(ctx, task, task.now(), retry_not_before);
    if (task.wait(ctx, std::max(delay.wait, std::chrono::nanoseconds::zero()))) return;
    if (!delay.active) continue;
    const base::Time cycle = task.now();
    auto due = StoredRefreshDue(ctx, task, cycle);
    if (!due) {
      logger.Warn(task.row.inspect_failed, {{"error", due.error()}});
      retry_not_before = cycle.Add(kBackOff);
      continue;
    }
    if (!due->active || Later(retry_not_before, due->at).After(cycle)) continue;
    retry_not_before = base::Time();
    const RefreshReport report = task.refresh(ctx, cycle);
    // A refresh works on the whole document; what it took goes back before the wait.
    json::ReleaseThreadMemory();
    LogReport(logger, task.row, report);
    if (!report.error) {
      task.failures.Clear(task.row.task);
      continue;
    }
    retry_not_before =
        cycle.Add(base::Is(*report.error, storage::kNoRoom) ? kStorageRetry : kBackOff);
    task.failures.Record({.task = std::string(task.row.task),
                          .source = std::string(task.row.source),
                          .summary = std::string(task.row.failed),
                          .at = cycle,
                          .retry_at = retry_not_before,
                          .error = report.error->Text()});
  }
}

// The refresh, once the memory it takes is held; a hold that fails (refused: the figures
// are in its error) is the refresh's failure, tried again after the back-off.
RefreshReport RefreshWithMemory(const Memory& memory, const base::Context& ctx, LargeWork work,
                                const std::function<RefreshReport()>& refresh) {
  auto hold = memory.HoldMemory(ctx, work);
  if (!hold) return RefreshReport{.error = hold.error()};
  return refresh();
}

}  // namespace

std::vector<logs::Event> Feeds::ScheduledRefreshFailureEvents() const {
  std::vector<logs::Event> events;
  for (ScheduledRefreshFailures::Failure& failure : refresh_failures_->List()) {
    logs::Event event;
    event.id = "scheduled-refresh-" + failure.task;
    event.at = failure.at;
    event.source = std::move(failure.source);
    event.kind = "scheduler.refresh_failed";
    event.severity = logs::kSeverityWarning;
    event.summary = std::move(failure.summary);
    event.fields = {{"task", std::move(failure.task)},
                    {"error", std::move(failure.error)},
                    {"retry_at", base::FormatRFC3339Nano(failure.retry_at.UTC())}};
    events.push_back(std::move(event));
  }
  return events;
}

void Feeds::RunIPReputationFeedScheduler(const base::Context& ctx, std::string_view actor,
                                         const base::Logger& logger) {
  RunSchedulerLoop(ctx, logger,
                   {.now = now_,
                    .wait = feeds_->wait,
                    .load = [this](const base::Context& c) { return reads_.LoadConfigInForce(c); },
                    .row = kIPReputationRow,
                    .refresh =
                        [this, actor](const base::Context& c, base::Time) {
                          return RefreshWithMemory(
                              memory_, c, LargeWork::kIPReputationRefresh,
                              [&] { return Report(RefreshIPReputationFeeds(c, actor)); });
                        },
                    .failures = *refresh_failures_});
}

void Feeds::RunDNSShieldFeedScheduler(const base::Context& ctx, std::string_view actor,
                                      const base::Logger& logger) {
  RunSchedulerLoop(ctx, logger,
                   {.now = now_,
                    .wait = feeds_->wait,
                    .load = [this](const base::Context& c) { return reads_.LoadConfigInForce(c); },
                    .row = kDNSShieldRow,
                    .refresh =
                        [this, actor](const base::Context& c, base::Time) {
                          return RefreshWithMemory(memory_, c, LargeWork::kShieldRefresh, [&] {
                            return Report(RefreshDNSShieldFeeds(c, actor));
                          });
                        },
                    .failures = *refresh_failures_});
}

void Feeds::RunIntrusionRuleSourceScheduler(const base::Context& ctx, std::string_view actor,
                                            const base::Logger& logger) {
  if (deps_.intrusion_rule_sources == nullptr) {
    logger.Debug("intrusion rule source scheduler disabled; no rule source refresher configured");
    return;
  }
  // The cycle's own now, so that exactly the sources found due are refreshed.
  RunSchedulerLoop(ctx, logger,
                   {.now = now_,
                    .wait = feeds_->wait,
                    .load = [this](const base::Context& c) { return reads_.LoadConfigInForce(c); },
                    .row = kRuleSourceRow,
                    .refresh =
                        [this, actor](const base::Context& c, base::Time cycle) {
                          return RefreshWithMemory(memory_, c, LargeWork::kRuleSourceRefresh, [&] {
                            return Report(RefreshDueIntrusionRuleSources(c, actor, cycle));
                          });
                        },
                    .failures = *refresh_failures_});
}

}  // namespace corvane::service
