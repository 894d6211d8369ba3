// The DHCPv6 prefix-delegation client's plan artifact: what the renderer produces and the
// manager consumes. Plain values; rendering and supervision are left to the rest of the
// package.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::ipv6pd {

// One LAN that receives a /64 out of the delegated prefix. Every key is always written.
struct LANPrefix {
  std::string network_id;
  std::string interface;
  int64_t prefix_id = 0;  // dhcpcd's SLA id inside the delegated prefix
  int64_t prefix_length = 0;
  bool slaac = false;
  bool dhcpv6 = false;
  bool router_advertisements = false;

  bool operator==(const LANPrefix&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("network_id", &LANPrefix::network_id),
                      F("interface", &LANPrefix::interface),
                      F("prefix_id", &LANPrefix::prefix_id),
                      F("prefix_length", &LANPrefix::prefix_length),
                      F("slaac", &LANPrefix::slaac),
                      F("dhcpv6", &LANPrefix::dhcpv6),
                      F("router_advertisements", &LANPrefix::router_advertisements)};
  }
};

// The client for one apply; disabled means stop it and remove its files. Travels whole as
// the payload of "services.ipv6pd.apply". Every key but enabled is left out when empty.
struct Artifact {
  bool enabled = false;
  std::string config;  // the dhcpcd configuration text
  std::string config_path;
  std::string pid_path;
  std::string hook_path;
  std::string status_path;
  std::string wan_interface;
  int64_t prefix_length = 0;
  std::string prefix_hint;
  std::vector<LANPrefix> lan_prefixes;
  std::vector<std::string> dns_servers;
  std::string router_advertiser;

  bool operator==(const Artifact&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("enabled", &Artifact::enabled),
                      F("config", &Artifact::config, kOmitEmpty),
                      F("config_path", &Artifact::config_path, kOmitEmpty),
                      F("pid_path", &Artifact::pid_path, kOmitEmpty),
                      F("hook_path", &Artifact::hook_path, kOmitEmpty),
                      F("status_path", &Artifact::status_path, kOmitEmpty),
                      F("wan_interface", &Artifact::wan_interface, kOmitEmpty),
                      F("prefix_length", &Artifact::prefix_length, kOmitEmpty),
                      F("prefix_hint", &Artifact::prefix_hint, kOmitEmpty),
                      F("lan_prefixes", &Artifact::lan_prefixes, kOmitEmpty),
                      F("dns_servers", &Artifact::dns_servers, kOmitEmpty),
                      F("router_advertiser", &Artifact::router_advertiser, kOmitEmpty)};
  }
};

}  // namespace corvane::ipv6pd
