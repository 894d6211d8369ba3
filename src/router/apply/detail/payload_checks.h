// The compound payload checks of the Linux plan validation: the first problem of one
// payload, its text beginning with the field's label.
#pragma once

#include "base/error.h"
#include "router/compile/payload.h"

namespace corvane::apply::detail {

[[nodiscard]] base::Status ValidateBondPayload(const compile::BondPayload& p);
[[nodiscard]] base::Status ValidateBridgePayload(const compile::BridgePayload& p);
[[nodiscard]] base::Status ValidateStaticRoutePayload(const compile::StaticRoutePayload& p);
// `with_next_hop`: the interface and gateway are tested too (an ensure, not a remove).
[[nodiscard]] base::Status ValidatePolicyRoutePayload(const compile::PolicyRoutePayload& p,
                                                      bool with_next_hop);
[[nodiscard]] base::Status ValidateWANFailoverPayload(const compile::WANFailoverPayload& p);
[[nodiscard]] base::Status ValidateWANLoadBalancePayload(const compile::WANLoadBalancePayload& p);
[[nodiscard]] base::Status ValidateDNSMasqPayload(const dnsmasq::Artifact& p);
[[nodiscard]] base::Status ValidateNTPPayload(const compile::NTPPayload& p);
[[nodiscard]] base::Status ValidateNAT64Payload(const nat64::Artifact& p);
[[nodiscard]] base::Status ValidateWireGuardPayload(const compile::WireGuardPayload& p);
[[nodiscard]] base::Status ValidateSQMPayload(const sqm::Artifact& p);
[[nodiscard]] base::Status ValidateVRRPPayload(const vrrp::Artifact& p);
[[nodiscard]] base::Status ValidateFlowExportPayload(const flowexport::Artifact& p);
[[nodiscard]] base::Status ValidateIntrusionPayload(const intrusion::Artifact& p);
[[nodiscard]] base::Status ValidateMeshPayload(const compile::MeshGatewayPolicyPayload& p);

}  // namespace corvane::apply::detail
