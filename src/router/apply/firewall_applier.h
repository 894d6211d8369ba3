// The plan executor's firewall applier: loads the ruleset text of a "firewall.nftables.apply"
// step. Header only, so that the firewall implements it without linking the executor.
#pragma once

#include <string_view>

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

}  // namespace corvane::apply
