// Entries of the daemon's event stream. Plain values with a field list; producing,
// keeping and filtering events is left to the services that emit them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/fields.h"
#include "base/time.h"

namespace corvane::logs {

inline constexpr std::string_view kSeverityInfo = "info";
inline constexpr std::string_view kSeverityWarning = "warning";
inline constexpr std::string_view kSeverityError = "error";

// One event. `id` is an origin prefix and a distinguishing part ("dhcp-lease-<mac>");
// `kind` is a dotted lower-case type ("dns.query_log.visibility_degraded"); `severity` is
// one of the kSeverity words; `fields` keys are lower case with underscores ("rule_id").
struct Event {
  std::string id;
  base::Time at;
  std::string source;
  std::string kind;
  std::string severity;
  std::string summary;
  std::map<std::string, std::string> fields;

  bool operator==(const Event&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &Event::id),
                      F("at", &Event::at),
                      F("source", &Event::source),
                      F("kind", &Event::kind),
                      F("severity", &Event::severity),
                      F("summary", &Event::summary),
                      F("fields", &Event::fields, json::kOmitEmpty)};
  }
};

}  // namespace corvane::logs
