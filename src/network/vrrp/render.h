// keepalived configuration from the router configuration: one VRRP instance per enabled
// ha.vrrp group, every one starting as BACKUP. Pure; running keepalived is left to the
// supervisor.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "network/vrrp/artifact.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::vrrp {

// Filled in every artifact Render returns without error, enabled or not.
inline constexpr std::string_view kConfigPath = "/run/vantel-router/vrrp/keepalived.conf";
inline constexpr std::string_view kPIDPath = "/run/vantel-router/vrrp/keepalived.pid";
inline constexpr std::string_view kVRRPPIDPath = "/run/vantel-router/vrrp/keepalived_vrrp.pid";

// The artifact of `config`, read from a normalised copy. A group finds its interface by
// its network_id (the first network of that id with an interface name), else by its
// interface (the first network of that name, or the name as written); one that finds none
// fails with `VRRP group "id" must reference a configured network id or interface`.
// Priority 0 becomes 100 and interval 0 becomes 1000 ms; nothing else is defaulted or
// checked, except that an interface, virtual address or password holding a control
// character fails (`VRRP group "id" virtual_ips[0] must not contain control characters`):
// a line break in keepalived.conf could add a notify script. Any error gives an empty
// artifact (no paths). Safe to call from any number of threads at once.
[[nodiscard]] std::expected<Artifact, base::Error> Render(const config::Config& config);

// Render of a configuration that config::Normalize gave already, for a caller that
// normalises once for many renders: the same result without another copy.
[[nodiscard]] std::expected<Artifact, base::Error> RenderNormalized(
    const config::Config& normalized);

// "stop managed VRRP high availability" when not enabled, "apply managed VRRP group %s on
// %s" for one instance, else "apply %d managed VRRP groups".
[[nodiscard]] std::string Summary(const Artifact& artifact);

}  // namespace corvane::vrrp
