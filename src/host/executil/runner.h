// The process runner's interface: every driver, reader and adapter runs host programs
// through a Runner, from an argv vector and never through a shell. The real one lives in
// process_runner.h, the test double in testing/fake_runner.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/shared_text.h"

namespace corvane::executil {

// The cause of a run stopped because its output reached Command::output_limit.
extern const base::Error kOutputLimitReached;  // "output limit reached"

// What becomes of a program when this process ends, and whom the kernel ends first when
// memory runs out.
enum class Lifetime : uint8_t {
  // A step or a reading that this process waits for (nft, a configuration check, ip): it is
  // killed when this process ends (PR_SET_PDEATHSIG), so that no orphan keeps its memory,
  // and its oom_score_adj is raised, so that memory pressure fails the step (undone as any
  // failed step is) rather than ending this process in the middle of a change.
  kEndsWithCaller,
  // A command that leaves a daemon running in the background (a supervised daemon's
  // start): what it leaves outlives this process, and it gets the score that the runner
  // gives daemons (ProcessRunner::Settings), the one this process had at its start.
  kStartsDaemon,
};

struct Command {
  std::string name{};  // looked up in PATH unless it contains a '/'
  std::vector<std::string> args{};
  std::optional<std::string> input{};  // standard input; none reads /dev/null
  // Standard input from a text that may be made from parts (a block list's dnsmasq text),
  // written part by part without making it whole; used when `input` is none and it is not
  // empty.
  base::SharedText input_text{};
  std::chrono::nanoseconds timeout{0};  // 0: only the caller's context bounds the run
  size_t output_limit = 1 << 20;        // bytes of output kept; the rest is read and dropped
  // Output that reaches output_limit stops the program and fails the run with
  // kOutputLimitReached instead of being cut: for output that is only of use whole, such
  // as a listing kept as a backup.
  bool fail_at_output_limit = false;
  // Standard error kept apart in Output::error_output (with a limit of its own) instead
  // of interleaved with standard output.
  bool split_error_output = false;
  // false: a failure's error names the command line and the cause only, for output that
  // holds secrets (a listing with private keys) and must not travel in an error.
  bool output_in_error = true;
  Lifetime lifetime = Lifetime::kEndsWithCaller;
};

struct Output {
  std::string output{};        // standard output (and error, unless split), cut at output_limit
  std::string error_output{};  // standard error when split, cut at output_limit
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs `cmd` to its end. A start failure, a non-zero exit, a signal, the end of `ctx`
  // or of the command's timeout gives CommandContextError (command_error.h); the cause of
  // a non-zero exit is "exit status N" with base::CodeOf N, of a signal "signal: killed"
  // (or "signal: terminated", ...), of output beyond a failing limit kOutputLimitReached.
  // Safe to call from any number of threads at once.
  [[nodiscard]] virtual std::expected<Output, base::Error> Run(const base::Context& ctx,
                                                               const Command& cmd) = 0;
};

}  // namespace corvane::executil
