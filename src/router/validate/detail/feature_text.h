// Byte tests on free texts of the feature sections.
#pragma once

#include <algorithm>
#include <string_view>

namespace corvane::validate::detail {

// A byte below 0x20 or 0x7f. UTF-8 never places these inside a multi-byte character, and an
// invalid sequence holds no control character, so a byte test reads the text as UTF-8 does.
[[nodiscard]] inline bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace corvane::validate::detail
