// Kernel parameters.
#include <string>

#include "base/text.h"
#include "network/linuxcmd/adapter.h"
#include "network/linuxcmd/detail/checks.h"

namespace corvane::linuxcmd {

// Sets one kernel parameter by running `sysctl -w key=value` through Run once the key passes its
// check; a blank value is refused, but an accepted one is passed on untrimmed.
base::Status Adapter::EnsureSysctl(const base::Context& ctx, std::string_view key,
                                   std::string_view value) {
  if (auto valid = detail::ValidateSysctlKeyArg(key); !valid) return valid;
  if (base::TrimSpace(value).empty()) {
    return std::unexpected(base::Error("sysctl value is required"));
  }
  return Run(ctx, "sysctl", {"-w", std::string(key) + "=" + std::string(value)});
}

}  // namespace corvane::linuxcmd
