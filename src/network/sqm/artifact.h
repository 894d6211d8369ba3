// The plan artifact of smart queue management: the shaping policies of the WAN interfaces
// and the interfaces whose shaping goes away. Plain values; rendering and the tc work are
// left to the rest of the package.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::sqm {

// The shaping of one WAN interface in both directions.
struct Policy {
  std::string id;
  std::string network_id;
  std::string interface;
  std::string ifb_interface;  // the device that carries download shaping
  std::string algorithm;      // "cake" or "fq_codel"
  int64_t download_kbps = 0;
  int64_t upload_kbps = 0;
  std::string link_layer;  // "none", "ethernet", "atm" or "ptm"
  int64_t overhead_bytes = 0;
  bool ecn = false;
  bool nat_awareness = false;
  bool ack_filter = false;
  bool control_protect = false;

  bool operator==(const Policy&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("id", &Policy::id),
                      F("network_id", &Policy::network_id, kOmitEmpty),
                      F("interface", &Policy::interface),
                      F("ifb_interface", &Policy::ifb_interface, kOmitEmpty),
                      F("algorithm", &Policy::algorithm),
                      F("download_kbps", &Policy::download_kbps),
                      F("upload_kbps", &Policy::upload_kbps),
                      F("link_layer", &Policy::link_layer),
                      F("overhead_bytes", &Policy::overhead_bytes, kOmitEmpty),
                      F("ecn", &Policy::ecn, kOmitEmpty),
                      F("nat_awareness", &Policy::nat_awareness, kOmitEmpty),
                      F("ack_filter", &Policy::ack_filter, kOmitEmpty),
                      F("control_protect", &Policy::control_protect, kOmitEmpty)};
  }
};

// Travels whole as the payload of "network.qos.sqm.apply"; enabled when there is a policy.
struct Artifact {
  bool enabled = false;
  std::vector<Policy> policies;
  std::vector<std::string> cleanup_interfaces;  // shaping to remove; filled by the compiler

  bool operator==(const Artifact&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("enabled", &Artifact::enabled),
                      F("policies", &Artifact::policies, kOmitEmpty),
                      F("cleanup_interfaces", &Artifact::cleanup_interfaces, kOmitEmpty)};
  }
};

}  // namespace corvane::sqm
