// The two settings every router needs before its networks: its host name and the address
// the management API listens on. Pure; safe from any thread.
#pragma once

#include "config/config.h"
#include "router/validate/result.h"

namespace corvane::validate {

// `system.hostname` (required, host-name rule) and `system.management_listen` (required,
// listen-address rule), in that order; errors only, each after the field's path. Reads no
// other field of `system`; management access is judged elsewhere.
void ValidateSystemSettings(const config::SystemConfig& system, Result& result);

}  // namespace corvane::validate
