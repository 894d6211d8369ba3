// The applier of the NAT64 translator, which the plan executor holds.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "network/nat64/artifact.h"

namespace corvane::nat64 {

class Applier {
 public:
  virtual ~Applier() = default;
  // Success means the translator runs on the artifact's configuration with its device
  // addressed and routed, or, when disabled, that it is stopped, its device removed and
  // its configuration file gone.
  [[nodiscard]] virtual base::Status ApplyNAT64(const base::Context& ctx,
                                                const Artifact& artifact) = 0;
};

}  // namespace corvane::nat64
