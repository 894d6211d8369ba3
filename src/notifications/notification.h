// User-facing notifications of the router's current alerts: a stable fingerprint per
// alert, and the join of alert and stored state (first and last sighting, read and
// dismissal) into one record with a title, a detail line, a route and a tab. Pure: the
// states are the store's, kept up to date by the caller before FromAlerts runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "alerts/alert.h"
#include "base/json/fields.h"
#include "base/time.h"
#include "notifications/state.h"

namespace corvane::notifications {

// A fingerprint is at most this many code points; a longer one is cut to 247, "-" and
// 8 hex digits of its hash.
inline constexpr size_t kFingerprintLimit = 256;

// One notification. Texts are whitespace-collapsed and bounded (code points): source,
// kind, severity, title, detail, alert and event id 256, summary 512; times in UTC.
struct Notification {
  std::string id;  // "noti-<8 hex digits of the fingerprint's FNV-1a>-<occurrence>"
  std::string fingerprint;
  std::string source;
  std::string kind;
  std::string severity;
  std::string status;  // always "active"
  std::string title;
  std::string summary;
  std::string detail;
  std::string route;  // "intrusion" or "health"
  std::string tab;    // always "alerts"
  std::string alert_id;
  std::string event_id;
  base::Time first_seen;
  base::Time last_seen;
  std::optional<base::Time> read_at;
  std::map<std::string, std::string> fields;  // at most 32

  bool operator==(const Notification&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using N = Notification;
    return std::tuple{F("id", &N::id),
                      F("fingerprint", &N::fingerprint),
                      F("source", &N::source),
                      F("kind", &N::kind),
                      F("severity", &N::severity),
                      F("status", &N::status),
                      F("title", &N::title),
                      F("summary", &N::summary),
                      F("detail", &N::detail, kOmitEmpty),
                      F("route", &N::route),
                      F("tab", &N::tab, kOmitEmpty),
                      F("alert_id", &N::alert_id, kOmitEmpty),
                      F("event_id", &N::event_id, kOmitEmpty),
                      F("first_seen", &N::first_seen),
                      F("last_seen", &N::last_seen),
                      F("read_at", &N::read_at, kOmitEmpty),
                      F("fields", &N::fields, kOmitEmpty)};
  }
};

using States = std::map<std::string, NotificationState>;

// The alert's fingerprint: source, kind and id, each sanitised to 256 code points, joined
// by "|"; empty when all three are empty. A joined text longer than 256 code points is
// cut (see kFingerprintLimit).
[[nodiscard]] std::string Fingerprint(const alerts::Alert& alert);

// The distinct non-empty fingerprints of the alerts, in the alerts' order: what the store
// synchronises before FromAlerts.
[[nodiscard]] std::vector<std::string> Fingerprints(const std::vector<alerts::Alert>& alerts);

// Fingerprints a client sent, each normalised as a joined fingerprint text is; empty
// results and repeats dropped, first order kept. No cap: the store takes at most 500.
[[nodiscard]] std::vector<std::string> NormalizeFingerprints(
    const std::vector<std::string>& fingerprints);

// One notification per distinct fingerprint (the first alert of each wins), joined with
// its state in `states` (a missing one: first and last seen `now`, occurrence 1, unread);
// alerts whose state is dismissed, and those without fingerprint, are left out. Sorted:
// unread first, then higher severity ("error", "failed", "critical"; then "warn",
// "warning", "degraded"; then the rest), then later last sighting, then id.
[[nodiscard]] std::vector<Notification> FromAlerts(const std::vector<alerts::Alert>& alerts,
                                                   const States& states, base::Time now);

}  // namespace corvane::notifications
