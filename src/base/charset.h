// Character-class rules for texts that drivers copy into generated files and file names:
// finding control characters, and replacing every character outside an ASCII set. Pure;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

// True when `text` holds a byte below 0x20 or 0x7f (line breaks, tabs, NUL, escape, DEL).
// UTF-8 never places these inside a multi-byte character, so a byte test reads the text
// as UTF-8 does.
[[nodiscard]] bool ContainsControlCharacter(std::string_view text);

// `text` with every character for which `keep` is false replaced by one `replacement`. A
// character is a code point, and each invalid UTF-8 byte counts as one; `keep` sees only
// ASCII characters, every other character is replaced.
//   ReplaceCharacters("a b/ü", IsAsciiAlnum, '-') gives "a-b--"
[[nodiscard]] std::string ReplaceCharacters(std::string_view text, bool (*keep)(char),
                                            char replacement);

}  // namespace corvane::base
