// Coverage tests over IP prefixes and addresses, and the address family a NAT selector can
// stand for. Pure; append no message; never fail.
#pragma once

#include <string_view>
#include <vector>

#include "base/netaddr/ip.h"
#include "router/validate/lookup.h"

namespace corvane::validate {

// Whether `selector` can match addresses of `family` ("ipv6" exactly; any other text means
// IPv4). Blank and "any" match both; then, matched exactly in this order, an internal
// network id, an enabled WireGuard interface id and an address alias id match the families
// of their prefixes; an address or prefix its own family; anything else (a WAN id, an alias
// without prefixes, an unknown word) gives true and is left to the selector check.
[[nodiscard]] bool SelectorSupportsNATFamily(std::string_view selector, std::string_view family,
                                             const IdMap<netaddr::Prefix>& internal_prefixes,
                                             const WireGuardSelectorMap& wireguard,
                                             const IdMap<std::vector<netaddr::Prefix>>& aliases);

// `prefix` masked lies inside one masked entry of the same family that is not longer.
[[nodiscard]] bool PrefixCoveredByAny(const netaddr::Prefix& prefix,
                                      const std::vector<netaddr::Prefix>& list);

// `prefix` (host bits ignored) contains the address of one entry of its family.
[[nodiscard]] bool PrefixContainsAnyInterfaceAddress(const netaddr::Prefix& prefix,
                                                     const std::vector<netaddr::Prefix>& list);

// `prefix` is a single host that is the network or broadcast address of an IPv4 entry of
// length 30 or shorter.
[[nodiscard]] bool IPv4HostPrefixBoundaryInAny(const netaddr::Prefix& prefix,
                                               const std::vector<netaddr::Prefix>& list);

// An entry of the address's family contains it.
[[nodiscard]] bool AddrCoveredByAny(const netaddr::Addr& addr,
                                    const std::vector<netaddr::Prefix>& list);

// A port-forward or 1:1 NAT target lies in an internal network or behind an enabled
// WireGuard peer.
[[nodiscard]] bool PortForwardTargetRouted(const netaddr::Addr& target,
                                           const IdMap<netaddr::Prefix>& internal_prefixes,
                                           const std::vector<netaddr::Prefix>& forward_prefixes);

}  // namespace corvane::validate
