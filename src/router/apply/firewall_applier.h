// The plan executor's firewall applier: loads the ruleset text of a "firewall.nftables.apply"
// step. Header only, so that the firewall implements it without linking the executor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::apply {

class FirewallApplier {
 public:
  virtual ~FirewallApplier() = default;
  // Success means the managed table is `ruleset`; on failure the table in force before
  // is still (or again) in force, and the error says what failed.
  [[nodiscard]] virtual base::Status ApplyRuleset(const base::Context& ctx,
                                                  std::string_view ruleset) = 0;
};

// A firewall applier that can tell, without running nft, that the kernel holds exactly the
// table `ruleset` makes (it loaded that very text, and no table changed since), so that
// applying it again runs nothing. A capability of the object in the firewall slot, found
// with dynamic_cast as DNSMasqSetApplier is; asked for a plan's memory estimate.
class FirewallInForce {
 public:
  virtual ~FirewallInForce() = default;
  [[nodiscard]] virtual bool RulesetInForce(std::string_view ruleset) = 0;
};

// The port of the second dnsmasq that answers the router's DNS while an instance restarts:
// below the ephemeral range, so that no connection of the router's own uses it.
inline constexpr uint16_t kDNSTurnoverPort = 10053;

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
};

}  // namespace corvane::apply
