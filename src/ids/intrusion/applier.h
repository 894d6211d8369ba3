// The applier of intrusion detection, which the plan executor holds.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "ids/intrusion/artifact.h"

namespace corvane::intrusion {

class Applier {
 public:
  virtual ~Applier() = default;
  // Success means the engine runs on the artifact's configuration, or, when the artifact
  // is disabled, that it is stopped and its files are gone.
  [[nodiscard]] virtual base::Status ApplyIntrusion(const base::Context& ctx,
                                                    const Artifact& artifact) = 0;
};

}  // namespace corvane::intrusion
