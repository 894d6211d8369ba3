// The applier of VRRP high availability, which the plan executor holds.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "network/vrrp/artifact.h"

namespace corvane::vrrp {

class Applier {
 public:
  virtual ~Applier() = default;
  // Success means keepalived runs on the artifact's configuration, or, when disabled, that
  // the managed keepalived is stopped.
  [[nodiscard]] virtual base::Status ApplyVRRP(const base::Context& ctx,
                                               const Artifact& artifact) = 0;
};

}  // namespace corvane::vrrp
