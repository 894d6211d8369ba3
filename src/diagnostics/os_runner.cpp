/*
 * Runs one host program through the process runner and repackages the execution as an Outcome,
 * with the two streams kept apart and each bounded.
 */
#include "diagnostics/diagnostics.h"

#include "host/executil/process_runner.h"

namespace corvane::diagnostics {

CommandRunner::Outcome OSRunner::Run(const base::Context& ctx, std::string_view program,
                                     const std::vector<std::string>& args) {
  executil::ProcessRunner runner;
  executil::Command cmd{.name = std::string(program),
                        .args = args,
                        .output_limit = kOSRunnerStreamLimit,
                        .split_error_output = true};
  executil::ProcessRunner::Execution run = runner.Execute(ctx, cmd);
  // The cause travels beside the output, so a failed run still hands back what was read before it
  // ended.
  return Outcome{.output = {.stdout_text = std::move(run.output.output),
                            .stderr_text = std::move(run.output.error_output),
                            .exit_code = run.exit_code},
                 .failure = std::move(run.cause)};
}

}  // namespace corvane::diagnostics
