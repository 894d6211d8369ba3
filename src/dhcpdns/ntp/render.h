// chronyd's configuration from the router configuration: the served LAN/OPT networks, the
// upstream sources and the fixed daemon settings. Pure; running chronyd is left to the
// manager.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::ntp {

inline constexpr std::string_view kConfigPath = "/run/vantel-router/ntp/vantel-chrony.conf";
inline constexpr std::string_view kPIDPath = "/run/vantel-router/ntp/vantel-chronyd.pid";
// chronyd's command socket (its own default, named so that the manager's chronyc reaches
// the same one): chronyd makes its directory for its own user, which root's run directory
// would not let in. The UDP command port stays closed.
inline constexpr std::string_view kControlSocket = "/run/chrony/chronyd.sock";
// The source used when no upstream server is configured; its name gives a "pool" line.
inline constexpr std::string_view kDefaultPoolHost = "pool.ntp.org";

// What one apply of the time service needs. The paths are set also when disabled.
struct NTPArtifact {
  bool enabled = false;
  std::string config;  // the chrony configuration text; empty when disabled
  std::string config_path;
  std::string pid_path;
  std::vector<std::string> interfaces;  // of the served networks, sorted
  std::vector<std::string> networks;    // ids of the served networks, sorted

  bool operator==(const NTPArtifact&) const = default;
};

// The artifact of a normalised copy of `config`; a disabled service never fails. Errors:
// "NTP service requires at least one bindable LAN/OPT network", "NTP network %s must use a
// static IPv4 interface address", "NTP network %s must use an IPv4 CIDR", and an upstream
// holding a line break or NUL ("NTP upstream server %q contains unsafe characters").
// Thread-safe.
[[nodiscard]] std::expected<NTPArtifact, base::Error> Render(const config::Config& config);

// Render of a configuration that config::Normalize gave already, for a caller that
// normalises once for many renders: the same result without another copy.
[[nodiscard]] std::expected<NTPArtifact, base::Error> RenderNormalized(
    const config::Config& normalized);

// The chrony source line of one upstream: "pool <name> iburst" for a host name containing
// "pool" in any case, else "server <name> iburst" (address literals always).
[[nodiscard]] std::string UpstreamLine(std::string_view server);

// "apply managed NTP time service for 2 network(s)", or "stop managed NTP time service".
[[nodiscard]] std::string Summary(const NTPArtifact& artifact);

}  // namespace corvane::ntp
