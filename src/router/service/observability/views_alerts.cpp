// The current alerts, their notifications with the stored read and dismissed states, and
// the security envelopes. Everything is derived afresh on each call, from one observation
// of the host per call.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "alerts/alert.h"
#include "base/format.h"
#include "firewall/analyze/report.h"
#include "notifications/notification.h"
#include "observability/logs/event.h"
#include "observability/metrics/report.h"
#include "router/service/observability/observability.h"
#include "router/service/observability/observation.h"
#include "router/service/observability/views_records.h"
#include "router/service/storage/storage.h"
#include "router/store/config_store.h"
#include "security/envelope/envelope.h"

namespace corvane::service {
namespace {

// Derives alerts from recent events, the firewall analysis and the observability report, then
// joins them with stored states to make notifications. Listing, marking and clearing all rest on
// the same alert list, so they share one upper bound, this one. Work is done on the full list and
// cut to the caller's limit last. Marking and clearing first settle which fingerprints are meant
// and only then write to the store.
constexpr int64_t kAlertListMax = 500;

// 1 to 500 as given; anything else 100.
int64_t AlertListLimit(int64_t limit) { return limit >= 1 && limit <= kAlertListMax ? limit : 100; }

// Keeps the front of the list and leaves a shorter one as it is. n must not be negative: the cast
// would turn it into a huge size and nothing would be cut. The callers pass limits from
// AlertListLimit, so 1 to 500.
template <typename T>
std::vector<T> FirstN(std::vector<T> list, int64_t n) {
  if (list.size() > static_cast<size_t>(n)) list.resize(static_cast<size_t>(n));
  return list;
}

}  // namespace

std::expected<std::vector<alerts::Alert>, base::Error> Observability::ListAlerts(
    const base::Context& ctx, int64_t limit) {
  Observation observed(deps_, ctx);
  return ListAlerts(observed, limit);
}

// Takes the observation from the caller, so that a larger view can reuse what was already read
// from the host. Any of the three sources failing fails the call: no partial list is returned.
std::expected<std::vector<alerts::Alert>, base::Error> Observability::ListAlerts(
    Observation& observed, int64_t limit) {
  limit = AlertListLimit(limit);
  const base::Time now = now_().UTC();
  // Collects up to 500 events whatever the limit is. With a limit of 10, fewer events could hide
  // alerts that belong in the result; only the built list is cut to 10.
  auto events = CollectObservabilityEvents(observed, kAlertListMax);
  if (!events) return std::unexpected(events.error());
  auto analysis = FirewallAnalysis(observed.Context());
  if (!analysis) return std::unexpected(analysis.error());
  auto report = ObservabilityReport(observed);
  if (!report) return std::unexpected(report.error());
  return FirstN(alerts::Build(*events, now, *analysis, *report), limit);
}

std::expected<std::vector<notifications::Notification>, base::Error>
Observability::ListNotifications(const base::Context& ctx, int64_t limit) {
  limit = AlertListLimit(limit);
  const base::Time now = now_().UTC();
  Observation observed(deps_, ctx);
  // Asks for the full 500, not the caller's limit, so that the store is synced with the whole
  // current set and a short listing does not look as if the other alerts had gone.
  auto current = ListAlerts(observed, kAlertListMax);
  if (!current) return std::unexpected(current.error());
  auto states = store_.SyncNotificationStates(ctx, notifications::Fingerprints(*current), now);
  if (!states) return std::unexpected(states.error());
  return FirstN(notifications::FromAlerts(*current, *states, now), limit);
}

// With all set, the given fingerprints are ignored and the current notifications are listed
// instead, at most 500 of them; that listing also syncs the stored states. Otherwise the given
// ones are only normalised, not checked against current alerts.
std::expected<std::vector<std::string>, base::Error> Observability::NotificationTargets(
    const base::Context& ctx, const std::vector<std::string>& fingerprints, bool all) {
  if (!all) return notifications::NormalizeFingerprints(fingerprints);
  auto listed = ListNotifications(ctx, kAlertListMax);
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> current;
  current.reserve(listed->size());
  for (const notifications::Notification& n : *listed) current.push_back(n.fingerprint);
  return notifications::NormalizeFingerprints(current);
}

base::Status Observability::MarkNotificationsRead(const base::Context& ctx,
                                                  const std::vector<std::string>& fingerprints,
                                                  bool all) {
  auto targets = NotificationTargets(ctx, fingerprints, all);
  if (!targets) return std::unexpected(targets.error());
  // A refusal for lack of room comes back as the error, before anything is marked.
  if (auto refused = room_.RefuseWithoutRoom(ctx, StoredChange::kRecords, "")) {
    return std::unexpected(std::move(*refused));
  }
  return store_.MarkNotificationsRead(ctx, *targets, now_().UTC());
}

base::Status Observability::ClearNotifications(const base::Context& ctx,
                                               const std::vector<std::string>& fingerprints,
                                               bool all, std::string_view actor) {
  auto targets = NotificationTargets(ctx, fingerprints, all);
  if (!targets) return std::unexpected(targets.error());
  // Dismissal comes before the audit record, so a failed one is not logged as done.
  if (auto dismissed = store_.DismissNotifications(ctx, *targets, now_().UTC()); !dismissed) {
    return dismissed;
  }
  // Nothing to clear is a success and leaves no audit record.
  if (targets->empty()) return {};
  return store_.AppendAudit(
      ctx, actor, "notifications.clear",
      base::Sprintf("cleared %d notifications", static_cast<int64_t>(targets->size())));
}

std::expected<std::vector<envelope::Envelope>, base::Error> Observability::SecurityEnvelopes(
    const base::Context& ctx, int64_t limit) {
  // Out of range falls back to 250 rather than to the nearest bound: 1001 gives 250, not 1000.
  if (limit < 1 || limit > 1000) limit = 250;
  Observation observed(deps_, ctx);
  auto snapshot = SecurityEnvelopeObservationSnapshot(observed, limit);
  if (!snapshot) return std::unexpected(snapshot.error());
  return std::move(snapshot->envelopes);
}

}  // namespace corvane::service
