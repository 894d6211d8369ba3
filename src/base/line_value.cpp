/*
 * Looks for the forbidden bytes in one search.
 */
#include "base/line_value.h"

#include <expected>

#include "base/format.h"

namespace corvane::base {

Status CheckLineValue(std::string_view field, std::string_view value) {
  // The length 3 keeps the NUL in the set; without it the literal ends before it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return {};
  return std::unexpected(Errorf("%s %q contains unsafe characters", field, value));
}

}  // namespace corvane::base
