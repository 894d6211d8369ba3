#include "base/charset.h"

#include <algorithm>

#include "base/text.h"

namespace corvane::base {

bool ContainsControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

std::string ReplaceCharacters(std::string_view text, bool (*keep)(char), char replacement) {
  // With invalid bytes repaired to U+FFFD, each character starts at exactly one byte that
  // is not a continuation byte (10xxxxxx).
  const std::string valid = ToValidUtf8(text);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(keep(c) ? c : replacement);
    } else if ((byte & 0xC0) != 0x80) {
      out.push_back(replacement);
    }
  }
  return out;
}

}  // namespace corvane::base
