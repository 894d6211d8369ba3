// The collapsing of texts (CollapseText, SanitizeText) into a buffer the caller holds, for
// the hashes that join several texts, and the tests for a text that needs no pass at all.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::world::detail {

// Appends `text` collapsed as CollapseText does, stopping before the first character that
// would take what is appended past `limit` bytes.
void AppendCollapsed(std::string& out, std::string_view text, size_t limit);

// Whether `text` is already its own sanitised and redacted form (SanitizeRedactedText):
// printable ASCII without ":" or "=", single blanks only between other characters, at most
// kTextLimit bytes. Most values of events are; they need no pass of their own.
[[nodiscard]] bool IsPlainText(std::string_view text);

// Whether `text` is its own NormalizeComponent form, and its own NormalizeID form.
[[nodiscard]] bool IsComponentForm(std::string_view text);
[[nodiscard]] bool IsIDForm(std::string_view text);

}  // namespace corvane::world::detail
