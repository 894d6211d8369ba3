// Link facts that the host interface readers produce and that reports carry: traffic
// counters and NetworkManager's view of a device. Plain values with field lists; reading
// them from the host is left to the readers.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json/fields.h"

namespace corvane::linkstate {

// Kernel counters of one interface since it appeared; every key is always written.
struct TrafficCounters {
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  uint64_t rx_packets = 0;
  uint64_t tx_packets = 0;
  uint64_t rx_errors = 0;
  uint64_t tx_errors = 0;
  uint64_t rx_dropped = 0;
  uint64_t tx_dropped = 0;

  bool operator==(const TrafficCounters&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("rx_bytes", &TrafficCounters::rx_bytes),
                      F("tx_bytes", &TrafficCounters::tx_bytes),
                      F("rx_packets", &TrafficCounters::rx_packets),
                      F("tx_packets", &TrafficCounters::tx_packets),
                      F("rx_errors", &TrafficCounters::rx_errors),
                      F("tx_errors", &TrafficCounters::tx_errors),
                      F("rx_dropped", &TrafficCounters::rx_dropped),
                      F("tx_dropped", &TrafficCounters::tx_dropped)};
  }
};

// NetworkManager's view of one device, texts as nmcli prints them ("managed" in lower case).
struct NetworkManagerState {
  std::string type;
  std::string state;
  std::string connection;
  std::string managed;

  bool operator==(const NetworkManagerState&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("type", &NetworkManagerState::type, json::kOmitEmpty),
                      F("state", &NetworkManagerState::state, json::kOmitEmpty),
                      F("connection", &NetworkManagerState::connection, json::kOmitEmpty),
                      F("managed", &NetworkManagerState::managed, json::kOmitEmpty)};
  }
};

}  // namespace corvane::linkstate
