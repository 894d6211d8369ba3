// Checks of the host services that serve internal networks only: the mDNS reflector
// (dns.mdns) and the NTP server (services.ntp). Both name an internal network by its id
// or by its interface name. Messages go to the Result; pure, and safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// The upstream the NTP server follows when none is configured.
inline constexpr std::string_view kDefaultNTPUpstream = "pool.ntp.org";

// The network an internal-service selector names.
struct InternalSelectorTarget {
  std::string role;  // may be empty when the owning network has no role
  std::string network_id;

  bool operator==(const InternalSelectorTarget&) const = default;
};

// `selector` trimmed: a key of `roles` (network id -> interface.role) is that network; else
// a key of `interface_owners` (interface.name -> network id) is the owning network, with
// its role if it has one. Nothing for the empty text and anything else.
[[nodiscard]] std::optional<InternalSelectorTarget> ResolveInternalSelector(
    std::string_view selector, const IdMap<std::string>& roles,
    const IdMap<std::string>& interface_owners);

// dns.mdns. Selectors must name distinct LAN/OPT networks; a reflector needs at least two
// (without selectors, the LAN/OPT networks with an interface name count).
void ValidateMDNS(const IdMap<std::string>& roles, const IdMap<std::string>& interface_owners,
                  const config::Config& normalized, Result& result);

// services.ntp. Upstreams (kDefaultNTPUpstream when none is given) are checked and
// compared in canonical form; selectors must name distinct LAN/OPT networks that
// NTPNetworkBindable accepts, and at least one such network must exist.
void ValidateNTP(const IdMap<std::string>& roles, const IdMap<std::string>& interface_owners,
                 const config::Config& normalized, Result& result);

// The trimmed text as an IP address in standard form or a lower-cased host name. Errors:
// "is required", "must be an IP address or hostname without a scheme, path, port, or
// credentials" (for "://", '/', '#' or '@'), "must be a usable upstream NTP server address"
// (UsableUpstreamAddress refuses it), else ValidateHostname's text.
[[nodiscard]] std::expected<std::string, base::Error> ValidateNTPUpstream(std::string_view text);

// Role exactly "lan" or "opt", an interface name, and an interface address with a prefix
// length whose address is IPv4. The interface mode is not looked at.
[[nodiscard]] bool NTPNetworkBindable(const config::NetworkConfig& network);

}  // namespace corvane::validate
