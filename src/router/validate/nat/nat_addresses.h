// The address checks of NAT: one value of a 1:1 rule, one NPTv6 prefix, and the NAT64
// translator settings with their three value checks and the pool classification. The NAT
// rule checks call them; nothing here trims (the normalised copy already is). Pure.
#pragma once

#include <optional>
#include <string_view>

#include "base/netaddr/ip.h"
#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// Each value check appends at most one error, after the value's full path (for example
// "nat.one_to_one[2].internal_address"), and returns the parsed value only when it passed.

// Any family: " must be a valid IP address", " must be a usable unicast address".
[[nodiscard]] std::optional<netaddr::Addr> ValidateOneToOneNATAddress(std::string_view text,
                                                                      std::string_view path,
                                                                      Result& result);

// An IPv6 prefix of length 48 to 64 with host bits zero and a usable network address:
// " must be a valid IPv6 CIDR prefix", " must be an IPv6 prefix", " must have host bits set
// to zero", " prefix length must be between 48 and 64", " must be a usable unicast prefix".
[[nodiscard]] std::optional<netaddr::Prefix> ValidateNPTv6Prefix(std::string_view text,
                                                                 std::string_view path,
                                                                 Result& result);

// As ValidateNPTv6Prefix, with the lengths 32, 40, 48, 56, 64 or 96: " prefix length must be
// one of 32, 40, 48, 56, 64, or 96".
[[nodiscard]] std::optional<netaddr::Prefix> ValidateNAT64Prefix(std::string_view text,
                                                                 std::string_view path,
                                                                 Result& result);

// A plain IPv4 prefix of length 8 to 31 with host bits zero whose network address is not
// unspecified, loopback or multicast (link-local passes): " must be a valid IPv4 CIDR
// prefix", " must be an IPv4 prefix", " must have host bits set to zero", " prefix length must
// be between 8 and 31", " must be a usable IPv4 translation pool".
[[nodiscard]] std::optional<netaddr::Prefix> ValidateNAT64IPv4Pool(std::string_view text,
                                                                   std::string_view path,
                                                                   Result& result);

// A plain, usable IPv4 address: " must be a valid IPv4 address", " must be an IPv4 address"
// (also for an IPv4-mapped one), " must be a usable unicast address".
[[nodiscard]] std::optional<netaddr::Addr> ValidateNAT64IPv4Address(std::string_view text,
                                                                    std::string_view path,
                                                                    Result& result);

// True for an IPv4 pool that is private (by its network address), inside the shared
// address space 100.64.0.0/10, or inside one of the three documentation blocks.
[[nodiscard]] bool NAT64IPv4PoolLooksInternal(const netaddr::Prefix& pool);

// Judges `nat.nat64` as config::NormalizeNAT64 returns it; silent when it is disabled.
// Reads lookup.network_roles, internal_prefixes, interface_addresses and
// interface_assignments, and every WireGuard interface of `normalized`, enabled or not.
// Appends errors and the warnings on the pool class, a disabled DNS64 and
// allow_private_wkp_targets away from the well-known prefix. Messages of a walk over a map
// come in key order, which callers must not rely on.
void ValidateNAT64(const Lookup& lookup, const config::Config& normalized, Result& result);

}  // namespace corvane::validate
