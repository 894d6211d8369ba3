// The router's current alerts, derived afresh from the event stream, the firewall analysis
// and the observability report on every call: nothing is stored, and an alert that
// persists keeps its id. Read and dismissed states are the notification list's.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "base/time.h"
#include "firewall/analyze/report.h"
#include "observability/logs/event.h"
#include "observability/metrics/report.h"

namespace corvane::alerts {

// Text limits, in code points.
inline constexpr int kIDLimit = 160;
inline constexpr int kTextLimit = 256;
inline constexpr int kSummaryLimit = 512;
inline constexpr int kFieldKeyLimit = 64;
inline constexpr size_t kMaxFields = 32;

// One thing that needs attention now. `at` keeps the offset of the time it came from and
// is never before 2000-01-01T00:00:00Z; `severity` is "warning" or "error"; `status` is
// "active". Every text is whitespace-collapsed and bounded.
struct Alert {
  std::string id;
  base::Time at;
  std::string source;
  std::string kind;
  std::string severity;
  std::string status;
  std::string summary;
  std::string event_id;  // event alerts only
  std::map<std::string, std::string> fields;

  bool operator==(const Alert&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("id", &Alert::id),
                      F("at", &Alert::at),
                      F("source", &Alert::source),
                      F("kind", &Alert::kind),
                      F("severity", &Alert::severity),
                      F("status", &Alert::status),
                      F("summary", &Alert::summary),
                      F("event_id", &Alert::event_id, json::kOmitEmpty),
                      F("fields", &Alert::fields, json::kOmitEmpty)};
  }
};

// The current alerts, newest first (equal instants by id), ids unique. Sources in order:
// warning and error events; warning and error analysis findings that no firewall event
// stands for (its "finding_id" field); services not "ok" or "disabled"; routing drift
// counters; the WAN failover and load-balance runtimes. Of two candidates with one id the
// earlier stays. `now` stamps alerts without a time of their own and replaces times that
// are zero or before 2000. Pure: the inputs are not changed; safe from any thread. An
// empty result encodes as [].
[[nodiscard]] std::vector<Alert> Build(const std::vector<logs::Event>& events, base::Time now,
                                       const analyze::Report& analysis,
                                       const metrics::Report& report);

// White-space runs collapsed to one blank, none at either end, then cut to `limit` code
// points (invalid UTF-8 becomes U+FFFD only in a text that is cut); empty for a limit of
// 0 or less.
[[nodiscard]] std::string SanitizeAlertText(std::string_view text, int limit);
// Keys in byte order sanitised to 64 code points (empty ones skipped, a later key that
// sanitises to an earlier one replacing it), values to 256, at most 32 entries.
[[nodiscard]] std::map<std::string, std::string> SanitizeAlertFields(
    const std::map<std::string, std::string>& fields);
// Every text and the fields sanitised; the time as it is.
[[nodiscard]] Alert SanitizeAlert(Alert alert);
// The id part of a service: trimmed, lower-cased, and each " ", "/", "_" and "." a "-".
[[nodiscard]] std::string ServiceIDPart(std::string_view name);

}  // namespace corvane::alerts
