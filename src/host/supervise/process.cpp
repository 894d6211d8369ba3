// Processes: liveness, command lines and their proof, waiting, and the members' texts.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "host/supervise/supervise.h"

namespace corvane::supervise {

// Supplies the process-side helpers of the supervisor: a member's message templates and command
// arguments, and what can be learned of a process from /proc, signal 0 and the user database. Both
// probes answer liveness in two steps, first whether the signal gets through and then, through the
// process's stat entry, whether it is only a zombie. The command line they return is flattened to
// words, the form in which CmdlineIsManaged looks for program and configuration. Nothing is kept
// between calls, so an answer about a pid may be out of date once it is returned.
Texts StandardTexts(const Nouns& n) {
  const std::string& c = n.config;
  const std::string& p = n.process;
  const std::string& d = n.run_dir;
  // The process noun is more than wording: as `program` it must be the exact base name expected on
  // the command line. The nouns become part of the templates while %w, %v, %d and %q stay literal
  // for later filling, so a noun must not contain a '%'.
  return Texts{
      .program = p,
      .conf_file_option = false,
      .pid_file_field = false,
      .command_log = "running " + n.command + " command",
      .empty = c + " config is empty",
      .write_temp = "write temporary " + c + " config: %w",
      .check = "check " + c + " config: %w",
      .snapshot_label = "active " + c + " config",
      .stop_previous = "stop previous managed " + p + ": %w",
      .activate = "activate " + c + " config: %w",
      .activate_restore_failed =
          "activate " + c + " config: %w; restore previous " + c + " failed: %v",
      .start_restored = "start managed " + p + ": %w; previous " + c + " state restored",
      .start_restore_failed = "start managed " + p + ": %w; restore previous " + c + " failed: %v",
      .remove_config = "remove " + c + " config: %w",
      .stop_signal = "stop " + p + " pid %d: %w",
      .remove_pid = "remove " + p + " pid file: %w",
      .no_live_pid = p + " did not create a live managed pid before timeout",
      .restore_stop = "stop failed " + c + " replacement: %w",
      .restore_write = "restore previous " + c + " config: %w",
      .restore_remove = "remove failed " + c + " config: %w",
      .restore_no_previous = "previous " + p + " was running but no previous config was available",
      .restore_restart = "restart previous " + p + ": %w",
      .inspect_pid = "inspect " + p + " pid %d: %w",
      .wait_timeout = p + " pid %d did not exit before timeout",
      .status_running = "managed " + p + " pid %d is running",
      .status_not_running = "managed " + p + " pid %d is not running",
      .reload_failed = "reload managed " + p + ": %v",
      .run_dir = DirTexts{
          .create = "create " + d + " directory: %w",
          .inspect = "inspect " + d + " directory: %w",
          .symlink = d + " directory %q must not be a symlink",
          .not_dir = d + " path %q is not a directory",
          .not_private = d + " directory %q must be private; mode %s grants group/other access"}};
}

// Each argument stays one element, so a path with spaces is not split: {"-c", "{path}"} with
// "/run/a b" gives {"-c", "/run/a b"}.
std::vector<std::string> CommandTemplate::Args(std::string_view path) const {
  static constexpr std::string_view kPlaceholder = "{path}";
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& arg : args) {
    std::string filled = arg;
    if (size_t pos = filled.find(kPlaceholder); pos != std::string::npos) {
      filled.replace(pos, kPlaceholder.size(), path);
    }
    out.push_back(std::move(filled));
  }
  return out;
}

