// What the router transition's units share: the compile with a choice of how often the
// documents are normalised, and the service steps' decisions on normalized documents.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "config/config.h"
#include "router/compile/plan_id.h"
#include "router/compile/router_transition.h"
#include "router/compile/service_payloads.h"

namespace corvane::compile::detail {

enum class Normalization {
  kOnce,      // each document once, handed to the passes' and renderers' normalized entries
  kPerEntry,  // through the public entries, each normalising its own copy
};

// The plan's id and creation time come from `stamp` (tests fix both).
[[nodiscard]] std::expected<ApplyPlan, TransitionFailure> CompileTransition(
    const config::Config& current, const config::Config& desired, bool has_current,
    Normalization normalization, const PlanStamp& stamp = SystemPlanStamp());

// RouterTransitionPlanOfValidNormal with the plan's id and time from `stamp`.
[[nodiscard]] std::expected<ApplyPlan, TransitionFailure> CompileValidatedNormal(
    const config::Config& current, const config::Config& desired, bool has_current,
    const PlanStamp& stamp = SystemPlanStamp());

// Whether the live configuration ran a service, on a normalized `live`; all false without
// `has_current`.
struct WasManaged {
  bool unbound = false;
  bool ipv6pd = false;
  bool ntp = false;
  bool mdns = false;
  bool nat64 = false;
  bool sqm = false;
  bool vrrp = false;
  bool flow_export = false;
  bool intrusion = false;
  bool mesh_policy = false;
};
[[nodiscard]] WasManaged WasManagedOf(const config::Config& live, bool has_current);

[[nodiscard]] bool MeshGatewayPolicyWasManaged(const config::Config& config);
[[nodiscard]] bool NeedsIPv4Forwarding(const config::Config& want);
[[nodiscard]] bool NeedsIPv6Forwarding(const config::Config& want);

// The WAN interfaces whose queue management goes away, in live policy order.
[[nodiscard]] std::vector<std::string> StaleSQMInterfaces(const config::Config& live,
                                                          const config::Config& want,
                                                          bool has_current);
// The live WireGuard interface names that no enabled desired interface keeps.
[[nodiscard]] std::vector<std::string> StaleWireGuardInterfaces(const config::Config& live,
                                                                const config::Config& want,
                                                                bool has_current);

[[nodiscard]] MeshGatewayPolicyPayload MeshGatewayPolicyPayloadOf(const config::Config& want);
[[nodiscard]] std::string MeshGatewayPolicyDescription(const MeshGatewayPolicyPayload& payload);

}  // namespace corvane::compile::detail
