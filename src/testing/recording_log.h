// RecordingLog: a logger whose lines are kept for assertions. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"

namespace corvane::testing {

// Keeps written log lines in memory for a test to look at. The logger it owns has this object as
// its sink, so what is logged through logger() comes back through Lines and Matching. One mutex
// guards the lines, and readers get copies that later writes leave alone.
class RecordingLog final : public base::LogSink {
 public:
  explicit RecordingLog(base::LogLevel level = base::LogLevel::kDebug)
      : logger_(*this, clock_, level) {}

  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }

  [[nodiscard]] const base::Logger& logger() const { return logger_; }

  [[nodiscard]] std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // The lines holding `text`.
  [[nodiscard]] std::vector<std::string> Matching(std::string_view text) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  base::SystemClock clock_;
  // Declared after clock_, which its constructor takes, so it is built last and destroyed first.
  base::Logger logger_;
};

}  // namespace corvane::testing
