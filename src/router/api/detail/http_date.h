// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"), shared by the server and the file rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace corvane::api::detail {

[[nodiscard]] std::string FormatHTTPDate(base::Time t);
// The IMF-fixdate form, and the obsolete RFC 850 and asctime forms; nothing for others.
[[nodiscard]] std::optional<base::Time> ParseHTTPDate(std::string_view text);

}  // namespace corvane::api::detail
