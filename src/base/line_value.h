// The check every renderer of a line-oriented host file applies to a value it writes into
// a line: a carriage return, line feed or NUL would end the line early and let the value
// add a directive of its own.
#pragma once

#include <string_view>

#include "base/error.h"

namespace corvane::base {

// Nothing when `value` holds none of CR, LF and NUL; otherwise the error
// "<field> %q contains unsafe characters", `field` naming the entry and the field
// ("network lan interface name"). Thread-safe.
[[nodiscard]] Status CheckLineValue(std::string_view field, std::string_view value);

}  // namespace corvane::base
