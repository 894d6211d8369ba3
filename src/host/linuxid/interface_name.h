// The one rule for Linux network interface names, shared by every configuration check
// and by every driver that passes a name to a host command or builds a path from it.
// Callers put their own subject (a JSON path, a label) in front of the message.
#pragma once

#include <string_view>

#include "base/error.h"

namespace corvane::linuxid {

// Accepts 1 to 15 bytes of ASCII letters, digits, '-', '_' and '.', starting and ending
// with a letter or digit, without ".." and other than "lo" in any case. Otherwise an
// error whose text is a bare predicate such as "must be 15 characters or fewer" (checks
// in that order, the first failing one speaks). Thread-safe.
[[nodiscard]] base::Status ValidateInterfaceName(std::string_view name);

}  // namespace corvane::linuxid
