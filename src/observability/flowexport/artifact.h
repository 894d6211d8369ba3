// The plan artifact of flow export: one softflowd process per exporter and interface. The
// same record is the supervisor's manifest of what it runs. Plain values; rendering and
// supervision are left to the rest of the package.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::flowexport {

struct Process {
  std::string id;  // exporter id, "-", interface
  std::string exporter_id;
  std::string protocol;  // "ipfix", "netflow_v9" or "netflow_v5"
  std::string version;   // softflowd's export version: "10", "9" or "5"
  std::string interface;
  std::string collector;
  std::string source_interface;
  int64_t sampling_rate = 0;
  std::string active_timeout;
  std::string inactive_timeout;
  std::string pid_path;
  std::string control_socket_path;

  bool operator==(const Process&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("id", &Process::id),
                      F("exporter_id", &Process::exporter_id),
                      F("protocol", &Process::protocol),
                      F("version", &Process::version),
                      F("interface", &Process::interface),
                      F("collector", &Process::collector),
                      F("source_interface", &Process::source_interface, kOmitEmpty),
                      F("sampling_rate", &Process::sampling_rate, kOmitEmpty),
                      F("active_timeout", &Process::active_timeout, kOmitEmpty),
                      F("inactive_timeout", &Process::inactive_timeout, kOmitEmpty),
                      F("pid_path", &Process::pid_path),
                      F("control_socket_path", &Process::control_socket_path)};
  }
};

// Travels whole as the payload of "telemetry.flow_export.apply"; enabled when there is a
// process.
struct Artifact {
  bool enabled = false;
  std::vector<Process> processes;  // exporter order, then interface order

  bool operator==(const Artifact&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("enabled", &Artifact::enabled),
                      F("processes", &Artifact::processes, json::kOmitEmpty)};
  }
};

}  // namespace corvane::flowexport