namespace {

// A zombie has exited; only its parent's wait is missing, and a slow or absent reaper
// (a container's init) must not make a stopped daemon look alive. Unknown counts as alive.
bool IsZombie(int64_t pid) {
  const std::optional<std::vector<std::string>> stat = ProcStatFields(pid);
  if (!stat || stat->empty()) return false;
  const std::string& state = stat->front();
  return state == "Z" || state == "X";
}

std::expected<std::string, base::Error> ReadProcCmdline(int64_t pid) {
  std::string path = base::Sprintf("/proc/%d/cmdline", pid);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(base::Error(base::Sprintf("open %s: %s", path, std::strerror(errno))));
  }
  std::string text;
  std::array<char, 4096> buf{};
  // A command line beyond 64 KiB is no daemon of ours; stop reading there.
  while (text.size() < 65536) {
    // The size is tested before each read, so the text can pass the limit by less than one buffer:
    // at 65535 bytes one more read may bring it to 69631.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(base::Error(base::Sprintf("read %s: %s", path, std::strerror(err))));
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  // The kernel ends each argument with a NUL; as spaces they let base::Fields split the line. An
  // empty command line, as a zombie has, is returned as empty text and not as an error.
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

}  // namespace

std::optional<std::vector<std::string>> ProcStatFields(int64_t pid) {
  const std::string path = base::Sprintf("/proc/%d/stat", pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The whole line, in one read as the kernel gives it; it is far shorter.
  std::array<char, 4096> buf{};
  const ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view stat(buf.data(), static_cast<size_t>(n));
  // The last ')' ends the command name, whatever the name holds: "42 (a) b) S 1" leaves "S" and
  // "1".
  const size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  std::vector<std::string> fields;
  for (std::string_view field : base::Fields(stat.substr(paren + 1))) fields.emplace_back(field);
  return fields;
}

std::optional<unsigned> ProcessGroup(int64_t pid) {
  std::ifstream in(base::Sprintf("/proc/%d/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Gid:")) continue;
    const std::vector<std::string_view> ids = base::Fields(std::string_view(line).substr(4));
    // The line lists the real, effective, saved and filesystem ids in that order, so the second is
    // wanted: "Gid: 0 65534 0 0" gives 65534.
    if (ids.size() < 2) return std::nullopt;
    auto gid = base::ParseInt(ids[1]);
    // Checked before the cast, which would otherwise wrap an out-of-range number into some other
    // group's id.
    if (!gid || *gid < 0 || *gid > std::numeric_limits<unsigned>::max()) return std::nullopt;
    return static_cast<unsigned>(*gid);
  }
  return std::nullopt;
}

std::vector<int64_t> ProcessIDs() {
  std::vector<int64_t> pids;
  DIR* proc = ::opendir("/proc");
  // An unreadable /proc gives the same empty list as finding no process.
  if (proc == nullptr) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name = entry->d_name;
    // Process entries are named by their pid; this passes over the others, such as "self" and
    // "sys".
    if (name.empty() || !base::IsAsciiDigit(name.front())) continue;
    if (auto pid = base::ParseInt(name); pid && *pid > 0) pids.push_back(*pid);
  }
  ::closedir(proc);
  std::ranges::sort(pids);
  return pids;
}

std::optional<unsigned> UserGroup(const std::string& name) {
  if (base::TrimSpace(name).empty()) return std::nullopt;
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  // The entry's strings live in `buf`, so only the numeric group id may leave this function. An
  // entry too large for the buffer fails the call and counts as unknown.
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return static_cast<unsigned>(found->pw_gid);
}

bool HostProcessProbe::Alive(int64_t pid) {
  if (pid <= 0) return false;
  auto out = runner_->Run(
      base::Context::Background(),
      executil::Command{
          .name = "kill", .args = {"-0", base::Sprintf("%d", pid)}, .output_limit = 256});
  // Any failure of the command counts as not alive. The zombie test is still needed after a
  // success, because signal 0 also reaches a zombie.
  return out.has_value() && !IsZombie(pid);
}

std::expected<std::string, base::Error> HostProcessProbe::Cmdline(int64_t pid) {
  return ReadProcCmdline(pid);
}

bool SignalProcessProbe::Alive(int64_t pid) {
  // To kill(), 0 or a negative number means a process group, or every process for -1, and a pid
  // too large for pid_t could be cut down to another process's.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 && !IsZombie(pid);
}

std::expected<std::string, base::Error> SignalProcessProbe::Cmdline(int64_t pid) {
  return ReadProcCmdline(pid);
}

// The two proofs may come from different fields in any order, and an empty `program` or
// `config_path` never matches. With program "unbound" and path "/run/u.conf", "/usr/sbin/unbound
// -c /run/u.conf" passes, while "/run/u.conf.old" in place of the path does not.
bool CmdlineIsManaged(std::string_view cmdline, std::string_view program,
                      std::string_view config_path, bool conf_file_option) {
  bool has_program = false;
  bool has_config = false;
  for (std::string_view field : base::Fields(cmdline)) {
    std::string_view name = field;
    // The colon goes first, then the directories, so a rewritten title such as "unbound:" still
    // yields the plain name.
    if (name.ends_with(':')) name.remove_suffix(1);
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
      name.remove_prefix(slash + 1);
    }
    if (!program.empty() && name == program) has_program = true;
    if (!config_path.empty()) {
      if (field == config_path) has_config = true;
      if (conf_file_option && field.starts_with("--conf-file=") &&
          field.substr(std::string_view("--conf-file=").size()) == config_path) {
        has_config = true;
      }
    }
  }
  return has_program && has_config;
}

base::Status SleepOrDone(const base::Context& ctx, std::chrono::nanoseconds duration) {
  // WaitFor returning true means the context ended during the wait, so there is an error to pass
  // on.
  if (ctx.WaitFor(duration)) return std::unexpected(*ctx.Err());
  return {};
}

base::Context RollbackContext(const Settings& settings) {
  // With the default settings this is 2 × 10 s + 3 s = 23 s.
  std::chrono::nanoseconds limit = 2 * settings.command_timeout + settings.stop_timeout;
  if (limit.count() <= 0) limit = std::chrono::seconds(30);
  return base::Context::Background().WithTimeout(limit);
}

}  // namespace corvane::supervise
