// The HTTP URL rule shared by every setting that names a remote HTTP endpoint (feeds,
// coordinators, webhooks). Whether a host may be reached is left to the section checks.
// Pure; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace corvane::validate {

// An absolute http or https URL with a host and without user information. Errors, in this
// order: "must be a valid URL" (unparsable, or no host name), "must use http or https"
// (scheme compared without regard to case), "must not include credentials" (a user part
// before '@', even an empty one). No message quotes the URL, which may hold a secret.
[[nodiscard]] base::Status ValidateHTTPURL(std::string_view text);

}  // namespace corvane::validate
