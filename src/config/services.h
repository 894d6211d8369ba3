// The services section: NTP.
// Plain values; the field lists give JSON keys in declaration order and write policies.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::config {

struct NTPConfig {
  bool enabled = false;
  std::vector<std::string> upstream_servers;
  std::vector<std::string> interfaces;

  bool operator==(const NTPConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("enabled", &NTPConfig::enabled),
                      F("upstream_servers", &NTPConfig::upstream_servers, json::kOmitEmpty),
                      F("interfaces", &NTPConfig::interfaces, json::kOmitEmpty)};
  }
};

struct ServicesConfig {
  NTPConfig ntp;

  bool operator==(const ServicesConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("ntp", &ServicesConfig::ntp)};
  }
};

}  // namespace corvane::config
