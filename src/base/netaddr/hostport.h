// Splitting "host:port" endpoint texts, as listen addresses and collector endpoints are
// written. Pure.
#pragma once

#include <expected>
#include <string_view>

#include "base/error.h"

namespace corvane::netaddr {

struct HostPort {
  std::string_view host;  // square brackets of an IPv6 host removed
  std::string_view port;  // may be empty ("host:")
};

// Splits at the last colon; a host containing colons must be bracketed ("[::1]:53").
// Fails with "missing port in address", "too many colons in address", "missing ']' in
// address", "unexpected '[' in address" or "unexpected ']' in address". The views point
// into `text`.
[[nodiscard]] std::expected<HostPort, base::Error> SplitHostPort(std::string_view text);

// `text` without the square brackets at either end ("[::1]" gives "::1"); a view into it.
[[nodiscard]] std::string_view TrimBrackets(std::string_view text);

}  // namespace corvane::netaddr
