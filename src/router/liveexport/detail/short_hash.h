// The short hash of redaction tokens and derived export ids.
#pragma once

#include <string>
#include <string_view>

#include "world/hash.h"

namespace corvane::liveexport::detail {

// The first 6 bytes of the SHA-256 of the text, as 12 lower-case hex digits.
[[nodiscard]] inline std::string ShortHash(std::string_view text) {
  return world::HexSHA256(text).substr(0, 12);
}

}  // namespace corvane::liveexport::detail
