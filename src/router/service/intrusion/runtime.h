// The host addresses the intrusion gate never blocks: the router's own (interface addresses
// and the preferred sources of routes) and the gateways of its routes, read afresh on every
// call by Intrusion::IntrusionProtectionRuntime.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/netaddr/ip.h"

namespace corvane::service {

// Both lists hold each address once (same address and zone), in the order first met, each
// through NormalizedRuntimeAddr: no unspecified or multicast address, IPv4-mapped ones as
// IPv4.
struct IntrusionRuntimeAddresses {
  std::vector<netaddr::Addr> router_addresses;
  std::vector<netaddr::Addr> gateway_addresses;

  bool operator==(const IntrusionRuntimeAddresses&) const = default;
};

// An interface address text ("192.0.2.1/24", or a bare address): its usable address.
[[nodiscard]] std::optional<netaddr::Addr> ParseRuntimeInterfaceAddress(std::string_view text);
// Appends the usable form of `addr` unless it is unusable or already listed.
void AppendUniqueAddr(std::vector<netaddr::Addr>& list, const netaddr::Addr& addr);

}  // namespace corvane::service
