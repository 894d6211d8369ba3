// The adapter record and its one command runner.
#include "network/linuxcmd/adapter.h"

#include <utility>

#include "host/executil/command_error.h"
#include "network/linuxcmd/detail/checks.h"

namespace corvane::linuxcmd {

Adapter::Adapter(const base::Logger& logger, executil::Runner& runner,
                 supervise::ProcessProbe& probe, AdapterSettings settings, CommandFunc command)
    : logger_(&logger),
      runner_(&runner),
      probe_(&probe),
      settings_(std::move(settings)),
      command_(std::move(command)) {}

Adapter New(const base::Logger& logger, executil::Runner& runner, supervise::ProcessProbe& probe) {
  return Adapter(logger, runner, probe);
}

// The single path to a host program: Run and DeleteIPObjectIfExists both come through here, so a
// replacement command or a time limit applies to them alike.
std::expected<std::string, base::Error> Adapter::Output(const base::Context& ctx,
                                                        const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        executil::Lifetime lifetime) const {
  // Returns before the runner is touched, so `lifetime` has no effect on a replacement command.
  if (command_) return command_(ctx, program, args);
  logger_->Debug("running linux network command",
                 {{"command", program}, {"args", executil::ArgsLogValue(args)}});
  // The runner derives the limited context from `ctx`, so an earlier deadline of the
  // caller's stays in force and either one reads "timed out".
  auto out = runner_->Run(ctx, executil::Command{.name = program,
                                                 .args = args,
                                                 .timeout = settings_.command_timeout,
                                                 .lifetime = lifetime});
  // The error is handed on unchanged because DeleteIPObjectIfExists classifies it afterwards.
  if (!out) return std::unexpected(out.error());
  return std::move(out->output);
}

// Drops the output on success; a failure keeps the error from Output.
base::Status Adapter::Run(const base::Context& ctx, const std::string& program,
                          const std::vector<std::string>& args, executil::Lifetime lifetime) const {
  if (auto out = Output(ctx, program, args, lifetime); !out) return std::unexpected(out.error());
  return {};
}

// Turns one delete into three outcomes, so a caller can repeat it until nothing is left. With a
// single rule at priority 1000, the first `ip -4 rule del priority 1000` gives true and the
// second, finding none, gives false.
std::expected<bool, base::Error> Adapter::DeleteIPObjectIfExists(
    const base::Context& ctx, const std::vector<std::string>& args) const {
  auto out = Output(ctx, "ip", args);
  if (out) return true;
  // Tested before the general error return; otherwise removing an object that is already gone
  // would count as a failure.
  if (detail::IsMissingIPObjectError(out.error())) return false;
  return std::unexpected(out.error());
}

}  // namespace corvane::linuxcmd
