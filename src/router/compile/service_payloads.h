// Payloads of the service, system, VPN, mesh and firewall steps of a plan. The drivers' own
// artifacts travel whole beside these (see payload.h). Plain values; the field lists give
// JSON keys in order and write policies.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "config/mesh.h"
#include "vpn/wireguard/config_set.h"

namespace corvane::compile {

// Both fields are written even when blank, so a default value encodes as {"key":"","value":""} and
// not as an empty object.
struct SysctlPayload {
  std::string key;  // such as "net.ipv4.ip_forward"
  std::string value;

  bool operator==(const SysctlPayload&) const = default;
  // D is only handed on to FieldMaker; the keys, their order and their policies are the same
  // whatever it is.
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // Tuple order is key order in the text, so moving an entry changes the encoded bytes even
    // though the struct stays the same.
    return std::tuple{F("key", &SysctlPayload::key), F("value", &SysctlPayload::value)};
  }
};

// The configuration texts of `config_set` hold WireGuard private and preshared keys.
struct WireGuardPayload {
  // Has no omit policy, so the nested object is written even for a disabled set with a blank
  // directory.
  wireguard::ConfigSet config_set;
  // Left out of the JSON when empty; a payload that brings nothing down has no such key.
  std::vector<std::string> disable_interfaces;  // to bring down and forget

  // Compares member by member, the configuration texts included, so a one-character change in a
  // rendered file makes two payloads differ.
  bool operator==(const WireGuardPayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("config_set", &WireGuardPayload::config_set),
                      F("disable_interfaces", &WireGuardPayload::disable_interfaces,
                        json::kOmitEmpty)};
  }
};

// None of the three keys is ever omitted, so an empty ruleset shows up as "" and not as a missing
// key.
struct NFTablesPayload {
  std::string family;
  std::string table;
  std::string ruleset;  // the whole table's text

  bool operator==(const NFTablesPayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("family", &NFTablesPayload::family),
                      F("table", &NFTablesPayload::table),
                      F("ruleset", &NFTablesPayload::ruleset)};
  }
};

// Only `enabled` is written unconditionally, so a default value encodes as just {"enabled":false}.
struct MDNSPayload {
  bool enabled = false;
  std::string config;
  std::string config_path;
  std::vector<std::string> interfaces;

  bool operator==(const MDNSPayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    // A new member needs an entry here as well: the defaulted comparison picks it up by itself,
    // but the JSON does not.
    return std::tuple{F("enabled", &MDNSPayload::enabled),
                      F("config", &MDNSPayload::config, kOmitEmpty),
                      F("config_path", &MDNSPayload::config_path, kOmitEmpty),
                      F("interfaces", &MDNSPayload::interfaces, kOmitEmpty)};
  }
};

// Callers may fill this by position, as the tests do. `interfaces` and `networks` have the same
// type, as do the three strings before them, so reordering members would still compile and put
// values under the wrong keys.
struct NTPPayload {
  bool enabled = false;
  std::string config;
  std::string config_path;
  std::string pid_path;
  std::vector<std::string> interfaces;
  std::vector<std::string> networks;

  bool operator==(const NTPPayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("enabled", &NTPPayload::enabled),
                      F("config", &NTPPayload::config, kOmitEmpty),
                      F("config_path", &NTPPayload::config_path, kOmitEmpty),
                      F("pid_path", &NTPPayload::pid_path, kOmitEmpty),
                      F("interfaces", &NTPPayload::interfaces, kOmitEmpty),
                      F("networks", &NTPPayload::networks, kOmitEmpty)};
  }
};

struct UnboundPayload {
  bool enabled = false;
  std::string config;
  std::string config_path;
  std::string pid_path;
  std::string listen_address;
  // Zero counts as empty here and drops the key, so 5335 is written as "listen_port":5335 while 0
  // leaves no trace in the text.
  int64_t listen_port = 0;

  bool operator==(const UnboundPayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("enabled", &UnboundPayload::enabled),
                      F("config", &UnboundPayload::config, kOmitEmpty),
                      F("config_path", &UnboundPayload::config_path, kOmitEmpty),
                      F("pid_path", &UnboundPayload::pid_path, kOmitEmpty),
                      F("listen_address", &UnboundPayload::listen_address, kOmitEmpty),
                      F("listen_port", &UnboundPayload::listen_port, kOmitEmpty)};
  }
};

// The two flags `enabled` and `fail_closed` are always written, so a default value encodes as
// {"enabled":false,"fail_closed":false}. Everything between them disappears when empty, zero or
// false.
struct MeshGatewayPolicyPayload {
  bool enabled = false;
  // Independent of `enabled`: both can be true at once, and this key appears only when it is true.
  bool emergency_disabled = false;
  std::string router_gateway_id;
  std::string linked_peer_id;
  std::string mesh_interface;
  std::string contract_version;
  // Version 0 is omitted, so in the JSON it cannot be told from a version that was not set.
  int64_t desired_policy_version = 0;
  std::string policy_hash;
  std::string policy_hash_algorithm;
  std::vector<std::string> exported_networks;
  std::vector<config::MeshGatewayLANResource> resources;
  bool fail_closed = false;

  // Compares the resource records too, so their type has to be equality comparable.
  bool operator==(const MeshGatewayPolicyPayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using P = MeshGatewayPolicyPayload;
    // The alias P only shortens the member pointers. `fail_closed` has no omit policy, which keeps
    // an explicit false visible to whoever reads the plan.
    return std::tuple{F("enabled", &P::enabled),
                      F("emergency_disabled", &P::emergency_disabled, kOmitEmpty),
                      F("router_gateway_id", &P::router_gateway_id, kOmitEmpty),
                      F("linked_peer_id", &P::linked_peer_id, kOmitEmpty),
                      F("mesh_interface", &P::mesh_interface, kOmitEmpty),
                      F("contract_version", &P::contract_version, kOmitEmpty),
                      F("desired_policy_version", &P::desired_policy_version, kOmitEmpty),
                      F("policy_hash", &P::policy_hash, kOmitEmpty),
                      F("policy_hash_algorithm", &P::policy_hash_algorithm, kOmitEmpty),
                      F("exported_networks", &P::exported_networks, kOmitEmpty),
                      F("resources", &P::resources, kOmitEmpty),
                      F("fail_closed", &P::fail_closed)};
  }
};

}  // namespace corvane::compile
