// avahi-daemon's configuration as an mDNS reflector between the trusted LAN/OPT networks,
// and the schema check every text passes before the manager installs it. Pure; replacing
// the system's file and restarting avahi-daemon are left to the manager.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::mdns {

inline constexpr std::string_view kConfigPath = "/etc/avahi/avahi-daemon.conf";
// A configuration file holding this text anywhere is the router's own.
inline constexpr std::string_view kManagedMarker = "# Managed by Vantel router";

// What one apply of the reflector needs.
struct MDNSArtifact {
  bool enabled = false;
  std::string config;  // the avahi-daemon configuration; empty when disabled
  std::string config_path;
  std::vector<std::string> interfaces;  // the reflected interfaces, sorted

  bool operator==(const MDNSArtifact&) const = default;
};

// The artifact of a normalised copy of `config`; mDNS or the reflector switched off gives
// the disabled artifact and never fails. Errors: "mDNS reflector requires at least two
// trusted LAN/OPT interfaces", and an interface name holding a line break or NUL ("network
// lan interface name %q contains unsafe characters"). Thread-safe.
[[nodiscard]] std::expected<MDNSArtifact, base::Error> Render(const config::Config& config);

// Render of a configuration that config::Normalize gave already, for a caller that
// normalises once for many renders: the same result without another copy.
[[nodiscard]] std::expected<MDNSArtifact, base::Error> RenderNormalized(
    const config::Config& normalized);

// "stop managed mDNS reflector", or "apply mDNS reflector on br-lan, eth2".
[[nodiscard]] std::string Summary(const MDNSArtifact& artifact);

// Accepts only a text with the managed marker in the fixed schema: the sections server,
// wide-area, publish, reflector and rlimits (headers in any case), each once with exactly
// its keys, each key once with a valid value. Errors name the line counted from 1, such as
// "line 4: server.use-ipv6 must be yes or no", or what is missing at the end ("missing
// Avahi section %q", "missing Avahi setting %s.%s"). Thread-safe.
[[nodiscard]] base::Status ValidateConfigText(std::string_view text);

// The rule of one value: "is required", "must be yes or no", "must be a non-negative
// integer", or an interface-list error (allow-interfaces needs two names, deny-interfaces
// one).
[[nodiscard]] base::Status ValidateAvahiValue(std::string_view section, std::string_view key,
                                              std::string_view value);

// A comma-separated interface list of at least `minimum` valid, distinct names: "must not
// contain empty interface names", "contains invalid interface %q: %w", "duplicates
// interface %q", "requires at least %d interface(s)".
[[nodiscard]] base::Status ValidateAvahiInterfaceList(std::string_view value, int minimum);

}  // namespace corvane::mdns
