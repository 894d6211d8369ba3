// The large document the validation benchmark measures, built in the same shape: 256
// networks with 2,000 static leases, 5,000 firewall rules, 200 address aliases with 50,000
// values, 200,000 managed blocked domains and 100 WireGuard peers.
#pragma once

#include "router/config/config.h"

namespace corvane::fuzz {

[[nodiscard]] config::Config LargeDocument();

}  // namespace corvane::fuzz
