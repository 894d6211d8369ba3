// UTF-8 stepping shared by the text forms of this package.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::world::detail {

inline constexpr char32_t kReplacement = 0xFFFD;

// One decoded code point: U+FFFD with size 1 for a byte that is not valid UTF-8.
struct Rune {
  char32_t cp;
  size_t size;
};

[[nodiscard]] Rune DecodeRune(std::string_view text, size_t i);
// Bytes of the UTF-8 encoding of `cp`.
[[nodiscard]] constexpr size_t RuneLength(char32_t cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// Unicode category L (letter) and Nd (decimal digit).
[[nodiscard]] bool IsLetter(char32_t cp);
[[nodiscard]] bool IsDecimalDigit(char32_t cp);
[[nodiscard]] char32_t LowerRune(char32_t cp);

}  // namespace corvane::world::detail
