// FakeRunner: a scripted executil::Runner for tests. It starts nothing; it answers each
// call from a queue of per-call results, else from a result set for the whole command
// line, else from one for the command's name, and records every command it was given.
// Thread-safe.
#pragma once

#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "host/executil/runner.h"

namespace corvane::testing {

class FakeRunner final : public executil::Runner {
 public:
  using Result = std::expected<executil::Output, base::Error>;

  // Answers the next call not yet answered by an earlier queued result, whatever its name.
  void QueueResult(Result result) {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(result));
  }

  // Answers every call of `name` that the queue does not answer; replaces an earlier one.
  void SetResult(std::string name, Result result) {
    std::lock_guard lock(mu_);
    by_name_.insert_or_assign(std::move(name), std::move(result));
  }

  // Answers every call whose name and arguments, joined by single blanks, are `line`
  // ("ip link show dev eth0") and that the queue does not answer; before SetResult's.
  void SetLineResult(std::string line, Result result) {
    std::lock_guard lock(mu_);
    by_line_.insert_or_assign(std::move(line), std::move(result));
  }
  // A call with nothing scripted fails with "fake runner: no result for \"name\"".
  [[nodiscard]] Result Run(const base::Context& /*ctx*/, const executil::Command& cmd) override {
    std::lock_guard lock(mu_);
    calls_.push_back(cmd);
    if (!queued_.empty()) {
      Result result = std::move(queued_.front());
      queued_.pop_front();
      return result;
    }
    if (!by_line_.empty()) {
      std::string line = cmd.name;
      for (const std::string& arg : cmd.args) line += " " + arg;
      if (auto it = by_line_.find(line); it != by_line_.end()) return it->second;
    }
    if (auto it = by_name_.find(cmd.name); it != by_name_.end()) return it->second;
    return std::unexpected(base::Errorf("fake runner: no result for %q", cmd.name));
  }

  // Every command given so far, in call order.
  [[nodiscard]] std::vector<executil::Command> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Result> queued_;
  std::map<std::string, Result, std::less<>> by_name_;
  std::map<std::string, Result, std::less<>> by_line_;
  std::vector<executil::Command> calls_;
};

}  // namespace corvane::testing
