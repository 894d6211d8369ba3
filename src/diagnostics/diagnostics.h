// The diagnostics runner: one of four fixed network tools (ping, traceroute, a DNS lookup,
// a short packet capture) run on the router host from a fixed template, with every
// request value validated before it reaches an argument list, bounded counts and a fixed
// time limit. No shell is ever involved. Auditing and the HTTP form are left to callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "base/time.h"

namespace corvane::diagnostics {

struct Request {
  std::string tool{};
  std::string target{};
  std::string interface{};
  std::string resolver{};
  int64_t count = 0;
  int64_t duration_seconds = 0;

  bool operator==(const Request&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("tool", &Request::tool),
                      F("target", &Request::target, kOmitEmpty),
                      F("interface", &Request::interface, kOmitEmpty),
                      F("resolver", &Request::resolver, kOmitEmpty),
                      F("count", &Request::count, kOmitEmpty),
                      F("duration_seconds", &Request::duration_seconds, kOmitEmpty)};
  }
};

struct Result {
  std::string id{};
  std::string tool{};
  std::string status{};  // "ok" or "failed"
  base::Time started_at{};
  base::Time finished_at{};
  int64_t duration_ms = 0;
  std::string command{};
  std::vector<std::string> args{};
  std::string target{};
  std::string interface{};
  int64_t count = 0;
  int64_t duration_seconds = 0;
  int64_t exit_code = 0;
  std::string stdout_text{};
  std::string stderr_text{};
  std::string error{};
  bool truncated = false;

  bool operator==(const Result&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("id", &Result::id),
                      F("tool", &Result::tool),
                      F("status", &Result::status),
                      F("started_at", &Result::started_at),
                      F("finished_at", &Result::finished_at),
                      F("duration_ms", &Result::duration_ms),
                      F("command", &Result::command),
                      F("args", &Result::args),
                      F("target", &Result::target, kOmitEmpty),
                      F("interface", &Result::interface, kOmitEmpty),
                      F("count", &Result::count, kOmitEmpty),
                      F("duration_seconds", &Result::duration_seconds, kOmitEmpty),
                      F("exit_code", &Result::exit_code),
                      F("stdout", &Result::stdout_text, kOmitEmpty),
                      F("stderr", &Result::stderr_text, kOmitEmpty),
                      F("error", &Result::error, kOmitEmpty),
                      F("truncated", &Result::truncated, kOmitEmpty)};
  }
};

struct CommandOutput {
  std::string stdout_text{};
  std::string stderr_text{};
  int64_t exit_code = 0;  // -1 when a signal ended the program or it never started
};

// Runs one host program. The output read so far comes back also when the run failed.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  struct Outcome {
    CommandOutput output{};
    std::optional<base::Error> failure{};  // "exit status 1", a start failure, ...
  };
  [[nodiscard]] virtual Outcome Run(const base::Context& ctx, std::string_view program,
                                    const std::vector<std::string>& args) = 0;
};

// The host's programs, looked up in the search path and started without a shell, with no
// descriptor but the standard ones, killed when `ctx` ends. Keeps at most
// kOSRunnerStreamLimit bytes of each stream and reads and drops the rest, so a program
// that writes without end cannot exhaust memory.
class OSRunner final : public CommandRunner {
 public:
  [[nodiscard]] Outcome Run(const base::Context& ctx, std::string_view program,
                            const std::vector<std::string>& args) override;
};
inline constexpr size_t kOSRunnerStreamLimit = 4 << 20;

// What a request turns into before anything runs.
struct CommandPlan {
  std::string tool{};
  std::string command{};
  std::vector<std::string> args{};
  std::string target{};
  std::string interface{};
  int64_t count = 0;
  int64_t duration_seconds = 0;
  std::chrono::seconds time_limit{0};

  bool operator==(const CommandPlan&) const = default;
};

inline constexpr size_t kOutputLimit = 16384;

// The plan of a request, or its refusal ("unsupported diagnostic tool %q", "target is
// required", "resolver target is too long", "interface name is invalid", ...).
[[nodiscard]] std::expected<CommandPlan, base::Error> BuildCommand(const Request& request);
// 0 gives `fallback`, below 1 gives 1, above `max` gives `max`.
[[nodiscard]] int64_t BoundedInt(int64_t value, int64_t fallback, int64_t max);
// The trimmed host name or address, trailing dot kept.
[[nodiscard]] std::expected<std::string, base::Error> ValidateTarget(std::string_view target);
[[nodiscard]] std::expected<std::string, base::Error> ValidateInterface(std::string_view name);
// "diagnostic-<tool>-<start ns>-<target or interface, with . : / and blanks as ->".
[[nodiscard]] std::string StableRunID(std::string_view tool, base::Time started_at,
                                      std::string_view subject);

// The current time; an empty function means the system clock in UTC.
using NowFunc = std::function<base::Time()>;

// Runs the request's tool under its time limit. The error is set only for a refusal
// before anything ran; a command that fails or times out gives status "failed". A null
// `runner` means an OSRunner.
[[nodiscard]] std::expected<Result, base::Error> Run(const base::Context& ctx,
                                                     CommandRunner* runner, const NowFunc& now,
                                                     const Request& request);

}  // namespace corvane::diagnostics
