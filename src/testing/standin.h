// StandinBin: a private directory of stand-in daemons (standin_daemon.cpp) placed first on
// this process's search path, each under the name of the program it replaces, with what it
// should do and a log of what it did. Destroying it kills the daemons it started (by the
// pids they logged), restores PATH and removes the directory. Test-only; one at a time per
// process, since it changes the environment.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::testing {

class StandinBin {
 public:
  StandinBin();
  StandinBin(const StandinBin&) = delete;
  StandinBin& operator=(const StandinBin&) = delete;
  ~StandinBin();

  // The stand-in program, or an error naming where it was looked for.
  [[nodiscard]] static std::expected<std::string, base::Error> ProgramPath();

  // Installs the stand-in as `name` with `control` (lines such as "start=fail daemon";
  // see standin_daemon.cpp) and resets its counters.
  [[nodiscard]] base::Status Install(const std::string& name, const std::string& control = "");

  // The log lines of `name` so far, and the pids of the daemons it forked.
  [[nodiscard]] std::vector<std::string> Log(const std::string& name) const;
  [[nodiscard]] std::vector<int64_t> Pids(const std::string& name) const;
  // Lines of the log that start with `prefix`.
  [[nodiscard]] std::vector<std::string> LogLines(const std::string& name,
                                                  const std::string& prefix) const;

  [[nodiscard]] const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string old_path_;
  bool had_path_ = false;
  std::vector<std::string> names_;
};

// Whether `pid` is a live process (a zombie counts as gone).
[[nodiscard]] bool ProcessRunning(int64_t pid);

}  // namespace corvane::testing
