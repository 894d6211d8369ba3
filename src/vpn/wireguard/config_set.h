// The rendered WireGuard interface files that travel inside an apply plan. Plain values;
// rendering, apply and status are left to the rest of the package.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::wireguard {

// One enabled interface. `config` holds its private key and the peers' preshared keys in
// clear: never log it, and mask it wherever a plan is shown.
struct InterfaceConfig {
  std::string id;
  std::string name;  // the Linux interface name
  std::string mode;
  std::string config_path;  // directly inside the set's config_dir
  std::string config;       // the whole wg-quick file
  int64_t listen_port = 0;  // written also when 0
  std::string endpoint;     // the public endpoint; not part of the file
  std::vector<std::string> addresses;
  int64_t peer_count = 0;  // enabled peers written into the file

  bool operator==(const InterfaceConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("id", &InterfaceConfig::id),
                      F("name", &InterfaceConfig::name),
                      F("mode", &InterfaceConfig::mode),
                      F("config_path", &InterfaceConfig::config_path),
                      F("config", &InterfaceConfig::config),
                      F("listen_port", &InterfaceConfig::listen_port),
                      F("endpoint", &InterfaceConfig::endpoint, kOmitEmpty),
                      F("addresses", &InterfaceConfig::addresses, kOmitEmpty),
                      F("peer_count", &InterfaceConfig::peer_count)};
  }
};

// The rendered set: enabled exactly when at least one interface was rendered.
struct ConfigSet {
  bool enabled = false;
  std::string config_dir;
  std::vector<InterfaceConfig> interfaces;  // configuration order

  bool operator==(const ConfigSet&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("enabled", &ConfigSet::enabled), F("config_dir", &ConfigSet::config_dir),
                      F("interfaces", &ConfigSet::interfaces, json::kOmitEmpty)};
  }
};

}  // namespace corvane::wireguard
