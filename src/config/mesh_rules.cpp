/*
 * Cleans up the texts of the mesh section without judging them. The public function copies its
 * argument and the section hook edits a whole Config directly; both go through NormalizeInPlace,
 * which walks from the gateway to its credentials, exports and policy and on to each resource, so
 * the two give the same result.
 */
#include "config/mesh_rules.h"

#include <string>

#include "config/config.h"
#include "config/detail/rules.h"
#include "config/detail/sections.h"

namespace corvane::config {
namespace {

void NormalizeResource(MeshGatewayLANResource& resource) {
  // Pointers are listed so that the loop changes the fields themselves; a list of strings would
  // trim copies. A new text field has to be added here by hand.
  for (std::string* text : {&resource.id, &resource.name, &resource.description,
                            &resource.network_id, &resource.host, &resource.device_id}) {
    detail::Trim(*text);
  }
  // Protocol is missing from the loop above because Lower trims as well: " TCP_UDP " becomes
  // "tcp_udp".
  detail::Lower(resource.protocol);
  detail::TrimList(resource.ports);
  detail::TrimList(resource.allowed_group_ids);
  detail::TrimList(resource.mesh_source_cidrs);
}

void NormalizePolicy(MeshGatewayPolicyConfig& policy) {
  for (std::string* text :
       {&policy.contract_version, &policy.policy_hash, &policy.policy_hash_algorithm,
        &policy.generated_at, &policy.expires_at, &policy.audit_correlation_id}) {
    detail::Trim(*text);
  }
  for (auto& resource : policy.resources) NormalizeResource(resource);
}

// Works in place: callers hand it a copy they own.
void NormalizeInPlace(MeshConfig& mesh) {
  MeshSiteGatewayConfig& gateway = mesh.site_gateway;
  MeshGatewayCredentials& credentials = gateway.credentials;
  for (std::string* text :
       {&gateway.coordinator_url, &gateway.coordinator_id, &gateway.router_gateway_id,
        &gateway.linked_peer_id, &gateway.mesh_interface, &credentials.token, &credentials.token_id,
        &credentials.token_name, &credentials.expires_at}) {
    detail::Trim(*text);
  }
  // An export whose id is blank after trimming is kept as an empty id, not removed.
  for (auto& network : gateway.exported_networks) {
    detail::Trim(network.network_id);
    detail::Trim(network.description);
  }
  NormalizePolicy(gateway.policy);
}

}  // namespace

MeshConfig NormalizeMeshConfig(const MeshConfig& mesh) {
  MeshConfig out = mesh;
  NormalizeInPlace(out);
  return out;
}

namespace detail {

void NormalizeMeshSection(Config& config) { NormalizeInPlace(config.mesh); }

}  // namespace detail
}  // namespace corvane::config
