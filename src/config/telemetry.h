// The telemetry section: flow exporters.
// Plain values; the field lists give JSON keys in declaration order and write policies.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::config {

// id and enabled have no omit policy, while the other members carry kOmitEmpty. A new member also
// needs an entry in JsonFields; without one it would count in == but not appear in the JSON.
struct FlowExporterConfig {
  std::string id;
  bool enabled = false;
  std::string protocol;
  std::string collector;
  std::string source_interface;
  std::string source_network;
  std::vector<std::string> interfaces;
  int64_t sampling_rate = 0;
  // Both timeouts are kept as text, and this struct neither parses nor checks them.
  std::string active_timeout;
  std::string inactive_timeout;

  // Compares member by member, so the same interfaces in another order make two exporters unequal.
  bool operator==(const FlowExporterConfig&) const = default;
  // D has a default, so callers need not name it. FieldMaker<D> depends on it and is therefore
  // instantiated only where the list is used.
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &FlowExporterConfig::id),
                      F("enabled", &FlowExporterConfig::enabled),
                      F("protocol", &FlowExporterConfig::protocol, json::kOmitEmpty),
                      F("collector", &FlowExporterConfig::collector, json::kOmitEmpty),
                      F("source_interface", &FlowExporterConfig::source_interface, json::kOmitEmpty),
                      F("source_network", &FlowExporterConfig::source_network, json::kOmitEmpty),
                      F("interfaces", &FlowExporterConfig::interfaces, json::kOmitEmpty),
                      F("sampling_rate", &FlowExporterConfig::sampling_rate, json::kOmitEmpty),
                      F("active_timeout", &FlowExporterConfig::active_timeout, json::kOmitEmpty),
                      F("inactive_timeout", &FlowExporterConfig::inactive_timeout, json::kOmitEmpty)};
  }
};

struct FlowTelemetryConfig {
  std::vector<FlowExporterConfig> exporters;

  bool operator==(const FlowTelemetryConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("exporters", &FlowTelemetryConfig::exporters, json::kOmitEmpty)};
  }
};

// With its inner struct this gives the JSON shape {"flow":{"exporters":[...]}}; adding another
// kind of telemetry means a sibling of flow here.
struct TelemetryConfig {
  FlowTelemetryConfig flow;

  bool operator==(const TelemetryConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("flow", &TelemetryConfig::flow, json::kOmitEmpty)};
  }
};

}  // namespace corvane::config
