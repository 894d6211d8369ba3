// Queue-management policies from the router configuration: which WAN interface each
// enabled qos.sqm entry shapes, with its IFB device for download shaping. Pure; the tc
// work is left to the SQM manager.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "network/sqm/artifact.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::sqm {

// The artifact of `config`, read from a normalised copy; `cleanup_interfaces` stays empty
// for the plan compiler to fill. An enabled entry resolves, over the WAN networks in list
// order, by its interface (a network id with an interface name, or an interface name; the
// network_id is then not consulted) or else by its network_id. One that resolves to no WAN
// network fails with `SQM policy "id" must reference a configured WAN network or
// interface`, and no artifact. Safe to call from any number of threads at once.
[[nodiscard]] std::expected<Artifact, base::Error> Render(const config::Config& config);

// Render of a configuration that config::Normalize gave already, for a caller that
// normalises once for many renders: the same result without another copy.
[[nodiscard]] std::expected<Artifact, base::Error> RenderNormalized(
    const config::Config& normalized);

// The plan step's description: "apply managed SQM policy %s on %s", "apply %d managed SQM
// policies", "remove managed SQM from %d interface(s)" or "no managed SQM policies".
[[nodiscard]] std::string Summary(const Artifact& artifact);

// "vtsqm" and the 32-bit FNV-1a hash of the trimmed, lower-cased name in lower-case hex
// without leading zeros: at most 13 characters, so the name fits the interface-name limit.
// "eth0", " ETH0 " and "Eth0" give one name.
[[nodiscard]] std::string IFBNameForInterface(std::string_view interface);

}  // namespace corvane::sqm
