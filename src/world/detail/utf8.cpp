/*
 * Decodes single code points and answers questions about their category and case through utf8proc,
 * with ASCII bytes decoded directly.
 */
#include "world/detail/utf8.h"

#include <utf8proc.h>

namespace corvane::world::detail {

// `i` must be below text.size(), as the byte there is read unchecked.
Rune DecodeRune(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return {c, 1};
  utf8proc_int32_t cp = 0;
  const utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                       static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  // Size 1 lets a caller step past a bad or cut-off sequence one byte at a time and never stand
  // still.
  if (n <= 0 || cp < 0) return {kReplacement, 1};
  return {static_cast<char32_t>(cp), static_cast<size_t>(n)};
}

bool IsLetter(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsDecimalDigit(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ND;
}

char32_t LowerRune(char32_t cp) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

}  // namespace corvane::world::detail
