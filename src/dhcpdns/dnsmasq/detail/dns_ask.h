// The daemon's DNS asker, shared by the files of this package only.
#pragma once

#include <memory>

#include "dhcpdns/dnsmasq/manager.h"

namespace corvane::dnsmasq::detail {

// Asks over UDP from this process, inside the question's VRF (SO_BINDTODEVICE) when it
// names one; a refused port or a silence until the timeout is no answer.
[[nodiscard]] std::unique_ptr<DNSAsker> NewUDPAsker();

}  // namespace corvane::dnsmasq::detail
