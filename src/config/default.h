// The router's built-in first configuration: LAN with DHCP on a private network, WAN by
// DHCP, masquerading from LAN to WAN, DNS over TLS, intrusion detection present but off.
#pragma once

#include "config/config.h"

namespace corvane::config {

// A fresh, not yet normalised value on every call; pass it through Normalize for the
// canonical form. Safe to call from any number of threads at once.
[[nodiscard]] Config Default();

}  // namespace corvane::config
