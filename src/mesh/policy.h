// The site-gateway policy hash: one canonical SHA-256 over a policy's resources that the
// coordinator and the router compute alike, and the normalisation it starts from.
// Checking a policy is left to validation; storing and enforcing it to the service.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mesh/contract.h"

namespace corvane::mesh {

inline constexpr std::string_view kContractVersion = "site-gateway.v1";
// Names exactly the procedure of PolicyHash; a different procedure needs a new name.
inline constexpr std::string_view kPolicyHashAlgorithm = "mesh-sha256-router-policy-resources-v1";

// A copy of `policy` with every text trimmed (the contract version keeps its letter case),
// each resource's protocol lower-cased and blank entries dropped from its ports, group and
// source lists. Nothing is sorted, de-duplicated or defaulted. Pure and idempotent.
[[nodiscard]] DesiredPolicy NormalizeDesiredPolicy(const DesiredPolicy& policy);

// The hash of the policy's resources (enabled or not), 64 lower-case hex digits.
// Identity fields, version, times, correlation id, algorithm name and descriptions do not
// enter it; neither do resource order, surrounding blanks, protocol case or blank list
// entries. Fails only when the digest cannot be computed. Safe from any thread.
[[nodiscard]] std::expected<std::string, base::Error> PolicyHash(const DesiredPolicy& policy);

// The same hash over resources already in canonical form (PolicyHash ends here): sorted
// by id in byte order (stable for equal ids), encoded as compact JSON, SHA-256 in hex.
// No resources hash as the JSON text null.
[[nodiscard]] std::expected<std::string, base::Error> CoordinatorPolicyHash(
    const std::vector<RouterGatewayPolicyResource>& resources);

}  // namespace corvane::mesh
