// The placement test of the internal address of a 1:1 NAT rule or port forward, which both
// NAT sections share.
#pragma once

#include <string>
#include <string_view>

#include "base/netaddr/ip.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate::detail {

// The internal address of a 1:1 rule or port forward (`key` "internal_address" or
// "internal_target"), already parsed and usable: it must lie in an internal network or behind
// an enabled WireGuard peer (an error for IPv4, a warning for IPv6, whose delegated prefixes
// validation cannot see), be no internal network's network or broadcast address (one message)
// and no network's interface address (one message per network, in key order). Reads
// lookup.internal_prefixes, wireguard_forward_prefixes and interface_addresses.
void CheckNATInternalAddress(const netaddr::Addr& addr, std::string_view key,
                             const std::string& path, const Lookup& lookup, Result& result);

}  // namespace corvane::validate::detail
