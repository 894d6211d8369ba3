// The Linux part of the host terminal: the shell in a pseudo-terminal.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "host/executil/child_environment.h"
#include "host/terminal/detail/shell.h"

// Starts a login-less interactive shell on a fresh pseudo-terminal and turns its end into readable
// text. StartShell opens and sizes the master, builds the environment and arguments, forks, and
// learns through a close-on-exec pipe whether the child reached its exec. On success the caller
// holds the pid and the master descriptor; SetWindowSize then works on that master, and WaitShell
// reaps that pid. No state is kept here between calls.
extern char** environ;

namespace corvane::terminal::detail {
namespace {

// Takes the error number as an argument so that callers can save errno before cleanup calls
// overwrite it.
base::Error PtyError(std::string_view call, int err) {
  return base::Error(
      base::Sprintf("start host shell pty: %s: %s", call, base::AsciiLower(strerrordesc_np(err))));
}

// The daemon's environment as its children get it (without its secrets), then the
// terminal's own three entries, which replace any of the same name.
std::vector<std::string> ShellEnvironment() {
  static constexpr std::array<std::string_view, 3> kDropped = {"TERM", "COLORTERM",
                                                               "VANTEL_HOST_TERMINAL"};
  std::vector<std::string> env;
  for (std::string& entry : executil::ChildEnvironment(environ)) {
    // An entry without '=' counts as all name, because find then returns npos. The view points
    // into the entry, so it must not be used once the entry is moved.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool dropped = false;
    for (const std::string_view d : kDropped) dropped = dropped || name == d;
    if (!dropped) env.push_back(std::move(entry));
  }
  env.emplace_back("TERM=xterm-256color");
  env.emplace_back("COLORTERM=truecolor");
  env.emplace_back("VANTEL_HOST_TERMINAL=1");
  return env;
}

// The casts keep the low 16 bits, so 65536 would become 0; callers must pass sizes already in
// range.
winsize WindowSize(int64_t rows, int64_t columns) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);     // NOLINT(google-runtime-int)
  size.ws_col = static_cast<unsigned short>(columns);  // NOLINT(google-runtime-int)
  return size;
}

}  // namespace

base::Status SetWindowSize(int master, int64_t rows, int64_t columns) {
  const winsize size = WindowSize(rows, columns);
  // If the size changes while a shell is running, the kernel sends SIGWINCH to the terminal's
  // foreground process group, which lets programs redraw.
  if (ioctl(master, TIOCSWINSZ, &size) < 0) {
    const int err = errno;
    return std::unexpected(base::Error(
        base::Sprintf("set terminal size: %s", base::AsciiLower(strerrordesc_np(err)))));
  }
  return {};
}

std::expected<ShellProcess, base::Error> StartShell(const std::string& shell,
                                                    const std::string& cwd, int64_t rows,
                                                    int64_t columns) {
  // O_NOCTTY keeps the terminal from becoming the daemon's own controlling terminal; O_CLOEXEC
  // keeps the master out of programs executed by the daemon's children.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return std::unexpected(PtyError("open", errno));
  std::array<char, 128> slave_name{};
  if (grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, slave_name.data(), slave_name.size()) != 0) {
    const int err = errno;
    close(master);
    return std::unexpected(PtyError("prepare", err));
  }
  // Sized before the fork, so the shell reads the right dimensions from its first query.
  if (auto ok = SetWindowSize(master, rows, columns); !ok) {
    close(master);
    return std::unexpected(base::Wrap(ok.error(), "start host shell pty"));
  }

  // Everything the child needs is built before fork: after it only async-signal-safe
  // calls are allowed in a threaded process.
  std::vector<std::string> env = ShellEnvironment();
  // These pointers refer into env's strings, so env must stay unchanged until the fork.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = shell;
  std::string interactive = "-i";
  std::array<char*, 3> argv = {arg0.data(), interactive.data(), nullptr};
  std::array<int, 2> report{-1, -1};  // the child's exec failure, if any
  if (pipe2(report.data(), O_CLOEXEC) != 0) {
    const int err = errno;
    close(master);
    return std::unexpected(PtyError("pipe", err));
  }

  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    close(master);
    close(report[0]);
    close(report[1]);
    return std::unexpected(PtyError("fork", err));
  }
  if (pid == 0) {
    // The signal mask and ignored signals survive execve; without this reset the shell could
    // inherit a blocked or ignored SIGINT.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) signal(sig, SIG_DFL);
    int err = 0;
    // Only a session leader without a controlling terminal can acquire one, so setsid must come
    // before TIOCSCTTY.
    if (setsid() < 0) {
      err = errno;
    } else {
      const int slave = open(slave_name.data(), O_RDWR);
      if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) < 0 || dup2(slave, 0) < 0 || dup2(slave, 1) < 0 ||
          dup2(slave, 2) < 0) {
        err = errno;
      } else {
        // Nothing but the terminal reaches the shell; the report pipe, kept for an exec
        // failure, closes itself on exec.
        const auto keep = static_cast<unsigned>(report[1]);
        if (keep > 3) close_range(3, keep - 1, 0);
        close_range(keep + 1, ~0U, 0);
        if (chdir(cwd.c_str()) != 0) {
          err = errno;
        } else {
          execve(shell.c_str(), argv.data(), envp.data());
          err = errno;
        }
      }
    }
    (void)!write(report[1], &err, sizeof err);
    // _exit skips the exit handlers and stdio buffers copied from the daemon.
    _exit(127);
  }
  // The parent's write end must go first, or the read below would never see end of file after a
  // successful exec.
  close(report[1]);
  int child_err = 0;
  ssize_t n = 0;
  do {
    n = read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // A whole int means the child failed before or at execve, and it is reaped here to leave no
  // zombie. Zero bytes mean exec closed the pipe. Every child step reports as "exec": a missing
  // cwd gives "start host shell pty: exec: no such file or directory".
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(master);
    return std::unexpected(PtyError("exec", child_err));
  }
  return ShellProcess{.pid = pid, .master = master};
}

// Blocks until the shell ends and reaps it, so call it once per pid. Exit code 0 gives nullopt,
// code 3 gives "exit status 3", and death by SIGKILL gives "signal: killed".
std::optional<std::string> WaitShell(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Sprintf("wait: %s", base::AsciiLower(strerrordesc_np(errno)));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return base::Sprintf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    // The description is null for a signal number without one; the number itself is then shown.
    const char* name = sigdescr_np(WTERMSIG(status));
    return "signal: " +
           (name != nullptr ? base::AsciiLower(name) : std::to_string(WTERMSIG(status)));
  }
  return base::Sprintf("wait status %d", status);
}

}  // namespace corvane::terminal::detail
