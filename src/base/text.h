// Text helpers that ignore the locale: the exact Unicode white-space set, Unicode case
// mapping by code point, ASCII predicates, UTF-8 repair, and decimal integer parsing.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::base {

// \t \n \v \f \r, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
[[nodiscard]] bool IsUnicodeSpace(char32_t cp);

// Removes leading and trailing Unicode white space; invalid UTF-8 bytes are not space.
[[nodiscard]] std::string_view TrimSpace(std::string_view text);
// TrimSpace as a string of its own, and lowered (ToLower); whether nothing but space is left.
[[nodiscard]] std::string Trimmed(std::string_view text);
[[nodiscard]] std::string TrimLower(std::string_view text);
[[nodiscard]] bool IsBlank(std::string_view text);
// Removes leading and trailing dots, as of a domain name written with a root dot.
[[nodiscard]] std::string_view TrimDots(std::string_view text);
// Whether `text` holds any of `parts`.
[[nodiscard]] bool ContainsAny(std::string_view text,
                               std::initializer_list<std::string_view> parts);
// The texts with `separator` between each two.
[[nodiscard]] std::string JoinStrings(const std::vector<std::string>& texts,
                                      std::string_view separator);
// Appends `line` and a line feed.
void AppendLine(std::string& out, std::string_view line);

// Unicode lower and upper case by code point; invalid UTF-8 bytes become U+FFFD.
[[nodiscard]] std::string ToLower(std::string_view text);
[[nodiscard]] std::string ToUpper(std::string_view text);
// Equal under Unicode simple case folding.
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);

// ASCII only; bytes of 0x80 and above are never letters, digits or space.
[[nodiscard]] constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
[[nodiscard]] constexpr bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
[[nodiscard]] constexpr bool IsAsciiLetter(char c) { return IsAsciiLower(c) || IsAsciiUpper(c); }
[[nodiscard]] constexpr bool IsAsciiAlnum(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c); }
[[nodiscard]] constexpr bool IsAsciiHex(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value of one hex digit, or -1.
[[nodiscard]] constexpr int HexValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
[[nodiscard]] constexpr char AsciiToLower(char c) {
  return IsAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string AsciiLower(std::string_view text);
[[nodiscard]] bool AsciiEqualFold(std::string_view a, std::string_view b);

// Number of code points; each invalid UTF-8 byte counts as one.
[[nodiscard]] size_t CountRunes(std::string_view text);
// The first `n` code points, invalid bytes written as U+FFFD; the text itself when it
// has at most `n` code points.
[[nodiscard]] std::string TruncateRunes(std::string_view text, size_t n);
// `text` with every invalid UTF-8 byte replaced by U+FFFD.
[[nodiscard]] std::string ToValidUtf8(std::string_view text);
[[nodiscard]] bool IsValidUtf8(std::string_view text);
// Appends the code point `cp` (at most U+10FFFF) to `out` as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// Splits at every `sep`; "" gives one empty piece.
[[nodiscard]] std::vector<std::string_view> Split(std::string_view text, char sep);
// Splits around runs of Unicode white space; no empty pieces.
[[nodiscard]] std::vector<std::string_view> Fields(std::string_view text);

// Decimal integer: optional one leading '+' or '-', then digits (leading zeros allowed).
// Errors: `strconv.ParseInt: parsing "x": invalid syntax` and
// `strconv.ParseInt: parsing "x": value out of range`.
[[nodiscard]] std::expected<int64_t, Error> ParseInt(std::string_view text);

}  // namespace corvane::base
