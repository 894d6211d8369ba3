// The dynamic DNS refresh of Service and its background task: due providers go to the
// updater, their cleaned statuses are merged and stored with an audit record, under mu_
// only for the conditional write.
#include "router/service/core/runtime.h"
#include "router/service/wan/dynamic_dns.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/runtime_form.h"

#include <mutex>
#include <utility>

#include "base/json/thread_caches.h"
#include "base/log.h"
#include "config/default.h"
#include "config/normalize.h"
#include "dhcpdns/dyndns/updater.h"
#include "router/service/errors.h"
#include "router/service/feeds/refresh.h"
#include "router/service/memory/memory.h"
#include "router/service/storage/storage.h"
#include "router/service/wan/health.h"
#include "router/service/wan/wan.h"
#include "router/store/config_record.h"
#include "router/store/config_store.h"
#include "router/validate/validate.h"

namespace corvane::service {
namespace {

// The configuration is taken by value and moved into the answer last, because the validation and
// the statuses are read from it first; moving it earlier would leave both reading an emptied
// object.
DynamicDNSRefreshResult AnswerOf(config::Config runtime) {
  DynamicDNSRefreshResult r;
  r.validation = validate::Config(runtime);
  r.providers = runtime.dns.dynamic.statuses;
  r.config = std::move(runtime);
  return r;
}

// The updater's own failure may quote a request with a secret in it: redacted, its
// identity kept.
base::Error RedactedUpdaterError(const base::Error& err, const std::vector<std::string>& secrets) {
  std::string text = RedactDynamicDNSSecrets(err.Text(), secrets);
  // With nothing to redact, the error goes back as it came, without an extra layer of wrapping.
  if (text == err.Text()) return err;
  return base::Error::Wrapping(std::move(text), {err});
}

}  // namespace

// The null set means no filter: every enabled provider is refreshed, due or not.
RefreshOutcome<DynamicDNSRefreshResult> WAN::RefreshDynamicDNS(const base::Context& ctx,
                                                               std::string_view actor) {
  return RefreshDynamicDNSProviders(ctx, actor, nullptr);
}

// Fills the answer from the stored document first, so that a refusal further down still returns
// the current configuration beside its error. The updater is called without the lock; the write
// afterwards goes through only if the record is still the one read here.
RefreshOutcome<DynamicDNSRefreshResult> WAN::RefreshDynamicDNSProviders(
    const base::Context& ctx, std::string_view actor, const DynamicDNSProviderSet* only) {
  RefreshOutcome<DynamicDNSRefreshResult> out;
  auto loaded = reads_.LoadConfigInForce(ctx);
  if (!loaded) {
    out.error = loaded.error();
    return out;
  }
  const std::optional<store::ConfigRecord>& record = **loaded;
  if (!record) {
    out.result = AnswerOf(runtime_form_.RuntimeConfig(config::Default()));
    out.result.providers = {};
    return out;
  }
  // Two forms are kept apart from here on: `stored`, without the runtime overrides, is what gets
  // written back, while the answer and the updater's request use the form with them.
  config::Config stored = config::Normalize(record->config);
  out.result = AnswerOf(runtime_form_.RuntimeConfigOfNormal(stored));
  if (record->state == store::kConfigInitialized || !stored.dns.dynamic.enabled) return out;
  if (record->state == store::kConfigPendingConfirmation) {
    out.error = kErrPendingLiveApply;
    return out;
  }
  std::vector<config::DynamicDNSProvider> selected;
  for (const config::DynamicDNSProvider& p : stored.dns.dynamic.providers) {
    if (p.enabled && (only == nullptr || only->contains(p.id))) selected.push_back(p);
  }
  // Checked before the validation, so an invalid configuration with no provider to refresh ends
  // without an error.
  if (selected.empty()) return out;
  if (!out.result.validation.valid) {
    out.error = kErrInvalidConfig;
    return out;
  }
  if (deps_.dynamic_dns_updater == nullptr) {
    out.error = base::Error("dynamic DNS updater is not configured");
    return out;
  }
  // A copy, so that narrowing the provider list to the selected ones does not change the list in
  // the answer.
  config::Config request = out.result.config;
  request.dns.dynamic.providers = std::move(selected);
  auto fresh = deps_.dynamic_dns_updater->Refresh(ctx, request);
  if (!fresh) {
    // The secrets of all configured providers are redacted, not just those of the ones selected.
    out.error =
        RedactedUpdaterError(fresh.error(), DynamicDNSSecrets(stored.dns.dynamic.providers));
    return out;
  }
  const std::vector<config::DynamicDNSStatus> cleaned =
      SanitizeDynamicDNSStatuses(stored.dns.dynamic.providers, *fresh);
  // Statuses of providers left out of this round survive the merge: with A and B stored and only A
  // refreshed, A's is replaced and B's stays.
  stored.dns.dynamic.statuses = MergeDynamicDNSStatuses(cleaned, stored);
  // The providers have their new address; their statuses are stored only where they fit.
  if (auto refused = room_.RefuseWithoutRoom(ctx, StoredChange::kRuntimeState, actor)) {
    // The answer still shows the statuses from before the refresh, as the merged ones were not
    // stored.
    out.error = std::move(refused);
    return out;
  }
  // Taken only now, so the slow provider requests hold nobody up. A change committed in the
  // meantime is caught by comparing `updated_at` with the value read at the start, not by the
  // lock.
  std::lock_guard lock(mu_);
  auto written = store_.UpdateConfigRuntimeStateIfUnchanged(
      ctx, stored, record->updated_at,
      store::AuditInput{.actor = std::string(actor),
                        .action = std::string(kDynamicDNSRefreshAction),
                        .summary = DynamicDNSAuditSummary(cleaned)});
  // Two outcomes are told apart: an error here means the store failed, while a false value,
  // handled below, means the record had changed. Only the store failure empties the answer.
  if (!written) {
    out.result = DynamicDNSRefreshResult{};
    out.error = written.error();
    return out;
  }
  out.result = AnswerOf(runtime_form_.RuntimeConfigOfNormal(std::move(stored)));
  // Lost with the race: the providers were updated, their fresh statuses are not kept.
  if (!*written) out.error = kErrConfigChanged;
  return out;
}

// An empty optional covers the states in which a refresh would do nothing or be refused, so the
// scheduler passes over a pending confirmation without logging a failure.
std::expected<std::optional<DynamicDNSProviderSet>, base::Error> WAN::DueDynamicDNSProviders(
    const base::Context& ctx, base::Time now) const {
  auto loaded = reads_.LoadConfigInForce(ctx);
  if (!loaded) return std::unexpected(loaded.error());
  const std::optional<store::ConfigRecord>& record = **loaded;
  if (!record || record->state == store::kConfigInitialized ||
      record->state == store::kConfigPendingConfirmation) {
    return std::nullopt;
  }
  // The store returns its document normal.
  return service::DueDynamicDNSProvidersOfNormal(now, record->config);
}

std::expected<DynamicDNSNext, base::Error> WAN::NextDynamicDNSRefreshAt(const base::Context& ctx,
                                                                        base::Time now) const {
  auto loaded = reads_.LoadConfigInForce(ctx);
  if (!loaded) return std::unexpected(loaded.error());
  const std::optional<store::ConfigRecord>& record = **loaded;
  if (!record || record->state == store::kConfigInitialized ||
      record->state == store::kConfigPendingConfirmation) {
    return DynamicDNSNext{};
  }
  // The store returns its document normal.
  return DynamicDNSNext{.at = service::NextDynamicDNSRefreshAtOfNormal(now, record->config),
                        .active = DynamicDNSAutoRefreshActive(record->config)};
}

DynamicDNSDelay WAN::DynamicDNSSchedulerDelay(const base::Context& ctx, base::Time now,
                                              base::Time retry_at) const {
  auto next = NextDynamicDNSRefreshAt(ctx, now);
  // Reported as active so that a tick follows the wait, reads the store again and logs the error
  // if it persists.
  if (!next) return {.wait = kDynamicDNSStoreFailureWait, .active = true};
  // Nothing to refresh, but the wait stays short so that switching dynamic DNS on is noticed
  // within a minute.
  if (!next->active) return {.wait = kDynamicDNSLongestWait, .active = false};
  const base::Time target = retry_at.After(next->at) ? retry_at : next->at;
  std::chrono::nanoseconds wait = target.Sub(now);
  // A target already past gives zero. One 840 s ahead gives 60 s: the tick then finds nothing due
  // and the delay is worked out afresh, which picks up configuration changes made meanwhile.
  wait = std::clamp<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds::zero(),
                                              kDynamicDNSLongestWait);
  return {.wait = wait, .active = true};
}

