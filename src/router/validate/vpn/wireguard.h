// Checks of the WireGuard tunnels (vpn.wireguard.interfaces): keys, endpoints, tunnel
// addresses and peers, and that ids, names, listen ports, tunnel prefixes, peer routes,
// public keys and client addresses stay unambiguous across the whole router. No message
// quotes a private or preshared key. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netaddr/ip.h"
#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// Reads, of the Lookup: `network_ids`, `interface_assignments` (interface.name -> network
// id), `profile_policy_ids` and `internal_prefixes` (network id -> masked LAN/OPT cidr).
// Interfaces and peers are checked in list order, disabled ones too (a disabled interface
// skips its key, port and address requirements; a disabled peer claims no route and no
// client address). Where one entry overlaps several others, their messages come in no
// defined order among themselves.
void ValidateWireGuardInterfaces(const IdSet& network_ids,
                                 const IdMap<std::string>& interface_assignments,
                                 const IdSet& profile_policy_ids,
                                 const IdMap<netaddr::Prefix>& internal_prefixes,
                                 const config::Config& normalized, Result& result);

// Standard base64 (with its '=' padding) of exactly 32 bytes, so 44 characters ending in
// '='. Error: "must be a base64-encoded 32-byte WireGuard key"; it never quotes the key.
[[nodiscard]] base::Status ValidateWireGuardKey(std::string_view key);

// "host:port", an IPv6 host in brackets. Errors, the first failing test speaking: "must use
// host:port format", "host is required", "port must be between 1 and 65535" (also for a
// port that is not all digits), then ValidateHostname's text for a host that is not an IP
// address.
[[nodiscard]] base::Status ValidateEndpoint(std::string_view endpoint);

// An IP address or an address with a prefix length (host bits allowed). Errors: "is
// required", "must be an IP address or CIDR prefix".
[[nodiscard]] base::Status ValidateAddressOrInterfacePrefix(std::string_view text);

// The address of a text ValidateAddressOrInterfacePrefix accepts (for a prefix, its address
// part as written); the invalid address otherwise.
[[nodiscard]] netaddr::Addr ParseAddressOrInterfacePrefixAddress(std::string_view text);

}  // namespace corvane::validate
