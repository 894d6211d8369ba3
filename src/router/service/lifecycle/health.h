// The liveness answer of the service (Lifecycle::Health), as the API writes it.
#pragma once

#include <string>
#include <tuple>

#include "base/json/fields.h"
#include "base/time.h"

namespace corvane::service {

// The liveness answer.
struct Health {
  std::string status;  // "ok", or "degraded" while an automatic rollback keeps failing
  base::Time started_at;
  base::Time now;
  bool config_present = false;
  std::string message = {};  // why it is degraded; empty (and left out) otherwise

  bool operator==(const Health&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("status", &Health::status), F("started_at", &Health::started_at),
                      F("now", &Health::now), F("config_present", &Health::config_present),
                      F("message", &Health::message, json::kOmitEmpty)};
  }
};

}  // namespace corvane::service
