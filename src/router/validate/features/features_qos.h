// Check of the QoS section: classes, smart queue management policies and classification
// rules. QoS has a runtime, so SQM policies and rules may be enabled; an enabled rule needs a
// class with a DSCP name and, when it names a device, a device that can be identified by an
// address, prefix or hardware address. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// qos of the normalised copy: all classes, then all SQM policies, then all rules. The maps
// are Lookup::network_roles, Lookup::interface_owners and Lookup::device_ids; device
// bindings and static leases are read from `normalized`. Errors only.
void ValidateQoS(const IdMap<std::string>& network_roles,
                 const IdMap<std::string>& interface_owners, const IdSet& device_ids,
                 const config::Config& normalized, Result& result);

// "ef", "le", "cs0" to "cs7" and "af11" to "af43" (drop precedence 1 to 3), exactly in lower
// case; the empty text passes. Error: "must be a known DSCP name".
[[nodiscard]] base::Status ValidateDSCP(std::string_view dscp);

// True when an identity of `normalized.devices` with id `device_id` has a binding for the
// rule's network (a binding without network, a rule without network, or the same network)
// of type "mac" with a hardware address, "ipv4" or "ipv6" with an address signal, or
// "static_lease" naming a lease with a signal.
[[nodiscard]] bool QoSDeviceHasClassifierSignal(std::string_view device_id,
                                                std::string_view network_id,
                                                const config::Config& normalized);

// True when a network with id `network_id` (every network when it is empty) has a DHCP
// static lease `lease_id` whose ip is an address signal or whose mac is a hardware address.
[[nodiscard]] bool QoSStaticLeaseHasClassifierSignal(std::string_view lease_id,
                                                     std::string_view network_id,
                                                     const config::Config& normalized);

// The trimmed text is an IP address or a CIDR prefix (host bits allowed).
[[nodiscard]] bool ValidQoSAddressSignal(std::string_view text);

}  // namespace corvane::validate
