// Hardware (MAC) addresses of 6, 8 or 20 octets: parsing of the usual text forms and the
// canonical lower-case text. Interface lookup is left to the host packages.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::netaddr {

// Parses 6, 8 or 20 octets written as hex pairs separated throughout by ':' or throughout
// by '-' ("00:1A:2b:3c:4d:5e", "00-1a-2b-3c-4d-5e"), or as groups of four hex digits
// separated by '.' ("001a.2b3c.4d5e"). Hex digits in either case. The error reads
// `address x: invalid MAC address` (just "invalid MAC address" for the empty text).
[[nodiscard]] std::expected<std::vector<uint8_t>, base::Error> ParseMAC(std::string_view text);

// Lower-case hex pairs joined by ':' ("00:1a:2b:3c:4d:5e"); "" for no bytes.
[[nodiscard]] std::string FormatMAC(std::span<const uint8_t> bytes);

}  // namespace corvane::netaddr
