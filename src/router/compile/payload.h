// The payload of a plan step: a closed set of records, one per kind of host change, held
// by value. A plan read back from its JSON text holds RawPayload instead, which can be
// shown but never executed: nothing turns JSON back into a typed payload.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <variant>

#include "dhcpdns/dnsmasq/render.h"
#include "dhcpdns/ipv6pd/artifact.h"
#include "ids/intrusion/artifact.h"
#include "network/nat64/artifact.h"
#include "network/sqm/artifact.h"
#include "network/vrrp/artifact.h"
#include "observability/flowexport/artifact.h"
#include "router/compile/network_payloads.h"
#include "router/compile/route_payloads.h"
#include "router/compile/service_payloads.h"

namespace corvane::compile {

// A payload as decoded from JSON: its compact text.
struct RawPayload {
  std::string json;
  bool operator==(const RawPayload&) const = default;
};

// std::monostate is the absent payload (the key is left out of the JSON).
using Payload =
    std::variant<std::monostate, DHCPClientPayload, SysctlPayload, WireGuardPayload,
                 DefaultRoutePayload, InterfacePayload, NFTablesPayload, VRFPayload,
                 InterfaceAddressPayload, InterfaceMTUPayload, InterfaceVRFPayload, MDNSPayload,
                 VLANPayload, WANFailoverPayload, WANLoadBalancePayload, NetworkManagerPayload,
                 BondPayload, NTPPayload, StaticRoutePayload, UnboundPayload, BridgePayload,
                 dnsmasq::Artifact, PolicyRoutePayload, PPPoEClientPayload,
                 MeshGatewayPolicyPayload, ipv6pd::Artifact, nat64::Artifact,
                 intrusion::Artifact, sqm::Artifact, vrrp::Artifact, flowexport::Artifact,
                 RawPayload>;

namespace detail {
template <typename T, size_t I = 0>
constexpr size_t PayloadIndex() {
  static_assert(I < std::variant_size_v<Payload>, "not a payload type");
  if constexpr (std::is_same_v<T, std::variant_alternative_t<I, Payload>>) {
    return I;
  } else {
    return PayloadIndex<T, I + 1>();
  }
}
}  // namespace detail

// The index of payload record T in Payload, as Payload::index() reports it.
template <typename T>
inline constexpr size_t kPayloadIndex = detail::PayloadIndex<T>();

}  // namespace corvane::compile

namespace corvane::json {

class Writer;
class Value;
class DecodeContext;
template <typename T>
struct Codec;

// Writes the held record through its field list (RawPayload verbatim); reads any JSON value
// as RawPayload. Empty (left out under kOmitEmpty) when absent.
template <>
struct Codec<compile::Payload> {
  static void Write(Writer& w, const compile::Payload& p);
  static bool IsEmpty(const compile::Payload& p);
  static bool Read(const Value& v, compile::Payload& out, DecodeContext& ctx);
};

}  // namespace corvane::json
