// The configuration document "router-config/v0.1": the top-level record and the system section.
// Plain values; the field lists give JSON keys in declaration order and write policies.
// Beside it in this package: one header per section (network.h, dns.h, firewall.h, ...), the
// strict and lenient decoding and the compact and indented encoding (codec.h), the canonical
// normalisation (normalize.h, with the section rules of dns_rules.h, security_rules.h,
// firewall_rules.h, feature_rules.h and mesh_rules.h) and the built-in default (default.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "config/access.h"
#include "config/dns.h"
#include "config/firewall.h"
#include "config/ha.h"
#include "config/ipv6.h"
#include "config/mesh.h"
#include "config/nat.h"
#include "config/network.h"
#include "config/qos.h"
#include "config/routing.h"
#include "config/security.h"
#include "config/services.h"
#include "config/telemetry.h"
#include "config/vpn.h"

namespace corvane::config {

struct ManagementAccessConfig {
  std::vector<std::string> networks;
  bool allow_wan = false;

  bool operator==(const ManagementAccessConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("networks", &ManagementAccessConfig::networks, json::kOmitEmpty),
                      F("allow_wan", &ManagementAccessConfig::allow_wan, json::kOmitEmpty)};
  }
};

struct SystemConfig {
  std::string hostname;
  std::string management_listen;
  ManagementAccessConfig management;

  bool operator==(const SystemConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("hostname", &SystemConfig::hostname),
                      F("management_listen", &SystemConfig::management_listen),
                      F("management", &SystemConfig::management)};
  }
};

struct Config {
  std::string version;
  SystemConfig system;
  std::vector<NetworkConfig> networks;
  std::vector<InterfaceGroupConfig> interface_groups;
  std::vector<DeviceIdentity> devices;
  DNSConfig dns;
  SecurityConfig security;
  FirewallConfig firewall;
  NATConfig nat;
  RoutingConfig routing;
  ServicesConfig services;
  AccessConfig access;
  QoSConfig qos;
  HAConfig ha;
  TelemetryConfig telemetry;
  VPNConfig vpn;
  MeshConfig mesh;
  IPv6Config ipv6;
  std::map<std::string, std::string> labels;

  // Copying, moving, comparing and destroying are defined once, in config.cpp: the document
  // holds every record, and doing so inline cost each unit that did seconds of compile time
  // and megabytes of object code under the sanitizers.
  Config() = default;
  Config(const Config&);
  Config(Config&&) noexcept;
  Config& operator=(const Config&);
  Config& operator=(Config&&) noexcept;
  ~Config();
  bool operator==(const Config&) const;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("version", &Config::version),
                      F("system", &Config::system),
                      F("networks", &Config::networks, json::kNullWhenEmpty),
                      F("interface_groups", &Config::interface_groups, json::kOmitEmpty),
                      F("devices", &Config::devices, json::kOmitEmpty),
                      F("dns", &Config::dns),
                      F("security", &Config::security),
                      F("firewall", &Config::firewall),
                      F("nat", &Config::nat),
                      F("routing", &Config::routing),
                      F("services", &Config::services),
                      F("access", &Config::access),
                      F("qos", &Config::qos),
                      F("ha", &Config::ha),
                      F("telemetry", &Config::telemetry),
                      F("vpn", &Config::vpn),
                      F("mesh", &Config::mesh),
                      F("ipv6", &Config::ipv6),
                      F("labels", &Config::labels, json::kOmitEmpty)};
  }
};

}  // namespace corvane::config
