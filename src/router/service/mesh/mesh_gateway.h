// The service side of the site-gateway contract "site-gateway.v1": how far the router has
// taken the policy its configuration holds (status), what a coordinator may build policies
// on (inventory), and a coordinator's desired policy checked against the contract and the
// link and turned into a candidate configuration. Pure functions over values; the mesh
// area's operations that read the store, list devices, review and audit are in mesh/mesh.h.
// Enforcing a policy is the firewall's, from the configuration's mesh section.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "mesh/contract.h"
#include "router/service/devices/records.h"
#include "router/validate/result.h"

namespace corvane::service {

inline constexpr std::string_view kMeshGatewayAuditActor = "mesh-gateway";

// The network ids of the enabled exports that name one: trimmed, unique, sorted by bytes.
[[nodiscard]] std::vector<std::string> MeshGatewayEnabledExportIDs(
    const std::vector<config::MeshGatewayNetworkExport>& exports);

// The configured policy as a desired policy, its three identifiers from the section.
[[nodiscard]] mesh::DesiredPolicy MeshGatewayDesiredPolicyFromConfig(
    const config::MeshSiteGatewayConfig& gateway);
// The policy section of a desired policy; its identifiers never reach the configuration.
[[nodiscard]] config::MeshGatewayPolicyConfig MeshGatewayPolicyConfigFromDesired(
    const mesh::DesiredPolicy& policy);

// The contract's rules on a normalised policy, first failure wins, each wrapping
// kErrInvalidConfig: the contract version, the hash algorithm (required, then exact), and
// every enabled resource's allowed group and mesh source.
[[nodiscard]] base::Status ValidateMeshGatewayDesiredPolicyContract(
    const mesh::DesiredPolicy& policy);
// A given hash must be the policy's, letter case aside ("...: mesh gateway policy hash
// mismatch", wrapping kErrInvalidConfig); none given passes. A hashing failure wraps its
// cause only ("hash mesh gateway policy: ...").
[[nodiscard]] base::Status VerifyMeshGatewayPolicyHash(const mesh::DesiredPolicy& policy);
// The policy's coordinator, router gateway and linked peer ids against the section's, each
// compared exactly and only when both sides name one; kErrInvalidConfig wrapped otherwise.
[[nodiscard]] base::Status RequireMatchingMeshGatewayIdentity(
    const config::MeshSiteGatewayConfig& gateway, const mesh::DesiredPolicy& policy);

// `cfg` normalised with its policy section replaced by `policy` (normalised, checked by the
// three rules above against `cfg`'s section, its hash filled in when it carried none), and
// normalised again; everything else of the mesh section stays as configured.
[[nodiscard]] std::expected<config::Config, base::Error> MeshGatewayPolicyCandidateFromConfig(
    const config::Config& cfg, const mesh::DesiredPolicy& policy);

// "mesh gateway policy received" for version 0, else "mesh gateway policy version <n>".
[[nodiscard]] std::string MeshGatewayPolicyAuditSummary(const mesh::DesiredPolicy& policy);

// What the status is decided from.
struct MeshGatewayStatusInputs {
  const config::Config& config;        // the stored (else default) configuration, normalised
  const validate::Result& validation;  // of `config`
  std::optional<std::string_view> record_state;  // none when nothing is stored
  std::string_view executor_mode;
  bool pending_live_apply = false;
  base::Time now;
};

// Whether the live configuration carries its policy on the host: Linux mode, nothing
// pending, valid, the record confirmed or reconciled, the gateway enabled, linked and with
// its interface, the contract's version and algorithm, a version above 0 and a stored hash
// equal (letter case aside) to the hash of the configured policy.
[[nodiscard]] bool MeshGatewayDatapathApplied(const MeshGatewayStatusInputs& in);

// The status by the first rule that holds: ready/healthy (datapath applied), disabled,
// rollback_pending, emergency_disabled, rejected (the errors in last_error), unlinked,
// staged (resources or a version), ready/fail_closed. Always fail-closed.
[[nodiscard]] mesh::GatewayStatus MeshGatewayStatusFrom(const MeshGatewayStatusInputs& in);

// "conflicted", "trusted" (policy-eligible with trusted confidence), "static_lease",
// "observed" (active) or "stale".
[[nodiscard]] std::string MeshDeviceTrustLevel(const Device& device);

// The inventory of the normalised `cfg`: its "lan" and "opt" networks in order, marked
// exported when enabled among the exports, `devices` in order with their trust levels, the
// build's versions and the fixed capabilities, reported at `now`.
[[nodiscard]] mesh::Inventory MeshGatewayInventoryFrom(const config::Config& cfg,
                                                       const std::vector<Device>& devices,
                                                       base::Time now);

// The inventory as the service answers it: `inventory` without its devices, and the
// devices of one listing, whose entries of the kept static-lease devices are encoded once
// per record. Encodes as `inventory` with those devices' entries does.
struct MeshGatewayInventoryAnswer {
  mesh::Inventory inventory;
  DeviceList devices;

  // `inventory` with the devices' entries, as MeshGatewayInventoryFrom gives them.
  [[nodiscard]] mesh::Inventory Whole() const;
};

}  // namespace corvane::service

namespace corvane::json {

template <typename T>
struct Codec;
class Writer;

template <>
struct Codec<service::MeshGatewayInventoryAnswer> {
  static void Write(Writer& w, const service::MeshGatewayInventoryAnswer& v);
  static bool IsEmpty(const service::MeshGatewayInventoryAnswer& /*v*/) { return false; }
};

}  // namespace corvane::json
