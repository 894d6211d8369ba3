// The state that the router keeps of one notification fingerprint between runs: its
// sightings, and when it was read, resolved or dismissed. The store keeps these records;
// notifications join them with the current alerts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/json/fields.h"
#include "base/time.h"

namespace corvane::notifications {

// The stored state of one notification fingerprint.
struct NotificationState {
  std::string fingerprint;
  base::Time first_seen;  // start of the current occurrence
  base::Time last_seen;
  std::optional<base::Time> read_at;
  std::optional<base::Time> resolved_at;
  std::optional<base::Time> dismissed_at;
  bool active = false;
  int64_t occurrence = 1;

  bool operator==(const NotificationState&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using R = NotificationState;
    return std::tuple{F("fingerprint", &R::fingerprint),
                      F("first_seen", &R::first_seen),
                      F("last_seen", &R::last_seen),
                      F("read_at", &R::read_at, kOmitEmpty),
                      F("resolved_at", &R::resolved_at, kOmitEmpty),
                      F("dismissed_at", &R::dismissed_at, kOmitEmpty),
                      F("active", &R::active),
                      F("occurrence", &R::occurrence)};
  }
};

}  // namespace corvane::notifications
