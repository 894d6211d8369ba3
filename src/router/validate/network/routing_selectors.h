// Checks of the short texts that name networks, interfaces, gateways and address ranges:
// address selectors, policy-route selectors, static-route interfaces, WAN interface
// selectors, route gateways, failover and load-balance members and WAN probe targets.
// Each returns a bare sentence for the caller to put after the value's path and a blank;
// none appends to a Result. Maps are those of lookup.h. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "router/validate/lookup.h"

namespace corvane::validate {

// Not trimmed. Valid: "", "any" (lower case only), an id of `selector_ids`, any IP address
// (zone allowed), a CIDR prefix with host bits zero. Errors: "CIDR prefix must have host
// bits set to zero", "must be any, a configured address selector id, an IP address, or a
// CIDR prefix". Without a set only the wildcard, addresses and prefixes pass.
[[nodiscard]] base::Status ValidateAddressSelector(std::string_view selector,
                                                   const IdSet& selector_ids);
[[nodiscard]] base::Status ValidateAddressSelector(std::string_view selector);

// Trimmed; "all", "any", "default" and "0.0.0.0/0" in any case are the whole IPv4 space.
// Then, in order, an internal network id (Lookup::internal_prefixes), an enabled WireGuard
// interface id (exactly one IPv4 address required), an IPv4 address, an IPv4 prefix.
[[nodiscard]] base::Status ValidatePolicyRouteSelector(
    std::string_view selector, bool optional, const IdMap<netaddr::Prefix>& internal_prefixes,
    const WireGuardSelectorMap& wireguard);

// A network id (Lookup::network_interfaces) or an interface name (Lookup::interface_owners).
[[nodiscard]] base::Status ValidateStaticRouteInterface(
    std::string_view value, const IdMap<std::string>& network_interfaces,
    const IdMap<std::string>& interface_owners);

// A WAN network id, or the interface name of a WAN network; a text that is both is taken
// as the network id.
[[nodiscard]] base::Status ValidateWANInterfaceSelector(std::string_view value,
                                                        const IdMap<std::string>& network_roles,
                                                        const IdMap<std::string>& interface_owners);

// A non-empty gateway must be a usable address; an empty one needs a gateway configured on
// the network that `interface_selector` names (by id or interface name).
[[nodiscard]] base::Status ValidateOptionalRouteGateway(std::string_view gateway,
                                                        std::string_view interface_selector,
                                                        const IdMap<std::string>& gateways,
                                                        const IdMap<std::string>& interface_owners);

// The gateway of the network with that id, else of the network owning that interface
// name, else empty.
[[nodiscard]] std::string ResolvedGateway(std::string_view interface_selector,
                                          const IdMap<std::string>& gateways,
                                          const IdMap<std::string>& interface_owners);

// Failover and load-balance members share one rule: a WAN network id and a usable gateway,
// which may be empty when the network configures one. Texts begin with the field name
// ("network_id is required", "gateway must be a valid IP address", ...).
[[nodiscard]] base::Status ValidateFailoverMember(std::string_view network_id,
                                                  std::string_view gateway,
                                                  const IdMap<std::string>& network_roles,
                                                  const IdMap<std::string>& gateways);
[[nodiscard]] base::Status ValidateLoadBalanceMember(std::string_view network_id,
                                                     std::string_view gateway,
                                                     const IdMap<std::string>& network_roles,
                                                     const IdMap<std::string>& gateways);

// An IPv4 address other than 0.0.0.0 and multicast (loopback passes), or a host name. The
// host-name rule judges the name without its leading and trailing dots, so "example.com."
// is valid (and a duplicate of "example.com").
[[nodiscard]] base::Status ValidateProbeTarget(std::string_view target);

// The form two targets of one list are compared in: an address in standard text form,
// otherwise trimmed, stripped of leading and trailing dots and lower-cased.
[[nodiscard]] std::string CanonicalProbeTarget(std::string_view target);

}  // namespace corvane::validate
