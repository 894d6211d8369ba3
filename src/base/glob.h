// File-name patterns ("*", "?", "[...]" with ranges and '^' or '!', '\' escapes) matched
// against the file system.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::base {

// A malformed pattern: an unclosed or empty '[...]', an open range, a '\' at the end.
extern const Error kBadPattern;  // "syntax error in pattern"

// The paths that `pattern` matches, in byte order; none is no error. Directories that
// cannot be read are passed over.
[[nodiscard]] std::expected<std::vector<std::string>, Error> Glob(const std::string& pattern);

}  // namespace corvane::base
