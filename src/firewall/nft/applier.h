// The firewall's appliers, which the plan executor holds: loading the ruleset text of a
// "firewall.nftables.apply" step, and telling that a ruleset is in force already.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace corvane::nft {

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
// with dynamic_cast as the dnsmasq set applier is; asked for a plan's memory estimate.
class FirewallInForce {
 public:
  virtual ~FirewallInForce() = default;
  [[nodiscard]] virtual bool RulesetInForce(std::string_view ruleset) = 0;
};

}  // namespace corvane::nft
