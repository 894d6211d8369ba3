// FakeLinuxCommand: the network adapter's command seam (linuxcmd::CommandFunc) for tests. It
// starts nothing: it records every command line and answers from rules matched against
// the line's beginning (the last rule added wins), else with empty output. Thread-safe.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "host/executil/command_error.h"
#include "network/linuxcmd/adapter.h"

namespace corvane::testing {

class FakeLinuxCommand {
 public:
  // Every command whose line ("ip route del default ...") starts with `prefix` succeeds
  // with `output`.
  void On(std::string prefix, std::string output) {
    std::lock_guard lock(mu_);
    rules_.push_back(Rule{std::move(prefix), std::move(output), false});
  }
  // ... or fails as the runner reports it: "<line> failed: exit status 2: <output>".
  void Fail(std::string prefix, std::string output) {
    std::lock_guard lock(mu_);
    rules_.push_back(Rule{std::move(prefix), std::move(output), true});
  }

  // The seam to hand the adapter; this object must outlive it.
  [[nodiscard]] linuxcmd::CommandFunc Func() {
    return [this](const base::Context& /*ctx*/, const std::string& program,
                  const std::vector<std::string>& args) { return Answer(program, args); };
  }

  // The command lines so far, program and arguments joined by blanks, in call order.
  [[nodiscard]] std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The argument lists so far, program first.
  [[nodiscard]] std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  struct Rule {
    std::string prefix;
    std::string output;
    bool fail = false;
  };

  std::expected<std::string, base::Error> Answer(const std::string& program,
                                                 const std::vector<std::string>& args) {
    std::lock_guard lock(mu_);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string line;
    for (const std::string& word : argv) line += (line.empty() ? "" : " ") + word;
    calls_.push_back(std::move(argv));
    lines_.push_back(line);
    for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
      if (!line.starts_with(rule->prefix)) continue;
      if (!rule->fail) return rule->output;
      return std::unexpected(executil::CommandError(
          program, args, base::Error::WithCode("exit status 2", 2), rule->output));
    }
    return std::string();
  }

  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::string> lines_;
};

}  // namespace corvane::testing
