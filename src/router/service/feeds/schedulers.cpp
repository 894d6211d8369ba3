// The three refresh tasks: one loop, told apart by how they read their due time, what
// they refresh and what they log.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "router/config/normalize.h"
#include "router/service/feeds/refresh.h"
#include "router/service/feeds/schedule.h"
#include "router/service/service.h"
#include "router/store/config_record.h"
#include "router/store/config_store.h"

namespace corvane::service {
namespace {

// The longest single wait, so that a configuration change is noticed within a minute.
constexpr std::chrono::seconds kLongestWait{60};
// After a failed look at the store or a failed refresh.
constexpr std::chrono::minutes kBackOff{30};

// The fixed texts and count names of one task's records.
struct SchedulerRecords {
  std::string_view inspect_failed;
  std::string_view failed;
  std::string_view completed;
  std::string_view completed_with_errors;
  std::string_view healthy_key;
  std::string_view failed_key;
  bool counts_on_failure = false;  // the "failed" record carries the counts too
};

constexpr SchedulerRecords kIPReputationRecords{
    .inspect_failed = "IP reputation feed scheduler could not inspect config",
    .failed = "scheduled IP reputation feed refresh failed",
    .completed = "scheduled IP reputation feed refresh completed",
    .completed_with_errors = "scheduled IP reputation feed refresh completed with feed errors",
    .healthy_key = "healthy_feeds",
    .failed_key = "failed_feeds"};

constexpr SchedulerRecords kDNSShieldRecords{
    .inspect_failed = "DNS shield feed scheduler could not inspect config",
    .failed = "scheduled DNS shield feed refresh failed",
    .completed = "scheduled DNS shield feed refresh completed",
    .completed_with_errors = "scheduled DNS shield feed refresh completed with feed errors",
    .healthy_key = "healthy_feeds",
    .failed_key = "failed_feeds"};

constexpr SchedulerRecords kRuleSourceRecords{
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

struct SchedulerTask {
  std::function<base::Time()> now;
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> wait;
  std::function<std::expected<RefreshDue, base::Error>(const base::Context&, base::Time)> due;
  std::function<RefreshReport(const base::Context&, base::Time cycle)> refresh;
  const SchedulerRecords& records;
};

base::Time Later(base::Time a, base::Time b) { return a.Before(b) ? b : a; }

struct Delay {
  std::chrono::nanoseconds wait;
  bool active;
};

// How long to sleep before the next look: 30 min after a failed read (then the failure is
// logged), 60 s while auto-refresh is off, else until the item is due but at most 60 s.
Delay SchedulerDelay(const base::Context& ctx, const SchedulerTask& task, base::Time now,
                     base::Time retry_not_before) {
  auto due = task.due(ctx, now);
  if (!due) return {.wait = kBackOff, .active = true};
  if (!due->active) return {.wait = kLongestWait, .active = false};
  const std::chrono::nanoseconds until = Later(retry_not_before, due->at).Sub(now);
  return {.wait = std::min<std::chrono::nanoseconds>(until, kLongestWait), .active = true};
}

void LogReport(const base::Logger& logger, const SchedulerRecords& records,
               const RefreshReport& report) {
  if (report.error) {
    if (records.counts_on_failure) {
      logger.Warn(records.failed, {{"error", *report.error},
                                   {records.healthy_key, report.healthy},
                                   {records.failed_key, report.failed}});
    } else {
      logger.Warn(records.failed, {{"error", *report.error}});
    }
    return;
  }
  const std::initializer_list<base::LogField> counts = {{records.healthy_key, report.healthy},
                                                        {records.failed_key, report.failed}};
  if (report.failed == 0) {
    logger.Info(records.completed, counts);
  } else {
    logger.Warn(records.completed_with_errors, counts);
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
    auto due = task.due(ctx, cycle);
    if (!due) {
      logger.Warn(task.records.inspect_failed, {{"error", due.error()}});
      retry_not_before = cycle.Add(kBackOff);
      continue;
    }
    if (!due->active || Later(retry_not_before, due->at).After(cycle)) continue;
    retry_not_before = base::Time();
    const RefreshReport report = task.refresh(ctx, cycle);
    LogReport(logger, task.records, report);
    if (report.error) retry_not_before = cycle.Add(kBackOff);
  }
}

}  // namespace

std::expected<RefreshDue, base::Error> Service::StoredRefreshDue(
    const base::Context& ctx, base::Time now,
    base::Time (*next)(base::Time, const config::Config&),
    bool (*active)(const config::Config&)) const {
  auto loaded = store_.LoadConfigRecord(ctx);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded || (*loaded)->state == store::kConfigInitialized ||
      (*loaded)->state == store::kConfigPendingConfirmation) {
    return RefreshDue{};
  }
  const config::Config normalized = config::Normalize((*loaded)->config);
  return RefreshDue{.at = next(now, normalized), .active = active(normalized)};
}

void Service::RunIPReputationFeedScheduler(const base::Context& ctx, std::string_view actor,
                                           const base::Logger& logger) {
  RunSchedulerLoop(
      ctx, logger,
      SchedulerTask{.now = now_,
                    .wait = feeds_->wait,
                    .due =
                        [this](const base::Context& c, base::Time now) {
                          return StoredRefreshDue(c, now, &NextIPReputationFeedRefreshAt,
                                                  &IPReputationFeedAutoRefreshActive);
                        },
                    .refresh =
                        [this, actor](const base::Context& c, base::Time) {
                          return Report(RefreshIPReputationFeeds(c, actor));
                        },
                    .records = kIPReputationRecords});
}

void Service::RunDNSShieldFeedScheduler(const base::Context& ctx, std::string_view actor,
                                        const base::Logger& logger) {
  RunSchedulerLoop(
      ctx, logger,
      SchedulerTask{.now = now_,
                    .wait = feeds_->wait,
                    .due =
                        [this](const base::Context& c, base::Time now) {
                          return StoredRefreshDue(c, now, &NextDNSShieldFeedRefreshAt,
                                                  &DNSShieldFeedAutoRefreshActive);
                        },
                    .refresh =
                        [this, actor](const base::Context& c, base::Time) {
                          return Report(RefreshDNSShieldFeeds(c, actor));
                        },
                    .records = kDNSShieldRecords});
}

void Service::RunIntrusionRuleSourceScheduler(const base::Context& ctx, std::string_view actor,
                                              const base::Logger& logger) {
  if (deps_.intrusion_rule_sources == nullptr) {
    logger.Debug("intrusion rule source scheduler disabled; no rule source refresher configured");
    return;
  }
  RunSchedulerLoop(
      ctx, logger,
      SchedulerTask{.now = now_,
                    .wait = feeds_->wait,
                    .due =
                        [this](const base::Context& c, base::Time now) {
                          return StoredRefreshDue(c, now, &NextIntrusionRuleSourceRefreshAt,
                                                  &IntrusionRuleSourceAutoRefreshActive);
                        },
                    // The cycle's own now, so that exactly the sources found due are refreshed.
                    .refresh =
                        [this, actor](const base::Context& c, base::Time cycle) {
                          return Report(RefreshDueIntrusionRuleSources(c, actor, cycle));
                        },
                    .records = kRuleSourceRecords});
}

}  // namespace corvane::service
