// Element checks that the lists of the feature sections share: the id chain, optional
// enumeration words and control characters in free texts (inclusive ranges: detail/checks.h).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "router/validate/detail/checks.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate::detail {

// Reports the first that applies, after `element_path`: ".id is required", ".id " with
// ValidateID's text, or `duplicate_fragment` (such as ".id duplicates another VRRP group")
// when `seen` already holds the id. Only an id that passes all three is added to `seen`;
// returns whether it was.
bool CheckElementID(std::string_view element_path, std::string_view id,
                    std::string_view duplicate_fragment, IdSet& seen, Result& result);

// Nothing for an empty `value`; otherwise `element_path` and `key` (".backend"), one blank
// and OneOf's text when the value is not allowed.
void CheckOptionalWord(std::string_view element_path, std::string_view key, std::string_view value,
                       std::initializer_list<std::string_view> allowed, Result& result);

// A byte below 0x20 or 0x7f. UTF-8 never places these inside a multi-byte character, and an
// invalid sequence holds no control character, so a byte test reads the text as UTF-8 does.
[[nodiscard]] bool HasControlCharacter(std::string_view text);

}  // namespace corvane::validate::detail
