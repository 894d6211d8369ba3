// The applier of the DHCPv6 prefix-delegation client, dhcpcd, which the plan executor holds.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace corvane::ipv6pd {

struct Artifact;

class Applier {
 public:
  virtual ~Applier() = default;
  [[nodiscard]] virtual base::Status ApplyIPv6PD(const base::Context& ctx,
                                                 const Artifact& artifact) = 0;
};

}  // namespace corvane::ipv6pd
