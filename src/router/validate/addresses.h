// Shared address rules of validation: the address-or-prefix rule and its parser, the
// usable-address predicates, the IPv4 network and broadcast tests and the table of
// special-purpose blocks. Messages that depend on the predicates belong to their callers.
// Pure; the table is built once and only read, so everything is safe from any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr/ip.h"

namespace corvane::validate {

// An IP address (an IPv6 one with or without a zone) or a CIDR prefix with host bits zero.
// Errors: "is required", "CIDR prefix must have host bits set to zero", "must be an IP
// address or CIDR prefix".
[[nodiscard]] base::Status ValidateAddressOrNetworkPrefix(std::string_view text);

// For a text that ValidateAddressOrNetworkPrefix accepts: an address as its single-host
// prefix (/32 or /128, zone dropped), a prefix masked. The invalid prefix for any text that
// is neither an address nor a prefix.
[[nodiscard]] netaddr::Prefix ParseAddressOrNetworkPrefix(std::string_view text);

// Valid, not unspecified, not loopback, not multicast; link-local passes. An IPv4-mapped
// IPv6 address is judged by its IPv4 part.
[[nodiscard]] bool UsableUnicastAddress(const netaddr::Addr& addr);
// The same rule, for gateways.
[[nodiscard]] bool UsableGatewayAddress(const netaddr::Addr& addr);
// UsableUnicastAddress, and not link-local unicast either (upstream resolvers, NTP).
[[nodiscard]] bool UsableUpstreamAddress(const netaddr::Addr& addr);
// Valid, of a length other than 0, with a network address (the prefix masked) that
// UsableUnicastAddress accepts.
[[nodiscard]] bool UsableInternalNetworkPrefix(const netaddr::Prefix& prefix);

// True when `addr` and the prefix's address are IPv4, the prefix is /30 or shorter, and
// `addr` is the prefix's network or broadcast address. Always false for /31 and /32.
[[nodiscard]] bool IPv4NetworkBoundary(const netaddr::Addr& addr, const netaddr::Prefix& prefix);
// The same test, for host addresses of tunnels and mesh resources.
[[nodiscard]] bool IPv4UsableHostBoundary(const netaddr::Addr& addr, const netaddr::Prefix& prefix);
// The broadcast address of an IPv4 prefix (every host bit set; /0 gives 255.255.255.255,
// /32 the address itself); nothing for an IPv6 or invalid prefix.
[[nodiscard]] std::optional<netaddr::Addr> IPv4Broadcast(const netaddr::Prefix& prefix);

// The 17 special-purpose blocks in their fixed order, from 0.0.0.0/8 to 2001:db8::/32;
// an address inside one is not public. Only the remote feed host test reads it. Lives for
// the whole program.
[[nodiscard]] const std::vector<netaddr::Prefix>& SpecialPurposePrefixes();

}  // namespace corvane::validate
