#include "firewall/nft/detail/run.h"

#include <utility>

namespace corvane::nft::detail {

std::expected<std::string, base::Error> RunLogged(const base::Logger& logger,
                                                  std::string_view message,
                                                  executil::Runner& runner,
                                                  const base::Context& ctx,
                                                  std::chrono::nanoseconds timeout,
                                                  size_t output_limit, executil::Command cmd) {
  std::string args;
  for (const std::string& arg : cmd.args) {
    if (!args.empty()) args += ' ';
    args += arg;
  }
  logger.Debug(message, {{"args", args}});
  // The limit is carried by the context, so that the error says "timed out" for it.
  const base::Context run_ctx = timeout.count() > 0 ? ctx.WithTimeout(timeout) : ctx;
  cmd.timeout = std::chrono::nanoseconds(0);
  cmd.output_limit = output_limit;
  cmd.fail_at_output_limit = true;
  // One pipe for standard output and error keeps the program's messages in order.
  cmd.split_error_output = false;
  auto out = runner.Run(run_ctx, cmd);
  if (!out) return std::unexpected(out.error());
  return std::move(out->output);
}

}  // namespace corvane::nft::detail
