// A coordinator's desired policy against the contract and the router's link, and the
// candidate configuration that carries it; the conversions between the configured policy
// section and the contract's desired policy.
#include <algorithm>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "config/normalize.h"
#include "mesh/policy.h"
#include "router/service/errors.h"
#include "router/service/mesh/mesh_gateway.h"

namespace corvane::service {

// Joins two sources: the three identity fields come from the gateway itself and everything else
// from its policy section, which is why the whole gateway is the parameter. The section alone
// could not rebuild a desired policy.
mesh::DesiredPolicy MeshGatewayDesiredPolicyFromConfig(
    const config::MeshSiteGatewayConfig& gateway) {
  const config::MeshGatewayPolicyConfig& policy = gateway.policy;
  return {.contract_version = policy.contract_version,
          .coordinator_id = gateway.coordinator_id,
          .router_gateway_id = gateway.router_gateway_id,
          .linked_peer_id = gateway.linked_peer_id,
          .desired_policy_version = policy.desired_policy_version,
          .policy_hash = policy.policy_hash,
          .policy_hash_algorithm = policy.policy_hash_algorithm,
          .generated_at = policy.generated_at,
          .expires_at = policy.expires_at,
          .audit_correlation_id = policy.audit_correlation_id,
          .resources = policy.resources};
}

// Leaves out coordinator_id, router_gateway_id and linked_peer_id, which the gateway around the
// section holds. Storing the result therefore replaces the policy without changing the router's
// link.
config::MeshGatewayPolicyConfig MeshGatewayPolicyConfigFromDesired(
    const mesh::DesiredPolicy& policy) {
  return {.contract_version = policy.contract_version,
          .desired_policy_version = policy.desired_policy_version,
          .policy_hash = policy.policy_hash,
          .policy_hash_algorithm = policy.policy_hash_algorithm,
          .generated_at = policy.generated_at,
          .expires_at = policy.expires_at,
          .audit_correlation_id = policy.audit_correlation_id,
          .resources = policy.resources};
}

// Stops at the first failure, so contract version is reported before hash algorithm, and both
// before any resource.
base::Status ValidateMeshGatewayDesiredPolicyContract(const mesh::DesiredPolicy& policy) {
  if (policy.contract_version != mesh::kContractVersion) {
    return std::unexpected(base::Errorf("%w: unsupported mesh gateway policy contract %q",
                                        kErrInvalidConfig, policy.contract_version));
  }
  // Kept apart from the next check, which would otherwise report a missing algorithm as an
  // unsupported one with an empty name.
  if (policy.policy_hash_algorithm.empty()) {
    return std::unexpected(
        base::Errorf("%w: mesh gateway policy_hash_algorithm is required", kErrInvalidConfig));
  }
  if (policy.policy_hash_algorithm != mesh::kPolicyHashAlgorithm) {
    return std::unexpected(base::Errorf("%w: unsupported mesh gateway policy hash algorithm %q",
                                        kErrInvalidConfig, policy.policy_hash_algorithm));
  }
  for (const mesh::LANResource& resource : policy.resources) {
    // A disabled resource may be incomplete; its groups and source ranges are required only once
    // it is enabled.
    if (!resource.enabled) continue;
    if (resource.allowed_group_ids.empty()) {
      return std::unexpected(base::Errorf(
          "%w: enabled mesh gateway resource %q requires at least one allowed_group_id",
          kErrInvalidConfig, resource.id));
    }
    if (resource.mesh_source_cidrs.empty()) {
      return std::unexpected(base::Errorf(
          "%w: enabled mesh gateway resource %q requires at least one mesh_source_cidr",
          kErrInvalidConfig, resource.id));
    }
  }
  return {};
}

// An empty hash passes, since MeshGatewayPolicyCandidateFromConfig fills it in afterwards. The
// hash is computed over the policy exactly as given, so that caller normalizes first. Letter case
// is ignored: "AB12" matches "ab12".
base::Status VerifyMeshGatewayPolicyHash(const mesh::DesiredPolicy& policy) {
  if (policy.policy_hash.empty()) return {};
  auto hash = mesh::PolicyHash(policy);
  if (!hash) return std::unexpected(base::Errorf("hash mesh gateway policy: %w", hash.error()));
  if (!base::AsciiEqualFold(*hash, policy.policy_hash)) {
    return std::unexpected(
        base::Errorf("%w: mesh gateway policy hash mismatch", kErrInvalidConfig));
  }
  return {};
}

base::Status RequireMatchingMeshGatewayIdentity(const config::MeshSiteGatewayConfig& gateway,
                                                const mesh::DesiredPolicy& policy) {
  // Holds references into the two arguments, so the table must not outlive this call. Its order
  // decides which mismatch is reported when several differ.
  struct Pair {
    const std::string& given;
    const std::string& linked;
    const char* message;
  };
  const Pair pairs[] = {
      {policy.coordinator_id, gateway.coordinator_id,
       "%w: policy coordinator_id does not match linked Router Gateway"},
      {policy.router_gateway_id, gateway.router_gateway_id,
       "%w: policy router_gateway_id does not match linked Router Gateway"},
      {policy.linked_peer_id, gateway.linked_peer_id,
       "%w: policy linked_peer_id does not match linked Router Gateway"},
  };
  // Kept as specified: a router not linked yet (or a policy naming no one) is not compared.
  for (const Pair& p : pairs) {
    // With given "r1", linked "r2" is rejected, while linked "" or "r1" passes. The comparison is
    // exact, including letter case.
    if (!p.given.empty() && !p.linked.empty() && p.given != p.linked) {
      return std::unexpected(base::Errorf(p.message, kErrInvalidConfig));
    }
  }
  return {};
}

// Works on a normalized copy, so cfg stays as it was and a rejected policy leaves nothing half
// applied.
std::expected<config::Config, base::Error> MeshGatewayPolicyCandidateFromConfig(
    const config::Config& cfg, const mesh::DesiredPolicy& policy) {
  config::Config candidate = config::Normalize(cfg);
  mesh::DesiredPolicy normal = mesh::NormalizeDesiredPolicy(policy);
  // All three checks run while the list is built, before the loop starts; the loop only picks the
  // first failure in list order. Each check must therefore cope with a policy that an earlier one
  // has rejected.
  for (const auto& check :
       {ValidateMeshGatewayDesiredPolicyContract(normal), VerifyMeshGatewayPolicyHash(normal),
        RequireMatchingMeshGatewayIdentity(candidate.mesh.site_gateway, normal)}) {
    if (!check) return std::unexpected(check.error());
  }
  // Only a missing hash is computed, over the same normalized form the check used; a supplied one
  // has already matched and is kept.
  if (normal.policy_hash.empty()) {
    auto hash = mesh::PolicyHash(normal);
    if (!hash) return std::unexpected(base::Errorf("hash mesh gateway policy: %w", hash.error()));
    normal.policy_hash = std::move(*hash);
  }
  // Replaces the whole section, resources included, rather than merging with the old one.
  candidate.mesh.site_gateway.policy = MeshGatewayPolicyConfigFromDesired(normal);
  // Normalized again because the new section was put in after the first pass.
  return config::Normalize(std::move(candidate));
}

// Reads the version from the normalized policy and validates nothing, so a policy that would be
// rejected can still be summarized. Version 7 gives "mesh gateway policy version 7"; 0 gives the
// text without a number.
std::string MeshGatewayPolicyAuditSummary(const mesh::DesiredPolicy& policy) {
  const int64_t version = mesh::NormalizeDesiredPolicy(policy).desired_policy_version;
  if (version == 0) return "mesh gateway policy received";
  return base::Sprintf("mesh gateway policy version %d", version);
}

}  // namespace corvane::service
