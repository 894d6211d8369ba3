// The count of code points taken in the pass that checks a text: for callers that need
// both on every text they handle (the sanitisers of stored texts).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace corvane::base {

// The number of code points of a valid UTF-8 text, as CountRunes gives it; nothing for a
// text that IsValidUtf8 refuses.
[[nodiscard]] std::optional<size_t> CountValidRunes(std::string_view text);

}  // namespace corvane::base
