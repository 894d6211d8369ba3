// What a restart of dnsmasq asks of the firewall: the router's own DNS turned over to a
// second instance on another port and back. Implemented by the firewall's applier.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::dnsmasq {

// The port of the second dnsmasq that answers the router's DNS while an instance restarts:
// below the ephemeral range, so that no connection of the router's own uses it.
inline constexpr uint16_t kDNSTurnoverPort = 10053;
// The port on which the instance that serves DHCP answers the names of its leases, asked by
// the instance that serves DNS: for this host alone (the firewall drops it from elsewhere).
inline constexpr uint16_t kDHCPNamesPort = 10054;

// Turns the router's own DNS on some interfaces over to kDNSTurnoverPort and back, for the
// restart of the dnsmasq that serves them. Queries to port 53 that arrive on the interfaces
// are handed to that port once the firewall has judged them as queries to port 53, and the
// answers from it leave as from port 53, so that clients see one server throughout and the
// firewall's rules hold as ever. A capability of the object in the firewall slot (its table
// holds those rules; a turnover fills or empties the set they read), found with
// dynamic_cast.
class DNSTurnover {
 public:
  virtual ~DNSTurnover() = default;
  // Errors: the firewall's own, with nothing turned over. Interface names outside the
  // interface-name rule are refused before anything runs.
  [[nodiscard]] virtual base::Status TurnDNSOver(const base::Context& ctx,
                                                 const std::vector<std::string>& interfaces) = 0;
  // Turns every interface back; nothing turned over is no error.
  [[nodiscard]] virtual base::Status TurnDNSBack(const base::Context& ctx) = 0;
  // Whether any interface is turned over, by this process or an earlier one; a table
  // without the turnover's set has none.
  [[nodiscard]] virtual std::expected<bool, base::Error> TurnedOver(const base::Context& ctx) = 0;
};

}  // namespace corvane::dnsmasq
