// Cleaning of the free-text lease fields, shared by the parser and its tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::leases::detail {

// Trimmed; control characters (U+0000-U+001F, U+007F-U+009F) removed; invalid UTF-8
// bytes as U+FFFD; runs of white space as one space; at most `limit` code points.
[[nodiscard]] std::string SanitizeLeaseField(std::string_view text, size_t limit);

// Go-style lexical cleaning: repeated '/', "." and ".." resolved, no trailing '/';
// "" gives ".".
[[nodiscard]] std::string CleanPath(std::string_view path);

}  // namespace corvane::leases::detail
