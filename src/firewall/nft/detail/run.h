// Running one host command for the applier and the log reader: a DEBUG record with the
// arguments (never the input), a time limit of its own under the caller's context, and
// the output kept whole or the run failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "host/executil/runner.h"

namespace corvane::nft::detail {

// Runs `cmd` (its timeout and output limit replaced) under `ctx` limited to `timeout` (0:
// `ctx` alone), after logging `message` with the attribute "args". Gives standard output
// and error as written; output reaching `output_limit` fails the run.
[[nodiscard]] std::expected<std::string, base::Error> RunLogged(
    const base::Logger& logger, std::string_view message, executil::Runner& runner,
    const base::Context& ctx, std::chrono::nanoseconds timeout, size_t output_limit,
    executil::Command cmd);

// nft's words for a table or set that is not there, whichever way it was asked.
[[nodiscard]] bool IsMissingTableError(const base::Error& err);

}  // namespace corvane::nft::detail
