// The NAT64 translator's plan artifact: what the renderer produces and the manager
// consumes. Plain values; rendering and supervision are left to the rest of the package.
#pragma once

#include <string>
#include <tuple>

#include "base/json/fields.h"

namespace corvane::nat64 {

// One apply of the translator; disabled stops it and removes its TUN device and
// configuration. Travels whole as the payload of "services.nat64.apply". Every key but
// enabled is left out when empty.
struct Artifact {
  bool enabled = false;
  std::string config;  // the whole tayga configuration
  std::string config_path;
  std::string pid_path;
  std::string data_dir;
  std::string tun_interface;
  std::string wan_network;    // id of the WAN network
  std::string wan_interface;  // its host interface name
  std::string prefix;         // IPv6 prefix in network form, such as 64:ff9b::/96
  std::string ipv4_address;   // the translator's own IPv4 address
  std::string ipv4_pool;      // dynamic pool in network form
  bool dns64 = false;
  bool allow_private_wkp_targets = false;

  bool operator==(const Artifact&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("enabled", &Artifact::enabled),
                      F("config", &Artifact::config, kOmitEmpty),
                      F("config_path", &Artifact::config_path, kOmitEmpty),
                      F("pid_path", &Artifact::pid_path, kOmitEmpty),
                      F("data_dir", &Artifact::data_dir, kOmitEmpty),
                      F("tun_interface", &Artifact::tun_interface, kOmitEmpty),
                      F("wan_network", &Artifact::wan_network, kOmitEmpty),
                      F("wan_interface", &Artifact::wan_interface, kOmitEmpty),
                      F("prefix", &Artifact::prefix, kOmitEmpty),
                      F("ipv4_address", &Artifact::ipv4_address, kOmitEmpty),
                      F("ipv4_pool", &Artifact::ipv4_pool, kOmitEmpty),
                      F("dns64", &Artifact::dns64, kOmitEmpty),
                      F("allow_private_wkp_targets", &Artifact::allow_private_wkp_targets,
                        kOmitEmpty)};
  }
};

}  // namespace corvane::nat64
