// The applier of smart queue management, which the plan executor holds.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "network/sqm/artifact.h"

namespace corvane::sqm {

class Applier {
 public:
  virtual ~Applier() = default;
  // Success means every policy of the artifact shapes its interface and the cleanup
  // interfaces carry no managed shaping.
  [[nodiscard]] virtual base::Status ApplySQM(const base::Context& ctx,
                                              const Artifact& artifact) = 0;
};

}  // namespace corvane::sqm
