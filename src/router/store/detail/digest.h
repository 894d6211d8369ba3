// The SHA-256 digest in the lower-case hex form that every stored hash and checksum uses.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace corvane::store::detail {

// Two lower-case hex digits a byte.
[[nodiscard]] std::string LowerHex(std::span<const unsigned char> bytes);
// 64 lower-case hex digits.
[[nodiscard]] std::string HexSHA256(std::string_view data);

}  // namespace corvane::store::detail
