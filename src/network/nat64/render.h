// The NAT64 translator (tayga) from the router configuration: its configuration text and
// the values the manager needs to set up the TUN device. Pure; running tayga and the
// device are left to the manager.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "network/nat64/artifact.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::nat64 {

inline constexpr std::string_view kConfigPath = "/run/vantel-router/nat64/tayga.conf";
inline constexpr std::string_view kPIDPath = "/run/vantel-router/nat64/tayga.pid";
inline constexpr std::string_view kDataDir = "/run/vantel-router/nat64/state";
inline constexpr std::string_view kDefaultTunInterface = "nat64";
// The translator's own IPv6 address, written when the well-known prefix translates for a
// non-global IPv4 address (tayga refuses that pairing without one). A router-owned ULA,
// outside that prefix; the manager routes it to the TUN device.
inline constexpr std::string_view kTranslatorIPv6Address = "fd64:7661:6e74::1";

// The artifact of a normalised copy of `config`; NAT64 switched off gives the disabled
// artifact (the three paths and the TUN name "nat64") and never fails. Otherwise the first
// failing check speaks: "NAT64 prefix must be a valid IPv6 CIDR prefix", "NAT64 IPv4
// address must be a valid IPv4 address", "NAT64 IPv4 pool must be a valid IPv4 CIDR
// prefix", "NAT64 interface %q must reference a configured WAN network", or a TUN name
// holding a line break or NUL ("NAT64 tun_interface %q contains unsafe characters").
// Thread-safe.
[[nodiscard]] std::expected<Artifact, base::Error> Render(const config::Config& config);

// Render of a configuration that config::Normalize gave already, for a caller that
// normalises once for many renders: the same result without another copy.
[[nodiscard]] std::expected<Artifact, base::Error> RenderNormalized(
    const config::Config& normalized);

// "apply managed NAT64 translator on nat64 via eth0" (TUN device, WAN interface), or
// "stop managed NAT64 translator".
[[nodiscard]] std::string Summary(const Artifact& artifact);

}  // namespace corvane::nat64
