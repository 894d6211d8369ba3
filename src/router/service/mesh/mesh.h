// The mesh area: the site-gateway contract "site-gateway.v1" (pure parts in
// mesh/mesh_gateway.h): the gateway's status and inventory, and the review of a desired
// policy. No lock of the service's is taken here.
#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config
namespace corvane::store {
class ConfigStore;
}  // namespace corvane::store
namespace corvane::mesh {
struct DesiredPolicy;
struct GatewayStatus;
}  // namespace corvane::mesh

namespace corvane::service {

class Core;
class ConfigReads;
class Configuration;
class Devices;
struct ServiceDependencies;
struct ConfigReview;
struct MeshGatewayInventoryAnswer;

// Every operation may be called from many tasks at once.
class Mesh {
 public:
  Mesh(Core& core, Configuration& configuration, Devices& devices);
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  // The status of the stored (else default) configuration's gateway and policy, decided
  // by MeshGatewayStatusFrom; a store error as it is.
  [[nodiscard]] std::expected<mesh::GatewayStatus, base::Error> MeshGatewayStatus(
      const base::Context& ctx) const;
  // The LAN and OPT networks and the devices with their trust levels (a mesh::Inventory as
  // encoded); lists (and so records) the current device sightings. A configuration, reader
  // or store error as it is.
  [[nodiscard]] std::expected<MeshGatewayInventoryAnswer, base::Error> MeshGatewayInventory(
      const base::Context& ctx);
  // The stored (else default) configuration with `policy` as its policy section; the
  // contract, hash and identity refusals wrap kErrInvalidConfig. Stores nothing.
  [[nodiscard]] std::expected<config::Config, base::Error> MeshGatewayPolicyCandidate(
      const base::Context& ctx, const mesh::DesiredPolicy& policy) const;
  // The candidate reviewed as CompileConfigReview reviews any configuration (the review's
  // `config` is the candidate), each stage audited: "mesh.gateway.policy.received" (its
  // failure ends the review), then "rejected" (failures ignored) with the candidate's or
  // the review's error, which is returned, or with the validation's errors, or
  // "validated" and "planned" (a failure returned).
  [[nodiscard]] std::expected<ConfigReview, base::Error> ReviewMeshGatewayPolicy(
      const base::Context& ctx, std::string_view actor, const mesh::DesiredPolicy& policy);

 private:
  // One audit record: the actor trimmed ("mesh-gateway" when empty), the summary cleaned.
  [[nodiscard]] base::Status AppendMeshGatewayAudit(const base::Context& ctx,
                                                    std::string_view actor, std::string_view action,
                                                    std::string_view summary);

  Core& core_;
  const ConfigReads& reads_;
  Configuration& configuration_;
  Devices& devices_;
  store::ConfigStore& store_;
  const ServiceDependencies& deps_;
  const std::function<base::Time()>& now_;
};

}  // namespace corvane::service
