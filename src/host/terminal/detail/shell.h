// Starting a shell in a pseudo-terminal; the platform's part of the host terminal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

#include "base/error.h"

namespace corvane::terminal::detail {

struct ShellProcess {
  pid_t pid = -1;
  int master = -1;  // input writer, output reader and the handle that is closed
};

// Starts `shell -i` in `cwd` as the leader of a new session whose controlling terminal is
// a new pseudo-terminal of `rows` by `columns`; the shell inherits only that terminal as
// its standard descriptors. Failures read "start host shell pty: ...".
[[nodiscard]] std::expected<ShellProcess, base::Error> StartShell(const std::string& shell,
                                                                  const std::string& cwd,
                                                                  int64_t rows, int64_t columns);

// Sets the terminal's window size.
[[nodiscard]] base::Status SetWindowSize(int master, int64_t rows, int64_t columns);

// Waits for the shell to end: nothing for exit status 0, else "exit status N" or
// "signal: <name>".
[[nodiscard]] std::optional<std::string> WaitShell(pid_t pid);

}  // namespace corvane::terminal::detail
