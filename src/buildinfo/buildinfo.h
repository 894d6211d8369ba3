// Facts about the build that the daemon reports about itself, fixed when it is built,
// and the version text shown to people. The daemon only; the control tool carries none.
#pragma once

#include <string>
#include <string_view>

namespace corvane::buildinfo {

// The release version without a leading "v", as the build set it (may be empty).
[[nodiscard]] std::string_view Version();
// A label of the source state the build came from; empty when the build set none.
[[nodiscard]] std::string_view Commit();
// The build time, RFC 3339 in UTC ("2024-05-01T12:00:00Z"); empty when the build set none.
[[nodiscard]] std::string_view BuildDate();

// DisplayVersionOf(Version()).
[[nodiscard]] std::string DisplayVersion();
// `version` trimmed, "0.1.0" when that is empty, with one "v" in front unless it starts
// with a lower-case "v": "1.2.3" -> "v1.2.3", "v1.2.3" -> "v1.2.3".
[[nodiscard]] std::string DisplayVersionOf(std::string_view version);

}  // namespace corvane::buildinfo
