// The check of the environment file the service manager started the daemon with. systemd
// reads that file leniently: one it cannot read or lines it cannot parse are passed over
// (an unclosed quote runs to the end of the file), and the daemon would start on whatever
// was left, in dry-run mode where the file asked for live mode. The unit names the file in
// VANTEL_ROUTER_ENV_FILE, and the daemon refuses to start when it is there but unsound.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::corvane {

// The variable through which the unit names its environment file.
inline constexpr std::string_view kEnvironmentFileVariable = "VANTEL_ROUTER_ENV_FILE";

// Success when nothing is at `path`, or when it is a readable regular file of at most
// 64 KiB whose every line is blank, a comment ("#" or ";") or NAME=value: NAME a variable
// name, the value plain (no quote in it, no backslash at its end) or one whole quoted text
// ("..." with backslash escapes, as setup writes it, or '...') with nothing after it.
// Errors name the file and, for a line, its number: "line 5: unterminated double quote".
[[nodiscard]] base::Status CheckEnvironmentFile(const std::string& path);

// The same check of a file's text.
[[nodiscard]] base::Status CheckEnvironmentText(std::string_view text);

}  // namespace corvane::corvane
