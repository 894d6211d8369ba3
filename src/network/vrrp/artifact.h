// The plan artifact of VRRP high availability: one keepalived configuration and the groups
// it runs. Plain values; rendering and supervision are left to the rest of the package.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::vrrp {

// One VRRP group. `authentication` is the group's password in clear: never log it, and
// mask it wherever a plan is shown.
struct Instance {
  std::string id;
  std::string network_id;
  std::string interface;
  int64_t vrid = 0;
  int64_t priority = 0;
  std::vector<std::string> virtual_ips;  // keepalived form: "192.0.2.1/24 dev eth0"
  int64_t advert_interval_ms = 0;
  bool preempt = false;
  std::string authentication;

  bool operator==(const Instance&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("id", &Instance::id),
                      F("network_id", &Instance::network_id, kOmitEmpty),
                      F("interface", &Instance::interface),
                      F("vrid", &Instance::vrid),
                      F("priority", &Instance::priority),
                      F("virtual_ips", &Instance::virtual_ips),
                      F("advert_interval_ms", &Instance::advert_interval_ms),
                      F("preempt", &Instance::preempt, kOmitEmpty),
                      F("authentication", &Instance::authentication, kOmitEmpty)};
  }
};

// Travels whole as the payload of "network.ha.vrrp.apply"; enabled when there is an
// instance. `config` carries the groups' passwords too.
struct Artifact {
  bool enabled = false;
  std::string config;
  std::string config_path;
  std::string pid_path;       // keepalived's main process
  std::string vrrp_pid_path;  // its VRRP child process
  std::vector<Instance> instances;

  bool operator==(const Artifact&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("enabled", &Artifact::enabled),
                      F("config", &Artifact::config, kOmitEmpty),
                      F("config_path", &Artifact::config_path, kOmitEmpty),
                      F("pid_path", &Artifact::pid_path, kOmitEmpty),
                      F("vrrp_pid_path", &Artifact::vrrp_pid_path, kOmitEmpty),
                      F("instances", &Artifact::instances, kOmitEmpty)};
  }
};

}  // namespace corvane::vrrp
