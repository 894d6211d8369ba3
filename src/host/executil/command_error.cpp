/*
 * Builds the error text for a failed host command. CommandError and CommandContextError pick the
 * verb and the cause, then share one helper that joins command line, verb, wrapped cause and
 * output. The command line and the output go through SanitizeOutput separately, so each has its
 * own length bound.
 */
#include "host/executil/command_error.h"

#include <re2/re2.h>

#include <optional>

#include "base/format.h"
#include "base/text.h"

namespace corvane::executil {
namespace {

constexpr size_t kMaxSanitizedRunes = 2048;

const RE2& RedactionPattern() {
  // Compiled on first use and only read afterwards; RE2 matching is thread-safe.
  static const RE2 pattern{std::string(kRedactionPattern)};
  return pattern;
}

base::Error CommandErrorWithVerb(std::string_view name, std::span<const std::string> args,
                                 std::string_view verb, const base::Error& cause,
                                 std::string_view output) {
  std::string line = CommandLine(name, args);
  std::string sanitized = SanitizeOutput(output);
  if (sanitized.empty()) return base::Errorf("%s %s: %w", line, verb, cause);
  return base::Errorf("%s %s: %w: %s", line, verb, cause, sanitized);
}

}  // namespace

std::string SanitizeOutput(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return "";
  std::string line;
  line.reserve(trimmed.size());
  for (std::string_view field : base::Fields(trimmed)) {
    if (!line.empty()) line.push_back(' ');
    line.append(field);
  }
  // RE2 never lets an invalid byte into "[^\s,;]+", so a secret with one in it would be
  // redacted only up to that byte; repair first so the whole value goes.
  if (!base::IsValidUtf8(line)) line = base::ToValidUtf8(line);
  RE2::GlobalReplace(&line, RedactionPattern(), R"(\1=[redacted])");
  // The cut comes last because a cut through a quoted value would drop its closing quote, and the
  // pattern would then take only the value's first word.
  return base::TruncateRunes(line, kMaxSanitizedRunes);
}

std::string CommandLine(std::string_view name, std::span<const std::string> args) {
  std::string joined(name);
  for (const std::string& arg : args) {
    joined.push_back(' ');
    joined.append(arg);
  }
  // Joining before redaction lets a key word in one argument cover the value in the next:
  // "private-key", "/run/k" becomes "private-key=[redacted]".
  return SanitizeOutput(joined);
}

std::string ArgsLogValue(std::span<const std::string> args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out + "]";
}

base::Error CommandError(std::string_view name, std::span<const std::string> args,
                         const base::Error& cause, std::string_view output) {
  return CommandErrorWithVerb(name, args, "failed", cause, output);
}

base::Error CommandContextError(std::string_view name, std::span<const std::string> args,
                                const base::Context* ctx, const base::Error& cause,
                                std::string_view output) {
  if (ctx != nullptr) {
    std::optional<base::Error> ctx_err = ctx->Err();
    // Only an expired deadline replaces the cause. A cancelled context falls through to "failed"
    // and keeps the cause the caller passed, such as "signal: killed".
    if (ctx_err && base::Is(*ctx_err, base::kDeadlineExceeded)) {
      return CommandErrorWithVerb(name, args, "timed out", *ctx_err, output);
    }
  }
  return CommandErrorWithVerb(name, args, "failed", cause, output);
}

}  // namespace corvane::executil
