// The daemon's DNS asker, shared by the files of this package only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dhcpdns/dnsmasq/manager.h"

namespace corvane::dnsmasq::detail {

// Asks over UDP from this process, inside the question's VRF (SO_BINDTODEVICE) when it
// names one; a refused port or a silence until the timeout is no answer.
[[nodiscard]] std::unique_ptr<DNSAsker> NewUDPAsker();

// The question that shows an instance serves: a name without a dot, which domain-needed keeps
// from going upstream, so that the instance answers it at once whatever it serves.
[[nodiscard]] DNSQuestion TurnoverProbe(const std::string& server, uint16_t port);

}  // namespace corvane::dnsmasq::detail
