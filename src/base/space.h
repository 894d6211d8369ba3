// White-space collapsing without the other repairs of the record-specific text rules:
// bytes that are not white space, invalid UTF-8 included, are kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

// Every run of Unicode white space (IsUnicodeSpace) becomes one blank, none at either end:
// "  a \t b\u00a0c\n" -> "a b c".
[[nodiscard]] std::string CollapseSpace(std::string_view text);
// ASCII text that CollapseSpace returns unchanged: single blanks between words, none at
// either end. Callers that own a text skip the copy with it.
[[nodiscard]] bool IsCollapsedAscii(std::string_view text);

}  // namespace corvane::base
