// The errors of password and one-time-code checks that callers branch on.
#pragma once

#include "base/error.h"

namespace corvane::authn {

// "password does not meet router policy": every refusal of the password policy wraps it.
// The service layer hands this very value to its callers.
extern const base::Error kPasswordPolicy;

}  // namespace corvane::authn
