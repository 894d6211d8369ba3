// The DHCPv6 prefix-delegation client from the router configuration: the dhcpcd
// configuration text, the WAN interface, the requested prefix and the LAN sub-prefix
// assignments. Pure; running dhcpcd is left to the manager.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dhcpdns/ipv6pd/artifact.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::ipv6pd {

// The client's files; the artifact always names these, the manager derives its own.
inline constexpr std::string_view kConfigPath = "/run/vantel-router/ipv6pd/dhcpcd-ipv6pd.conf";
inline constexpr std::string_view kPIDPath = "/run/vantel-router/ipv6pd/dhcpcd-ipv6pd.pid";
inline constexpr std::string_view kHookPath = "/run/vantel-router/ipv6pd/dhcpcd-ipv6pd-hook.sh";
inline constexpr std::string_view kStatusPath =
    "/run/vantel-router/ipv6pd/dhcpcd-ipv6pd-status.env";

// The artifact of a normalised copy of `config`. IPv6 switched off gives the disabled
// artifact (the four paths only) and never fails. Otherwise the first failing check speaks,
// with an all-empty artifact: "unsupported IPv6 mode %q", "IPv6 DHCPv6-PD requires a
// configured WAN interface", "IPv6 DHCPv6-PD requires at least one enabled LAN/OPT prefix",
// "IPv6 DHCPv6-PD prefix length must be between 48 and 64", "IPv6 DHCPv6-PD prefix hint
// must be an IPv6 prefix", or an interface name holding a line break or NUL ("network lan
// interface name %q contains unsafe characters"). Thread-safe.
[[nodiscard]] std::expected<Artifact, base::Error> Render(const config::Config& config);

// Render of a configuration that config::Normalize gave already, for a caller that
// normalises once for many renders: the same result without another copy.
[[nodiscard]] std::expected<Artifact, base::Error> RenderNormalized(
    const config::Config& normalized);

// The plan step's description: "stop managed IPv6 DHCPv6-PD runtime", or "apply IPv6
// DHCPv6-PD on eth0 for br-lan, eth2" (the LAN interfaces in the artifact's order).
[[nodiscard]] std::string Summary(const Artifact& artifact);

}  // namespace corvane::ipv6pd
