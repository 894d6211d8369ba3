// Host command errors: the one error every runner returns for a failed host program. It
// names the command line, says "failed" or "timed out", wraps the cause and carries the
// output flattened to one line, with secret-looking values redacted and the text bounded.
// Running programs is left to runner.h.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace corvane::executil {

// Redacts a key word (password, token, api key, ...) and the value after it; every match
// becomes the key word as written followed by "=[redacted]". Compiled once per process.
inline constexpr std::string_view kRedactionPattern =
    R"re((?i)\b(password|passwd|secret|token|api[_-]?key|private[_-]?key|preshared[_-]?key|credential|credentials)\b\s*(?:[:=]|\s)\s*("[^"]*"|'[^']*'|[^\s,;]+))re";

// `text` as one line: trimmed, every run of white space turned into one blank, secrets
// redacted, cut to its first 2048 code points. Empty for an empty or blank text. Invalid
// UTF-8 comes out as U+FFFD. Thread-safe.
[[nodiscard]] std::string SanitizeOutput(std::string_view text);

// The name and the arguments joined by blanks, sanitised like output: "ip link show".
[[nodiscard]] std::string CommandLine(std::string_view name, std::span<const std::string> args);

// The arguments as a command's DEBUG record shows them, in brackets: "[link show]".
[[nodiscard]] std::string ArgsLogValue(std::span<const std::string> args);

// "<command line> failed: <cause>[: <output>]", wrapping `cause`; the ": <output>" part
// is left out when the sanitised output is empty.
[[nodiscard]] base::Error CommandError(std::string_view name, std::span<const std::string> args,
                                       const base::Error& cause, std::string_view output);

// What a runner returns for a command that failed under `ctx` (the context that carried
// the command's own timeout; may be null). When `ctx` ran out of time the error is
// "<command line> timed out: context deadline exceeded[: <output>]" and wraps
// base::kDeadlineExceeded in place of `cause`; otherwise it is CommandError's.
[[nodiscard]] base::Error CommandContextError(std::string_view name,
                                              std::span<const std::string> args,
                                              const base::Context* ctx, const base::Error& cause,
                                              std::string_view output);

}  // namespace corvane::executil
