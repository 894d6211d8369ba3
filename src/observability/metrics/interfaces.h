// Report records of the router's interfaces, access capabilities and WAN networks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "network/linkstate/linkstate.h"

namespace corvane::metrics {

// One interface the service knows, configured or present on the host.
struct InterfaceMetric {
  // The name is the one text value here that is written even when empty; the other strings drop
  // their keys.
  std::string name;
  std::string network_id;
  std::string role;
  std::string profile;
  // Tells a configured interface that the host lacks from one that exists. It is written even when
  // false, because the missing link values alone would not show which case applies.
  bool present = false;
  std::string hardware_addr;
  // Zero stands for no known value and drops the key, so readers should not expect "mtu":0.
  int64_t mtu = 0;
  std::string admin_state;
  std::string oper_state;
  std::string link_state;
  // Optional keeps three states apart: no value, false and true. With a plain bool, an interface
  // whose carrier could not be read would look the same as one without carrier.
  std::optional<bool> carrier;  // absent when the reader gives no value
  std::string type;
  std::string driver;
  std::string alias;
  std::string master;
  std::string parent;
  std::string address_source;
  // A nested record that may be missing as a whole. An empty optional and one holding a default
  // state compare unequal, so a filler should leave it empty when it has nothing to report.
  std::optional<linkstate::NetworkManagerState> network_manager;
  std::string address_error;
  std::string desired_address;
  // Decides how the counters are to be understood: they are written in either case, so zeros with
  // this flag false mean not read, and zeros with it true mean no traffic was counted.
  bool counters_available = false;
  std::string counter_error;
  linkstate::TrafficCounters counters;  // zero when not read

  // Defaulting this needs equality on the linkstate types too. If one of them lost its operator==,
  // this one would become deleted and comparing interfaces, or a whole report, would stop
  // compiling.
  bool operator==(const InterfaceMetric&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using M = InterfaceMetric;
    return std::tuple{F("name", &M::name),
                      F("network_id", &M::network_id, kOmitEmpty),
                      F("role", &M::role, kOmitEmpty),
                      F("profile", &M::profile, kOmitEmpty),
                      F("present", &M::present),
                      F("hardware_addr", &M::hardware_addr, kOmitEmpty),
                      F("mtu", &M::mtu, kOmitEmpty),
                      F("admin_state", &M::admin_state, kOmitEmpty),
                      F("oper_state", &M::oper_state, kOmitEmpty),
                      F("link_state", &M::link_state, kOmitEmpty),
                      F("carrier", &M::carrier, kOmitEmpty),
                      F("type", &M::type, kOmitEmpty),
                      F("driver", &M::driver, kOmitEmpty),
                      F("alias", &M::alias, kOmitEmpty),
                      F("master", &M::master, kOmitEmpty),
                      F("parent", &M::parent, kOmitEmpty),
                      F("address_source", &M::address_source, kOmitEmpty),
                      F("network_manager", &M::network_manager, kOmitEmpty),
                      F("address_error", &M::address_error, kOmitEmpty),
                      F("desired_address", &M::desired_address, kOmitEmpty),
                      F("counters_available", &M::counters_available),
                      F("counter_error", &M::counter_error, kOmitEmpty),
                      F("counters", &M::counters)};
  }
};

// One access capability from the radio and modem inventory; `state` is "unavailable" when
// the inventory gives none, is missing or failed.
struct AccessCapabilityMetrics {
  // A default record holds an empty state, not "unavailable", and the key is written regardless.
  // The filler therefore has to set the word itself when there is no inventory.
  std::string state;
  std::string backend;
  std::string reason;
  std::string observed_at;
  // The order matters beyond appearance: vectors compare element by element, so {"wlan0", "wlan1"}
  // and {"wlan1", "wlan0"} would make two otherwise equal records differ.
  std::vector<std::string> interfaces;  // sorted
  // Both capabilities share this type, so each leaves the other's count at zero, and kOmitEmpty
  // keeps that count out of the JSON. A Wi-Fi record with no radios loses the key as well; read a
  // missing count as zero.
  int64_t radios = 0;                   // Wi-Fi only
  int64_t modems = 0;                   // cellular only

  bool operator==(const AccessCapabilityMetrics&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using M = AccessCapabilityMetrics;
    return std::tuple{F("state", &M::state),
                      F("backend", &M::backend, kOmitEmpty),
                      F("reason", &M::reason, kOmitEmpty),
                      F("observed_at", &M::observed_at, kOmitEmpty),
                      F("interfaces", &M::interfaces, kOmitEmpty),
                      F("radios", &M::radios, kOmitEmpty),
                      F("modems", &M::modems, kOmitEmpty)};
  }
};

// Pairs the two capabilities as plain values, not optionals. Both keys are thus present in every
// report, and a missing radio or modem is told by the state inside its object, not by a missing
// object.
struct AccessMetrics {
  AccessCapabilityMetrics wifi;
  AccessCapabilityMetrics cellular;

  bool operator==(const AccessMetrics&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("wifi", &AccessMetrics::wifi), F("cellular", &AccessMetrics::cellular)};
  }
};

// One network whose interface role is "wan"; `status` is "ok", "warning" or "down".
struct WANMetric {
  std::string network_id;
  std::string interface;
  std::string mode;
  std::string status;
  // Written even when false, so the lack of a default route is stated outright and need not be
  // inferred from an empty observed_gateway.
  bool default_route_present = false;
  // The configured and the observed gateway are kept as two values so that a difference between
  // them stays visible in the report. Either may be empty, and then only its own key is dropped.
  std::string configured_gateway;
  std::string observed_gateway;
  std::string link_state;
  std::string oper_state;
  std::vector<std::string> reasons;

  bool operator==(const WANMetric&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using M = WANMetric;
    // The first five keys are unconditional and identify and judge the network. The rest is
    // supporting detail that appears only when there is something to say; a network with no
    // reasons has no "reasons" key, not an empty list.
    return std::tuple{F("network_id", &M::network_id),
                      F("interface", &M::interface),
                      F("mode", &M::mode),
                      F("status", &M::status),
                      F("default_route_present", &M::default_route_present),
                      F("configured_gateway", &M::configured_gateway, kOmitEmpty),
                      F("observed_gateway", &M::observed_gateway, kOmitEmpty),
                      F("link_state", &M::link_state, kOmitEmpty),
                      F("oper_state", &M::oper_state, kOmitEmpty),
                      F("reasons", &M::reasons, kOmitEmpty)};
  }
};

}  // namespace corvane::metrics
