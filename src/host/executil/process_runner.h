// ProcessRunner: runs host programs as child processes of this one.
#pragma once

#include "host/executil/runner.h"

namespace corvane::executil {

// Starts each command in a process group of its own, with only standard input, output
// and error open, and kills the whole group with SIGKILL when the caller's context ends
// or the command's timeout passes. SIGPIPE is blocked on the calling thread for the
// duration of a run (a child that stops reading its input must not kill us) and never
// left pending; the process-wide disposition is not touched. Holds no state.
class ProcessRunner final : public Runner {
 public:
  [[nodiscard]] std::expected<Output, base::Error> Run(const base::Context& ctx,
                                                       const Command& cmd) override;
};

}  // namespace corvane::executil
