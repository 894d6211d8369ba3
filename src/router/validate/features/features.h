// The feature sections of a configuration (access, QoS, HA, telemetry, OpenVPN, IPsec and
// the authentication policy): the entry that checks them all in their fixed order, the
// capability-state rule, and the small checks the section checks share. The section checks
// themselves live in features_*.h. Pure functions over the normalised copy; safe from any
// thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netaddr/ip.h"
#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// Checks every feature section of `normalized` in this order, each whatever the earlier
// ones found: the capability records, Wi-Fi, cellular and captive portals
// (ValidateAccessOrgans), then QoS, HA with config sync, telemetry, OpenVPN, IPsec and the
// authentication policy. The maps are Lookup::network_roles, Lookup::interface_owners,
// Lookup::internal_prefixes and Lookup::device_ids of the same copy. The whole-config pass
// runs it after the IP reputation and intrusion checks and before the mesh checks.
void ValidateProductOrgans(const IdMap<std::string>& network_roles,
                           const IdMap<std::string>& interface_owners,
                           const IdMap<netaddr::Prefix>& internal_prefixes, const IdSet& device_ids,
                           const config::Config& normalized, Result& result);

// The access step of the entry: the Wi-Fi and cellular capability records, then Wi-Fi,
// cellular and captive portals. `network_roles` is Lookup::network_roles.
void ValidateAccessOrgans(const IdMap<std::string>& network_roles, const config::Config& normalized,
                          Result& result);

// A capability record under `path` (such as "access.wifi.capability"); three independent
// errors: ".state " with the OneOf text over the seven capability states, ".reason must be
// 512 characters or fewer" (bytes), ".observed_at must be RFC3339".
void ValidateCapabilityState(std::string_view path, const config::CapabilityStateConfig& record,
                             Result& result);

// The OneOf test over the seven capability states, in their fixed order.
[[nodiscard]] base::Status ValidateCapabilityStateWord(std::string_view state);

// A network id of the role map (compared exactly; interface names are not accepted).
// Errors: "must reference a configured LAN/OPT network id", "must reference a LAN/OPT
// network"; and for WAN "must reference a configured WAN network id", "must reference a WAN
// network".
[[nodiscard]] base::Status ValidateLANOrOPTNetwork(std::string_view id,
                                                   const IdMap<std::string>& network_roles);
[[nodiscard]] base::Status ValidateWANNetwork(std::string_view id,
                                              const IdMap<std::string>& network_roles);

// A CIDR prefix with host bits zero whose address is neither unspecified nor multicast.
// The error text already begins with `path`: "%s must be a valid CIDR prefix", "%s must
// have host bits set to zero", "%s must be a usable network prefix"; append it unchanged
// (Result::AddErrorMessage).
[[nodiscard]] base::Status ValidateNetworkPrefix(std::string_view path, std::string_view value);

// Nothing for an empty `value`; otherwise the untrimmed text in the standard duration
// syntax, from `min` to `max` inclusive. Errors: `path` followed by " must be a duration
// such as 30m", "%s must be at least %s", "%s must be no more than %s" (the bound in the
// standard text form, such as 1m0s or 24h0m0s).
void ValidateOptionalDuration(std::string_view path, std::string_view value,
                              std::chrono::nanoseconds min, std::chrono::nanoseconds max,
                              Result& result);

// "host:port", an IPv6 host in brackets. Errors, the first failing step speaking: "must use
// host:port format", ValidateHostOrAddress's text for the host, "port is required", "port
// must be between 1 and 65535".
[[nodiscard]] base::Status ValidateHostPort(std::string_view text);

// A host name or IP address, trimmed and stripped of surrounding '[' and ']'. Errors: "host
// is required", or the text of ValidateHostname.
[[nodiscard]] base::Status ValidateHostOrAddress(std::string_view text);

// ValidateHTTPURL and the scheme https. Errors: ValidateHTTPURL's texts, "must use https".
[[nodiscard]] base::Status ValidateHTTPSURL(std::string_view text);

}  // namespace corvane::validate
