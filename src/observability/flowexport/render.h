// softflowd processes from the router configuration: one per enabled flow exporter and
// listed interface, each with its own pid file and control socket. Pure; starting and
// stopping the processes is left to the supervisor.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "observability/flowexport/artifact.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::flowexport {

// The run directory of every pid file and control socket; the supervisor owns it.
inline constexpr std::string_view kRunDir = "/run/vantel-router/flowexport";

// The artifact of `config`, read from a normalised copy, exporters in order and within one
// its interfaces in order. Errors, each with an empty artifact: SoftflowdVersion's, `flow
// exporter "id" source: <cause>`, `flow exporter "id" interface "entry": <cause>`, and
// `flow exporter "id" interface "entry": process path <pid path> is already used` when two
// processes would share their files (ids differing only in case, or one interface listed
// twice). Safe to call from any number of threads at once.
[[nodiscard]] std::expected<Artifact, base::Error> Render(const config::Config& config);

// Render of a configuration that config::Normalize gave already, for a caller that
// normalises once for many renders: the same result without another copy.
[[nodiscard]] std::expected<Artifact, base::Error> RenderNormalized(
    const config::Config& normalized);

// "stop managed flow exporters" when not enabled, "apply managed %s flow exporter %s on %s"
// (protocol, exporter id, interface) for one process, else "apply %d managed flow exporter
// processes".
[[nodiscard]] std::string Summary(const Artifact& artifact);

// softflowd's export version: "10" for "ipfix", "9" for "netflow_v9", "5" for "netflow_v5".
// Errors: "sFlow requires a dedicated sFlow exporter adapter" for "sflow", "unsupported flow
// exporter protocol %q" for anything else.
[[nodiscard]] std::expected<std::string, base::Error> SoftflowdVersion(std::string_view protocol);

// The interface of the first network (in list order) whose id is the trimmed selector and
// that has an interface name, or whose interface name is the selector. Errors: "selector is
// required", "must reference a configured network id or interface name".
[[nodiscard]] std::expected<std::string, base::Error> ResolveInterface(
    std::string_view selector, const config::Config& config);

// ResolveInterface of `source_interface` when set, else of `source_network` when set, else
// the empty name.
[[nodiscard]] std::expected<std::string, base::Error> ResolveOptionalInterface(
    std::string_view source_interface, std::string_view source_network,
    const config::Config& config);

// Trimmed and in Unicode lower case; each character other than 'a'-'z', '0'-'9', '-', '.'
// and '_' as one '-'; '-' and '.' trimmed from both ends; "flow" when nothing is left.
// "Edge-eth0.100" gives "edge-eth0.100", "Edge/eth 0" gives "edge-eth-0".
[[nodiscard]] std::string SafePathID(std::string_view text);

}  // namespace corvane::flowexport
