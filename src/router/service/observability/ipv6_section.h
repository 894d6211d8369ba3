// The IPv6 section of the observability report: whether IPv6 with DHCPv6 prefix delegation
// works as configured, from the configuration, the interface views and the prefix-delegation
// client's runtime status. Pure functions, safe from any thread; reading the host is the
// report's and the service health's.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "observability/metrics/ipv6.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config
namespace corvane::ipv6pd {
struct RuntimeStatus;
}  // namespace corvane::ipv6pd

namespace corvane::service {

struct InterfaceView;

// The section for `cfg` (normalised here), the service's interface `views` (empty when the
// listing failed), the client's `runtime` status (nullopt unless IPv6 is enabled and the
// executor mode is "linux") and the executor's `mode`. A "degraded" section never falls
// back to "warning"; `reasons` come in the order the checks ran.
[[nodiscard]] metrics::IPv6Metrics BuildIPv6Metrics(const config::Config& cfg,
                                                    const std::vector<InterfaceView>& views,
                                                    const std::optional<ipv6pd::RuntimeStatus>& runtime,
                                                    std::string_view mode);
// The same for a configuration normalised already.
[[nodiscard]] metrics::IPv6Metrics BuildIPv6MetricsOfNormal(
    const config::Config& normal, const std::vector<InterfaceView>& views,
    const std::optional<ipv6pd::RuntimeStatus>& runtime, std::string_view mode);

// The runtime member alone: "disabled" while IPv6 is, "unavailable" outside mode "linux" or
// without a status, else the process and hook state with the hook's warnings.
[[nodiscard]] metrics::IPv6PDRuntime BuildIPv6RuntimeMetrics(
    bool enabled, std::string_view mode, const std::optional<ipv6pd::RuntimeStatus>& runtime);

}  // namespace corvane::service
