/*
 * Puts a fresh temporary directory at the front of PATH and exports its name in
 * CORVANE_STANDIN_DIR, so that a program started later by name resolves to a symlink there.
 * Install writes a control file beside the link, and the started program reports back through a
 * log in the same directory, which Log, LogLines and Pids read anew on each call. The destructor
 * finds the processes to kill through those logs, so it must do that before it removes the
 * directory.
 */
#include "testing/standin.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first command-line field of `pid`, empty when the process is gone.
std::string Argv0(int64_t pid) {
  std::string cmdline = ReadFile(base::Sprintf("/proc/%d/cmdline", pid));
  return cmdline.substr(0, cmdline.find('\0'));
}

}  // namespace

bool ProcessRunning(int64_t pid) {
  if (pid <= 0) return false;
  std::string stat = ReadFile(base::Sprintf("/proc/%d/stat", pid));
  // The command name stands in parentheses and may itself hold spaces or ')', hence the search for
  // the last one. In "12 (a) b) S 1" the state 'S' is two characters past it.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

std::expected<std::string, base::Error> StandinBin::ProgramPath() {
  if (const char* env = std::getenv("CORVANE_STANDIN_DAEMON"); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Climbs from the running binary's directory: for /b/src/net/x_test it tries /b/src/net, /b/src
  // and /b. The root has no relative path, which ends the loop.
  for (fs::path dir = exe.parent_path(); !ec && dir.has_relative_path(); dir = dir.parent_path()) {
    fs::path candidate = dir / "src/testing/corvane_standin_daemon";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::unexpected(base::Errorf(
      "stand-in daemon not found beside %q (build corvane_standin_daemon)", exe.string()));
}

StandinBin::StandinBin() {
  std::string tmpl = (fs::temp_directory_path() / "corvane-standin-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    had_path_ = true;
    old_path_ = path;
  }
  std::string rest = had_path_ ? old_path_ : "/usr/sbin:/usr/bin:/sbin:/bin";
  ::setenv("PATH", (dir_ + ":" + rest).c_str(), 1);
  ::setenv("CORVANE_STANDIN_DIR", dir_.c_str(), 1);
}

StandinBin::~StandinBin() {
  for (const std::string& name : names_) {
    for (int64_t pid : Pids(name)) {
      // Only our own daemons: the pid must still run a program of this name.
      std::string argv0 = Argv0(pid);
      if (fs::path(argv0).filename() == name && ProcessRunning(pid)) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
  }
  // had_path_ tells an unset PATH from an empty one, so that each is put back as it was.
  if (had_path_) {
    ::setenv("PATH", old_path_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  ::unsetenv("CORVANE_STANDIN_DIR");
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

base::Status StandinBin::Install(const std::string& name, const std::string& control) {
  auto program = ProgramPath();
  if (!program) return std::unexpected(program.error());
  std::error_code ec;
  fs::path link = fs::path(dir_) / name;
  // create_symlink fails on an existing name, so a repeated Install keeps the link and replaces
  // only the control file.
  if (!fs::is_symlink(link)) fs::create_symlink(*program, link, ec);
  if (ec) return std::unexpected(base::Errorf("install stand-in %s: %s", name, ec.message()));
  std::ofstream(link.string() + ".standin", std::ios::trunc) << control << "\n";
  // Without these counter files the next run starts again at the first word of its check and start
  // lists. The log is kept.
  fs::remove(link.string() + ".checks", ec);
  fs::remove(link.string() + ".starts", ec);
  if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
  return {};
}

std::vector<std::string> StandinBin::Log(const std::string& name) const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(dir_ + "/" + name + ".log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> StandinBin::LogLines(const std::string& name,
                                              const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& line : Log(name)) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

std::vector<int64_t> StandinBin::Pids(const std::string& name) const {
  std::vector<int64_t> pids;
  // Skips the four characters of the prefix: "pid 4711" gives 4711.
  for (const std::string& line : LogLines(name, "pid "))
    pids.push_back(std::atoll(line.c_str() + 4));
  return pids;
}

}  // namespace corvane::testing
