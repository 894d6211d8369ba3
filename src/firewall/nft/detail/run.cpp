#include "firewall/nft/detail/run.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"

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

bool IsMissingTableError(const base::Error& err) {
  const std::string text = base::AsciiLower(err.Text());
  for (std::string_view words : {"no such table", "no such file or directory", "does not exist"}) {
    if (text.find(words) != std::string::npos) return true;
  }
  return false;
}

}  // namespace corvane::nft::detail