// Returns the `retry_at` for the next round: the one passed in when nothing was due, a new one
// after a failure, the zero time after a completed refresh.
base::Time WAN::DynamicDNSSchedulerTick(const base::Context& ctx, std::string_view actor,
                                        const base::Logger& log, base::Time retry_at) {
  const base::Time now = now_();
  auto due = DueDynamicDNSProviders(ctx, now);
  if (!due) {
    log.Warn("dynamic DNS scheduler could not inspect config", {{"error", due.error()}});
    return now.Add(kDynamicDNSStoreFailureWait);
  }
  if (!*due || (*due)->empty()) return retry_at;
  std::optional<base::Error> failed;
  DynamicDNSHealth h;
  // The refresh stores the whole document: it waits its turn for the memory it takes, and
  // one the budget refuses fails as any refresh does (the figures in its error).
  if (auto hold = memory_.HoldMemory(ctx, LargeWork::kDynamicDNSRefresh); !hold) {
    failed = hold.error();
  } else {
    // `hold` lives until the end of this else branch, so the memory stays reserved for the whole
    // refresh.
    RefreshOutcome<DynamicDNSRefreshResult> refreshed =
        RefreshDynamicDNSProviders(ctx, actor, &**due);
    failed = std::move(refreshed.error);
    // Every status as it now stands counts, also those of providers that were not due.
    h = CountDynamicDNSHealth(refreshed.result.providers);
  }
  // A refresh works on the whole document; what it took goes back before the wait.
  json::ReleaseThreadMemory();
  // Called after a success too, since an outcome other than a lack of room clears the task's
  // earlier event.
  room_.NoteBackgroundStorage("dynamic-dns", "dns", "scheduled dynamic DNS refresh failed",
                              now.Add(kDynamicDNSStoreFailureWait), failed);
  if (failed) {
    log.Warn("scheduled dynamic DNS refresh failed", {{"error", *failed}});
    return now.Add(kDynamicDNSStoreFailureWait);
  }
  const std::initializer_list<base::LogField> fields = {{"healthy_providers", h.healthy},
                                                        {"failed_providers", h.failed}};
  // A provider's own error does not make the refresh a failure: it is kept in that provider's
  // status, whose shorter error interval decides when it is due again.
  if (h.failed == 0) {
    log.Info("scheduled dynamic DNS refresh completed", fields);
  } else {
    log.Warn("scheduled dynamic DNS refresh completed with provider errors", fields);
  }
  // The zero time is not after any real due time, so the providers' own schedule alone sets the
  // next target.
  return base::Time();
}

void WAN::RunDynamicDNSScheduler(const base::Context& ctx, std::string_view actor,
                                 const base::Logger* logger) {
  const base::Logger& log = logger != nullptr ? *logger : ProcessLogger();
  base::Time retry_at;
  for (;;) {
    const DynamicDNSDelay delay = DynamicDNSSchedulerDelay(ctx, now_(), retry_at);
    // A true return ends the task; the wait is the only place where the loop stops.
    if (SchedulerWait(ctx, delay.wait)) return;
    if (delay.active) retry_at = DynamicDNSSchedulerTick(ctx, actor, log, retry_at);
  }
}

}  // namespace corvane::service
