// Which host interfaces the engine captures on, and the HOME_NET value, shared by the
// renderer's files only.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace corvane::suricata::detail {

// The host interfaces of the monitored names (role words, network ids or interface names,
// then WireGuard ids or names), each once, sorted. Fails only for a name holding a line
// break or NUL.
[[nodiscard]] std::expected<std::vector<std::string>, base::Error> ResolveInterfaces(
    const config::Config& config);

// "[10.8.0.0/24,192.168.10.0/24]": the masked prefixes the monitored names cover, each once,
// sorted as text; "any" when none parses.
[[nodiscard]] std::string HomeNetExpression(const config::Config& config);

}  // namespace corvane::suricata::detail
