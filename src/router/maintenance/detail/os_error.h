// Errors of failed system calls, in the form "op path: reason".
#pragma once

#include <string_view>

#include "base/error.h"

namespace corvane::maintenance::detail {

// Reads nothing itself: pass errno as it was right after the failing call.
[[nodiscard]] base::Error OsError(std::string_view op, std::string_view path, int err);

// "%03o" of the nine permission bits: 0644 gives "644", 0044 "044".
[[nodiscard]] std::string ModeBits(unsigned mode);

}  // namespace corvane::maintenance::detail
