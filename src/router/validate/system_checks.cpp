#include "router/validate/system_checks.h"

#include "base/text.h"
#include "router/validate/endpoints.h"
#include "router/validate/names.h"

namespace corvane::validate {

void ValidateSystemSettings(const config::SystemConfig& system, Result& result) {
  if (base::TrimSpace(system.hostname).empty()) {
    result.AddErrorMessage("system.hostname is required");
  } else {
    result.Check("system.hostname", ValidateHostname(system.hostname));
  }
  if (base::TrimSpace(system.management_listen).empty()) {
    result.AddErrorMessage("system.management_listen is required");
  } else {
    result.Check("system.management_listen", ValidateListenAddress(system.management_listen));
  }
}

}  // namespace corvane::validate
