// ProcessRunner: runs host programs as child processes of this one.
#pragma once

#include <optional>

#include "host/executil/program_paths.h"
#include "host/executil/runner.h"

namespace corvane::executil {

// Starts each command in a process group of its own, with only standard input, output
// and error open and this process's environment less what stays with it
// (child_environment.h), and kills the whole group with SIGKILL when the caller's context ends
// or the command's timeout passes. A command that ends with its caller
// (Lifetime::kEndsWithCaller) is also killed when this process ends, and the kernel's
// out-of-memory killer takes it first (Settings::task_oom_score_adj); one that starts a
// daemon keeps running and gets Settings::daemon_oom_score_adj. SIGPIPE is blocked on the calling
// thread for the duration of a run (a child that stops reading its input must not kill us) and
// never left pending; the process-wide disposition is not touched. A program named without a
// '/' is looked up on the search path at its first start and its path kept for the
// runner's lifetime (ProgramPaths), so keep one runner rather than one per run. Safe to
// use from any number of threads at once.
class ProcessRunner final : public Runner {
 public:
  // The oom_score_adj (-1000 to 1000) that the children start with.
  struct Settings {
    // Of a command that ends with its caller: the highest, the first the kernel ends.
    int task_oom_score_adj = 1000;
    // Of a command that starts a daemon; none: this process's own, which it inherits.
    std::optional<int> daemon_oom_score_adj;
  };

  ProcessRunner() = default;
  explicit ProcessRunner(Settings settings) : settings_(settings) {}
  // `lookup` in place of LookPath, for tests.
  explicit ProcessRunner(PathLookup lookup) : paths_(std::move(lookup)) {}

  [[nodiscard]] std::expected<Output, base::Error> Run(const base::Context& ctx,
                                                       const Command& cmd) override;

  // One run's whole outcome, for callers that report output, exit code and cause
  // themselves instead of a CommandContextError.
  struct Execution {
    Output output;
    int exit_code = -1;  // -1 when a signal ended the program or it never started
    // "exit status N", "signal: killed", a start failure or the context's end; none on
    // success.
    std::optional<base::Error> cause;
    bool context_ended = false;  // the context or the command's timeout ended the run
  };
  [[nodiscard]] Execution Execute(const base::Context& ctx, const Command& cmd);

 private:
  Settings settings_;
  ProgramPaths paths_;
};

}  // namespace corvane::executil
