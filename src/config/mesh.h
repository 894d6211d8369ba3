// The mesh section: the site-gateway settings, credentials, exports and the stored policy.
// Plain values; the field lists give JSON keys in declaration order and write policies.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "mesh/contract.h"

namespace corvane::config {

// The stored policy's resources are the contract's resources.
using MeshGatewayLANResource = mesh::LANResource;

// All four keys are left out when empty, so unset credentials encode as an empty object.
struct MeshGatewayCredentials {
  std::string token;
  std::string token_id;
  std::string token_name;
  // Held as text and not parsed here. Equality compares characters, so "2025-01-01T00:00:00Z" and
  // the same instant written with "+00:00" count as different.
  std::string expires_at;

  bool operator==(const MeshGatewayCredentials&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("token", &MeshGatewayCredentials::token, json::kOmitEmpty),
                      F("token_id", &MeshGatewayCredentials::token_id, json::kOmitEmpty),
                      F("token_name", &MeshGatewayCredentials::token_name, json::kOmitEmpty),
                      F("expires_at", &MeshGatewayCredentials::expires_at, json::kOmitEmpty)};
  }
};

// The id and the flag are written even when empty or false, so an entry with a blank id stays
// visible in the output instead of shrinking to nothing.
struct MeshGatewayNetworkExport {
  std::string network_id;
  bool enabled = false;
  std::string description;

  bool operator==(const MeshGatewayNetworkExport&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("network_id", &MeshGatewayNetworkExport::network_id),
                      F("enabled", &MeshGatewayNetworkExport::enabled),
                      F("description", &MeshGatewayNetworkExport::description, json::kOmitEmpty)};
  }
};

// Every key is left out when empty, so a gateway without a stored policy encodes this as an empty
// object. The hash and its algorithm are plain texts here: changing the resources does not update
// them, and whoever edits the list has to deal with the hash as well.
struct MeshGatewayPolicyConfig {
  std::string contract_version;
  // Version 0 is not written, so in the JSON it looks the same as no version.
  int64_t desired_policy_version = 0;
  std::string policy_hash;
  std::string policy_hash_algorithm;
  std::string generated_at;
  std::string expires_at;
  std::string audit_correlation_id;
  // Order is kept from reading to writing and counts in equality, so the same resources in another
  // sequence make two policies unequal.
  std::vector<MeshGatewayLANResource> resources;

  bool operator==(const MeshGatewayPolicyConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("contract_version", &MeshGatewayPolicyConfig::contract_version, json::kOmitEmpty),
                      F("desired_policy_version", &MeshGatewayPolicyConfig::desired_policy_version, json::kOmitEmpty),
                      F("policy_hash", &MeshGatewayPolicyConfig::policy_hash, json::kOmitEmpty),
                      F("policy_hash_algorithm", &MeshGatewayPolicyConfig::policy_hash_algorithm, json::kOmitEmpty),
                      F("generated_at", &MeshGatewayPolicyConfig::generated_at, json::kOmitEmpty),
                      F("expires_at", &MeshGatewayPolicyConfig::expires_at, json::kOmitEmpty),
                      F("audit_correlation_id", &MeshGatewayPolicyConfig::audit_correlation_id, json::kOmitEmpty),
                      F("resources", &MeshGatewayPolicyConfig::resources, json::kOmitEmpty)};
  }
};

// Credentials and policy lack the omit policy and are therefore written even when blank, as
// "credentials":{} and "policy":{}. Readers of the output can rely on both objects being there.
struct MeshSiteGatewayConfig {
  bool enabled = false;
  // A flag of its own, not the inverse of enabled: both can be true at once, and setting one
  // leaves the other alone. It is written only when true, while enabled is written in both states.
  bool emergency_disabled = false;
  std::string coordinator_url;
  std::string coordinator_id;
  std::string router_gateway_id;
  std::string linked_peer_id;
  std::string mesh_interface;
  MeshGatewayCredentials credentials;
  std::vector<MeshGatewayNetworkExport> exported_networks;
  MeshGatewayPolicyConfig policy;

  // Goes down through the credentials, the exports and the policy with its resources, so a
  // difference in one nested text makes two gateways unequal.
  bool operator==(const MeshSiteGatewayConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("enabled", &MeshSiteGatewayConfig::enabled),
                      F("emergency_disabled", &MeshSiteGatewayConfig::emergency_disabled, json::kOmitEmpty),
                      F("coordinator_url", &MeshSiteGatewayConfig::coordinator_url, json::kOmitEmpty),
                      F("coordinator_id", &MeshSiteGatewayConfig::coordinator_id, json::kOmitEmpty),
                      F("router_gateway_id", &MeshSiteGatewayConfig::router_gateway_id, json::kOmitEmpty),
                      F("linked_peer_id", &MeshSiteGatewayConfig::linked_peer_id, json::kOmitEmpty),
                      F("mesh_interface", &MeshSiteGatewayConfig::mesh_interface, json::kOmitEmpty),
                      F("credentials", &MeshSiteGatewayConfig::credentials),
                      F("exported_networks", &MeshSiteGatewayConfig::exported_networks, json::kOmitEmpty),
                      F("policy", &MeshSiteGatewayConfig::policy)};
  }
};

// A default section still writes site_gateway despite its omit policy, because the policy drops
// empty texts, lists, zeros and false flags but not an object that has content of its own. The
// gateway's enabled key is such content.
struct MeshConfig {
  MeshSiteGatewayConfig site_gateway;

  bool operator==(const MeshConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("site_gateway", &MeshConfig::site_gateway, json::kOmitEmpty)};
  }
};

}  // namespace corvane::config
