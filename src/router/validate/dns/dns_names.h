// The qualified form of a local DNS record name, shared by the record checks and the DNS
// security checks, so that a short name and its fully qualified form count as one name.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::validate {

// `name` and `domain` trimmed of white space and then of leading and trailing dots.
// Errors: an empty name "is required"; "@" without a domain "@ requires dns.domain".
// "@" is the domain itself. With a domain, a name that does not already end in "." and
// the domain is qualified ("name.domain") when it has no dot, or, for type "srv" only,
// exactly one dot; other dotted names are taken as qualified. Always lower-cased.
[[nodiscard]] std::expected<std::string, base::Error> DNSRecordNameForValidation(
    std::string_view name, std::string_view domain, std::string_view type);

}  // namespace corvane::validate
