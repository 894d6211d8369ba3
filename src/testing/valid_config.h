// The whole-configuration validation for the drivers' tests, whose fixtures must be
// configurations the daemon accepts: the drivers sit below the validation, their tests
// reach it here. Link corvane_router_validate.
#pragma once

#include "base/error.h"
#include "config/config.h"
#include "router/validate/validate.h"

namespace corvane::testing {

// Success when `cfg` has no validation error; else the validation's error.
[[nodiscard]] inline base::Status EnsureValidConfig(const config::Config& cfg) {
  return validate::EnsureValid(cfg);
}

}  // namespace corvane::testing
