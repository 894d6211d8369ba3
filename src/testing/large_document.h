// The large document that the validation benchmark measures and the validation fuzz
// target edits, made by code rather than stored: the default document with 254 more LAN
// networks (256 in all) holding 2,000 static leases, 5,000 firewall rules, 200 address
// aliases with 50,000 values, 200,000 managed blocked domains and 100 WireGuard peers.
#pragma once

#include "config/config.h"

namespace corvane::testing {

// Not normalised; the same document on every call.
[[nodiscard]] config::Config LargeDocument();

}  // namespace corvane::testing
