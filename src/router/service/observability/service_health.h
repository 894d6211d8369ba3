// The health entries of the observability report: the twelve parts of the router that the
// daemon runs, supervises or depends on (Service::ServiceHealth, in kServiceNames order),
// and the prefix-delegation client's runtime status (Service::IPv6PDRuntimeStatus). The
// WireGuard entry, which needs no checker, is a pure function here.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "observability/metrics/report.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config
namespace corvane::wireguard {
struct PeerStatus;
}  // namespace corvane::wireguard

namespace corvane::service {

// "wireguard": "disabled" without an enabled interface, "unavailable" outside mode "linux",
// "degraded" when the status read failed (`peers_error`) or some enabled peer of an enabled
// interface is not observed in `peers`, else "ok" with the interface count. `cfg` is
// normalised here.
[[nodiscard]] metrics::ServiceHealth WireGuardHealth(std::string_view mode,
                                                     const config::Config& cfg,
                                                     const std::vector<wireguard::PeerStatus>& peers,
                                                     const std::optional<base::Error>& peers_error,
                                                     base::Time checked_at);

}  // namespace corvane::service
