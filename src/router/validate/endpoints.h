// The management listen address and the reachability of a gateway from the interface
// prefix it is used on. Pure; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/netaddr/ip.h"
#include "router/validate/result.h"

namespace corvane::validate {

// "host:port" with an IPv6 host in brackets. Errors, the first failing test speaking:
// "must use host:port format", "host is required", "port must be between 1 and 65535",
// and "host " followed by the host-name rule's text for a host that is neither "localhost"
// nor an address literal without a zone.
[[nodiscard]] base::Status ValidateListenAddress(std::string_view address);

// Appends at most one error after `path` (the gateway field's path): " must not be the
// interface address", " must not be the network or broadcast address" (IPv4, /30 or
// shorter) or " must be inside the selected interface prefix". Nothing when the gateway is
// invalid, the interface prefix is invalid, or the families differ (callers report that).
void ValidateGatewayReachable(const netaddr::Addr& gateway, const netaddr::Prefix& interface,
                              std::string_view path, Result& result);

}  // namespace corvane::validate
