/*
 * Computes the policy hash and the normalised copy of a policy. PolicyHash trims each resource,
 * converts it to the hash form and passes the list to HashSorted, which sorts by id, encodes JSON
 * and digests the text; CoordinatorPolicyHash enters at HashSorted with resources already in that
 * form. The functions work on values and share no state, so they can be called in any order. A
 * failing digest is passed back as an error.
 */
#include "mesh/policy.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <openssl/evp.h>

#include "base/json/codec.h"
#include "base/text.h"

namespace corvane::mesh {
namespace {

// Unlike the configuration's list rule, blank entries are dropped: the hash must not
// depend on them.
std::vector<std::string> NormalizeStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& entry : list) {
    const std::string_view trimmed = base::TrimSpace(entry);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

// Starts from an empty record, so a field not named here is lost. Only protocol changes case; ids,
// names and hosts keep theirs, so " Web " becomes "Web".
LANResource NormalizeResource(const LANResource& in) {
  LANResource out;
  out.id = base::Trimmed(in.id);
  out.enabled = in.enabled;
  out.name = base::Trimmed(in.name);
  out.description = base::Trimmed(in.description);
  out.network_id = base::Trimmed(in.network_id);
  out.host = base::Trimmed(in.host);
  out.device_id = base::Trimmed(in.device_id);
  out.protocol = base::ToLower(base::TrimSpace(in.protocol));
  out.ports = NormalizeStrings(in.ports);
  out.allowed_group_ids = NormalizeStrings(in.allowed_group_ids);
  out.mesh_source_cidrs = NormalizeStrings(in.mesh_source_cidrs);
  return out;
}

std::expected<std::string, base::Error> Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // Sets size to 32 for SHA-256, so the loop below writes 64 digits and the rest of the array
  // stays unused.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return std::unexpected(base::Error("sha256 digest failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size_t{size} * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: a byte 0x74 gives '7' and then '4'.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

std::expected<std::string, base::Error> HashSorted(
    std::vector<RouterGatewayPolicyResource> resources) {
  // std::string compares as unsigned bytes, so this is byte order with a prefix first.
  std::stable_sort(resources.begin(), resources.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  // No resources is an absent list, which the peer encodes as null rather than [].
  const std::string text = resources.empty() ? std::string("null") : json::Encode(resources);
  return Sha256Hex(text);
}

}  // namespace

DesiredPolicy NormalizeDesiredPolicy(const DesiredPolicy& policy) {
  DesiredPolicy out;
  out.contract_version = base::Trimmed(policy.contract_version);
  out.coordinator_id = base::Trimmed(policy.coordinator_id);
  out.router_gateway_id = base::Trimmed(policy.router_gateway_id);
  out.linked_peer_id = base::Trimmed(policy.linked_peer_id);
  out.desired_policy_version = policy.desired_policy_version;
  out.policy_hash = base::Trimmed(policy.policy_hash);
  out.policy_hash_algorithm = base::Trimmed(policy.policy_hash_algorithm);
  out.generated_at = base::Trimmed(policy.generated_at);
  out.expires_at = base::Trimmed(policy.expires_at);
  out.audit_correlation_id = base::Trimmed(policy.audit_correlation_id);
  out.resources.reserve(policy.resources.size());
  for (const auto& resource : policy.resources) {
    out.resources.push_back(NormalizeResource(resource));
  }
  return out;
}

std::expected<std::string, base::Error> PolicyHash(const DesiredPolicy& policy) {
  std::vector<RouterGatewayPolicyResource> canonical;
  canonical.reserve(policy.resources.size());
  for (const auto& in : policy.resources) {
    // Runs even if the caller has already normalised; the step is idempotent, so raw and
    // normalised policies hash alike.
    LANResource r = NormalizeResource(in);
    // description is not copied, which keeps it out of the hash.
    canonical.push_back(RouterGatewayPolicyResource{
        .id = std::move(r.id),
        .name = std::move(r.name),
        .network_id = std::move(r.network_id),
        .target_address = std::move(r.host),
        .target_device_id = std::move(r.device_id),
        .protocol = std::move(r.protocol),
        .ports = std::move(r.ports),
        .allowed_group_ids = std::move(r.allowed_group_ids),
        .mesh_source_cidrs = std::move(r.mesh_source_cidrs),
        .enabled = r.enabled,
    });
  }
  return HashSorted(std::move(canonical));
}

std::expected<std::string, base::Error> CoordinatorPolicyHash(
    const std::vector<RouterGatewayPolicyResource>& resources) {
  // The parameter is taken by value, so the sort works on a copy and the caller's list keeps its
  // order. Nothing is trimmed on this path: an id " nas " would hash differently from "nas".
  return HashSorted(resources);
}

}  // namespace corvane::mesh
