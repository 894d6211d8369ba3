// The applier of flow export, which the plan executor holds.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "observability/flowexport/artifact.h"

namespace corvane::flowexport {

class Applier {
 public:
  virtual ~Applier() = default;
  // Success means exactly the artifact's processes run, or, when disabled, that no managed
  // exporter runs.
  [[nodiscard]] virtual base::Status ApplyFlowExport(const base::Context& ctx,
                                                     const Artifact& artifact) = 0;
};

}  // namespace corvane::flowexport
