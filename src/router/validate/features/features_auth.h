// Check of the authentication policy (security.auth). Most of its values are fixed until
// configurable enforcement exists, so only the one accepted value passes; WebAuthn and a
// managed certificate lifecycle are refused until their adapters exist. Pure; safe from any
// thread.
#pragma once

#include "config/config.h"
#include "router/validate/result.h"

namespace corvane::validate {

// security.auth of the normalised copy. Every message carries its full path; one warning
// (MFA providers listed while MFA is disabled), everything else errors.
void ValidateAuthSecurity(const config::AuthSecurityConfig& auth, Result& result);

}  // namespace corvane::validate
