// The WireGuard lookup structures of validation, built from the enabled interfaces of the
// normalised copy: which selector ids stand for which tunnel prefixes, which interface
// listens on which port, and which prefixes are routed to peers. Values are read as they
// stand; nothing is trimmed. The coverage tests over these prefixes live elsewhere. Pure.
#pragma once

#include <vector>

#include "base/netaddr/ip.h"
#include "config/config.h"
#include "router/validate/lookup.h"

namespace corvane::validate {

// Every interface with `enabled` true and a non-empty `id` has an entry, even when none
// of its `addresses` parses: the entries that parse as a prefix (an address without a
// length does not), unmasked, in list order. Interfaces sharing an id share one entry, the
// later interface's prefixes appended.
[[nodiscard]] WireGuardSelectorMap EnabledWireGuardSelectorPrefixes(
    const config::Config& normalized);

// The `listen_port` of every enabled interface whose port is 1 to 65535, to its `id` (may
// be empty); the later interface wins a shared port.
[[nodiscard]] WireGuardListenPortMap EnabledWireGuardListenPorts(const config::Config& normalized);

// From every enabled peer of every enabled interface, in order, each `allowed_ips` entry:
// an address as its single-host prefix (zone dropped), a prefix masked; other entries and
// prefixes of length 0 are left out.
[[nodiscard]] std::vector<netaddr::Prefix> CollectWireGuardForwardPrefixes(
    const config::Config& normalized);

}  // namespace corvane::validate
