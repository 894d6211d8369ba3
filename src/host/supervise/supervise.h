// The supervised daemon core: a host program that the router runs itself on a private
// configuration file, found again through its pid file and signalled only once its command
// line proves it the one started here. Every member (dnsmasq, unbound, chronyd, ...) builds
// on this one core and supplies its own texts, commands and extra steps; rendering the
// configuration text is left to the members' renderers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "host/executil/runner.h"
#include "host/supervise/files.h"

namespace corvane::supervise {

// The status text when the pid file gives no pid, the same for every member.
inline constexpr std::string_view kPIDFileMissing = "managed pid file is missing or invalid";

// One member's message templates (%w the cause, %v a second error, %d a pid, %q a path).
struct Texts {
  std::string program;  // base name a managed command line must hold: "unbound"
  // Also accept "--conf-file=<config path>" as the field naming the configuration.
  bool conf_file_option = false;
  // Also require a field equal to the pid file's path, for a daemon told it on its command
  // line: the same program on the same configuration with another pid file is not ours.
  bool pid_file_field = false;
  std::string command_log;              // "running unbound command"
  std::string empty;                    // "unbound config is empty"
  std::string write_temp;               // "write temporary unbound config: %w"
  std::string check;                    // "check unbound config: %w"
  std::string snapshot_label;           // "active unbound config"
  std::string stop_previous;            // "stop previous managed unbound: %w"
  std::string activate;                 // "activate unbound config: %w"
  std::string activate_restore_failed;  // "activate unbound config: %w; restore previous ...: %v"
  std::string start_restored;        // "start managed unbound: %w; previous unbound state restored"
  std::string start_restore_failed;  // "start managed unbound: %w; restore previous ...: %v"
  std::string remove_config;         // "remove unbound config: %w"
  std::string stop_signal;           // "stop unbound pid %d: %w"
  std::string remove_pid;            // "remove unbound pid file: %w"
  std::string no_live_pid;           // "unbound did not create a live managed pid before timeout"
  std::string restore_stop;          // "stop failed unbound replacement: %w"
  std::string restore_write;         // "restore previous unbound config: %w"
  std::string restore_remove;        // "remove failed unbound config: %w"
  std::string restore_no_previous;   // "previous unbound was running but no previous ..."
  std::string restore_restart;       // "restart previous unbound: %w"
  std::string inspect_pid;           // "inspect unbound pid %d: %w"
  std::string wait_timeout;          // "unbound pid %d did not exit before timeout"
  std::string status_running;        // "managed unbound pid %d is running"
  std::string status_not_running;    // "managed unbound pid %d is not running"
  // Before a restart's error when the daemon's reload failed first: "reload managed unbound: %v"
  std::string reload_failed;
  DirTexts run_dir;
  // Only with Hooks::after_restore, for its failure after a restore that worked:
  // "activate chrony config: %w; restore system chrony failed: %v" and
  // "start managed chronyd: %w; restore system chrony failed: %v".
  std::string activate_after_restore_failed = {};
  std::string start_after_restore_failed = {};
};

// The words from which most members' texts are made.
struct Nouns {
  std::string config;   // "chrony": "chrony config is empty"
  std::string process;  // "chronyd": "stop chronyd pid %d: %w"
  std::string run_dir;  // "NTP runtime": "create NTP runtime directory: %w"
  std::string command;  // "NTP": "running NTP command"
};

// The texts of the pattern in the member's words; `program` is `nouns.process`. A member
// whose texts differ overrides the fields after the call.
[[nodiscard]] Texts StandardTexts(const Nouns& nouns);

// A host command of a member; each "{path}" inside an argument is replaced by a file path.
struct CommandTemplate {
  std::string program;
  std::vector<std::string> args;

  [[nodiscard]] std::vector<std::string> Args(std::string_view path) const;
};

struct Commands {
  std::string temp_pattern;  // name of the temporary file, "*" random: "vantel-unbound.*.conf"
  CommandTemplate check;     // run on the temporary file
  CommandTemplate start;     // run on the configuration path; the daemon backgrounds itself
};

struct Settings {
  std::string run_dir;
  std::string config_path;  // the active configuration, inside run_dir
  std::string pid_path;     // written by the daemon; the configuration names it
  // Limit of every host command, and the window for a started daemon's live pid.
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(50);
  // For a daemon that reads its file again after it dropped root: the group that may search
  // the run directory (EnsureGroupSearchDir, with the texts' refused bits) and read the
  // active configuration (mode 0640). None: both private to root.
  std::optional<unsigned> config_group = std::nullopt;
};

// What a member reports about its process to the health view.
struct ProcessStatus {
  int64_t pid = 0;
  bool running = false;
  bool managed = false;
  std::string message;

  bool operator==(const ProcessStatus&) const = default;
};

// Liveness and command lines of processes. Safe to call from any thread.
class ProcessProbe {
 public:
  virtual ~ProcessProbe() = default;
  // Whether `pid` names a live process; false for a pid of 0 or less.
  [[nodiscard]] virtual bool Alive(int64_t pid) = 0;
  // The process's command line with NUL bytes read as spaces.
  [[nodiscard]] virtual std::expected<std::string, base::Error> Cmdline(int64_t pid) = 0;
};

// Alive through the host program `kill -0` (no time limit, no log record), a zombie counting
// as gone; command lines
// from /proc/<pid>/cmdline. The runner is borrowed.
class HostProcessProbe final : public ProcessProbe {
 public:
  explicit HostProcessProbe(executil::Runner& runner) : runner_(&runner) {}
  [[nodiscard]] bool Alive(int64_t pid) override;
  [[nodiscard]] std::expected<std::string, base::Error> Cmdline(int64_t pid) override;

 private:
  executil::Runner* runner_;
};

// Alive when signal 0 reaches the pid through the system call, with no process started; a
// zombie counts as gone, as for HostProcessProbe. Command lines as HostProcessProbe's.
class SignalProcessProbe final : public ProcessProbe {
 public:
  [[nodiscard]] bool Alive(int64_t pid) override;
  [[nodiscard]] std::expected<std::string, base::Error> Cmdline(int64_t pid) override;
};

// The fields of /proc/<pid>/stat after the command name, which may hold spaces and
// parentheses itself: the process's state first, its parent's pid second, its start (in
// clock ticks after boot) the 20th; nothing when the entry cannot be read.
[[nodiscard]] std::optional<std::vector<std::string>> ProcStatFields(int64_t pid);

// Whether `cmdline` is the member's process on `config_path`: some field, with one
// trailing ':' removed, has the base name `program`, and some field equals `config_path`
// (or, with `conf_file_option`, "--conf-file=" followed by it).
[[nodiscard]] bool CmdlineIsManaged(std::string_view cmdline, std::string_view program,
                                    std::string_view config_path, bool conf_file_option);

// The effective group id of `pid` (from /proc/<pid>/status), or nothing when it cannot be
// read.
[[nodiscard]] std::optional<unsigned> ProcessGroup(int64_t pid);

// The pids of every process in /proc, ascending.
[[nodiscard]] std::vector<int64_t> ProcessIDs();

// The primary group of the user `name`, or nothing for a blank or unknown name.
[[nodiscard]] std::optional<unsigned> UserGroup(const std::string& name);

// Waits `duration` or until `ctx` ends, giving the context's error then.
[[nodiscard]] base::Status SleepOrDone(const base::Context& ctx, std::chrono::nanoseconds duration);

// A fresh context (never the caller's child, so an ended apply still gets its restore)
// limited to 2 × command timeout + stop timeout, or 30 s when that is not positive.
[[nodiscard]] base::Context RollbackContext(const Settings& settings);

// One owned process for Supervisor::StopOwned: how a live pid from its pid file is proven
// the member's and asked to stop, and what is removed once it is gone. An empty step is the
// pattern's own.
struct OwnedProcess {
  std::string pid_path;
  // The proof; its error is returned as it is, with nothing signalled and no file removed.
  std::function<base::Status(int64_t pid)> ensure_managed;
  // The polite stop, whose failure counts only while the pid is still alive afterwards.
  // Empty: `kill <pid>`, failing with Texts::stop_signal.
  std::function<base::Status(const base::Context& ctx, int64_t pid)> polite_stop;
  // Run once the process is gone or was not running. Empty: the pid file is removed,
  // failing with Texts::remove_pid.
  std::function<base::Status()> remove_files;
};

// What a member's reload makes of one change of its file: without `tell` it cannot take it
// and the daemon is restarted as it always was; `reason` says why, or what the reload takes,
// for the log line of the change.
struct ReloadPlan {
  std::string reason;
  // Tells the proven daemon `pid`, its new file in place, to take it.
  std::function<base::Status(const base::Context& ctx, int64_t pid)> tell = {};
  // Whether the change is in effect; asked after `tell` until it says so, the daemon is
  // gone or the command timeout passed.
  std::function<base::Status(const base::Context& ctx, int64_t pid)> prove = {};
};

// A member's reload in place: given the proven pid of the running daemon, the bytes of its
// active file and the checked new text, what its reload makes of the change. Asked before
// the new file is in place; it may ask the daemon what it holds.
using ReloadJudge = std::function<ReloadPlan(const base::Context& ctx, int64_t pid,
                                             std::string_view previous, std::string_view next)>;

// The extra steps of a member's apply; an empty one is the pattern's own.
struct Hooks {
  std::function<base::Status()> ensure_dirs = {};  // instead of the run directory
  // After the run directory, before the temporary file: the text to write, check and
  // activate in place of the given one. Its error is returned unchanged.
  std::function<std::expected<std::string, base::Error>(const base::Context&, std::string_view)>
      prepare = {};
  // After the snapshot and the ownership check, before the previous process is stopped
  // (not in a restore). Its error is returned unchanged.
  std::function<base::Status(const base::Context&)> before_stop = {};
  std::function<base::Status(const base::Context&)> stop = {};  // instead of Stop
  // After a failed rename or start whose restore worked, told whether a managed process
  // ran before the apply; an error is reported with the *_after_restore_failed texts.
  std::function<base::Status(bool was_running)> after_restore = {};
  std::function<base::Status()> after_disable = {};  // after the config is removed
  // Instead of EnsureManaged on the configured pid file and configuration, for the running
  // process at the snapshot and for every started one. Its error is returned unchanged.
  std::function<base::Status(int64_t pid)> ensure_managed = {};
  // A member whose daemon takes some changes of its file in place: the judge of each
  // change, asked when a proven daemon runs on a previous file. Empty: every change
  // restarts the daemon, with no record of it here.
  ReloadJudge reload = {};
  // After a failed start, the restore also stops what the proof finds running that no pid
  // file names (StopStrays): a daemon that wrote its pid file late, or not at all.
  bool stop_strays = false;
  // A started daemon counts as started only while it still lives one poll interval after
  // its proof ("<program> pid %d ended right after its start" otherwise): one that writes
  // its pid file before it sets itself up and fails there is no start.
  bool confirm_start = false;
};

// One member's manager. Holds no state between calls: the files in the run directory, the
// pid file and the process are the whole state. The runner, probe and logger are borrowed
// and must outlive it. No lock: one apply at a time (the executor's task); Status may run
// beside it.
class Supervisor {
 public:
  Supervisor(Settings settings, Texts texts, Commands commands, executil::Runner& runner,
             ProcessProbe& probe, const base::Logger& logger);

  [[nodiscard]] const Settings& settings() const { return settings_; }
  [[nodiscard]] const Texts& texts() const { return texts_; }

  // Applies `text` (enabled) or stops the daemon and removes its configuration. On a failed
  // rename or start the previous file and process are put back, and the error says whether
  // that worked; nothing running is touched before the check passed and every running
  // process was proven managed. A text (as `hooks.prepare` gives it) that the proven
  // process runs on already (RunsOn) is left running: nothing is checked, stopped or
  // started, so that an apply, a rollback or a start-up reconcile that leaves the member's
  // file as it is keeps its process and what it holds (a resolver's cache, a tunnel).
  // With `hooks.reload`, a change that the running daemon's reload takes is put in place,
  // told and proven (ReloadPlan) and the daemon keeps its pid; a change it cannot take, or
  // a reload that fails or is not proven within the command timeout, restarts it as above
  // (the error then begins with Texts::reload_failed). Each such change logs
  // "managed daemon reloaded in place" or "managed daemon restarted" with its reason.
  [[nodiscard]] base::Status Apply(const base::Context& ctx, bool enabled, std::string_view text,
                                   const Hooks& hooks = {});

  // Stops the managed process of the configured pid file, if any, and removes the file.
  [[nodiscard]] base::Status Stop(const base::Context& ctx);
  // Stops `process` when its pid file names a live pid that passes its proof: the polite
  // stop, a wait of the stop timeout, then SIGKILL and one more wait; then its files go. A
  // stale or unusable pid file is only removed. A refused or surviving process keeps its
  // pid file, so that a later attempt finds it again.
  [[nodiscard]] base::Status StopOwned(const base::Context& ctx, const OwnedProcess& process);
  // Stops every other live process that `owned` proves the member's though no pid file led
  // to it (a start that failed and wrote its pid file late, or whose pid file names another
  // process): SIGTERM, after the stop timeout SIGKILL; an error when one of them lives on.
  [[nodiscard]] base::Status StopStrays(const base::Context& ctx,
                                        const std::function<bool(int64_t pid)>& owned);
  // The same for another pid file and configuration path of the member (an instance).
  [[nodiscard]] base::Status StopProcess(const base::Context& ctx, const std::string& pid_path,
                                         const std::string& config_path);

  // Runs `start` and polls `pid_path` until a live pid proven against `config_path`
  // shows up, for at most the command timeout.
  [[nodiscard]] base::Status StartAndVerify(const base::Context& ctx, const CommandTemplate& start,
                                            const std::string& start_path,
                                            const std::string& pid_path,
                                            const std::string& config_path);

  // Polls `pid_path` for at most the command timeout until it names a live pid, then gives
  // `prove`'s verdict on that pid; `timeout` when none shows up, the context's error when
  // it ends first.
  [[nodiscard]] base::Status AwaitLivePID(const base::Context& ctx, const std::string& pid_path,
                                          const std::function<base::Status(int64_t pid)>& prove,
                                          const base::Error& timeout);

  // Fails with the ownership error unless `pid`'s command line is the member's on
  // `config_path` (and, with `pid_file_field`, names `pid_path`).
  [[nodiscard]] base::Status EnsureManaged(int64_t pid, const std::string& pid_path,
                                           const std::string& config_path);
  // Whether the member's process runs on `text`: the file at `config_path` holds it byte
  // for byte and the pid file at `pid_path` names a live process that `prove` accepts.
  [[nodiscard]] bool RunsOn(const std::string& pid_path, const std::string& config_path,
                            std::string_view text,
                            const std::function<base::Status(int64_t pid)>& prove);

  // Polls until `pid` is gone, for at most the stop timeout.
  [[nodiscard]] base::Status WaitForExit(const base::Context& ctx, int64_t pid);

  // The run directory: private, or with Settings::config_group searchable by that group.
  [[nodiscard]] base::Status EnsureRunDir() const;

  // One host command under the command timeout, with its DEBUG record; a daemon's start
  // says so (`lifetime`), so that the daemon it leaves outlives this process.
  [[nodiscard]] base::Status Run(
      const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
      executil::Lifetime lifetime = executil::Lifetime::kEndsWithCaller) const;
  // The same, giving the command's output (its standard output and error together).
  [[nodiscard]] std::expected<std::string, base::Error> Output(
      const base::Context& ctx, const std::string& program,
      const std::vector<std::string>& args) const;
  // The same with `input` on the command's standard input, written part by part.
  [[nodiscard]] base::Status RunWithInput(const base::Context& ctx, const std::string& program,
                                          const std::vector<std::string>& args,
                                          const base::SharedText& input) const;

  [[nodiscard]] bool Alive(int64_t pid) const { return pid > 0 && probe_->Alive(pid); }

  [[nodiscard]] ProcessStatus ManagedProcessStatus() {
    return StatusOf(settings_.pid_path, settings_.config_path);
  }
  [[nodiscard]] ProcessStatus StatusOf(const std::string& pid_path, const std::string& config_path);
  // The same with a member's own proof of the live pid.
  [[nodiscard]] ProcessStatus StatusWith(
      const std::string& pid_path, const std::function<base::Status(int64_t)>& ensure_managed);

 private:
  struct Snapshot {
    RegularFile previous;
    bool was_running = false;
    int64_t pid = 0;  // of the proven process when it was running
  };
  // What a reload made of a change: done, or why the daemon restarts instead.
  struct ReloadOutcome {
    bool reloaded = false;
    bool in_place = false;    // the new file is at the configuration path already
    std::string reason = {};  // of the restart
    std::optional<base::Error> failure = std::nullopt;
  };
  [[nodiscard]] base::Status ApplyEnabled(const base::Context& ctx, std::string_view text,
                                          const Hooks& hooks);
  [[nodiscard]] ReloadOutcome Reload(const base::Context& ctx, const Snapshot& snapshot,
                                     std::string_view text, const std::string& temp,
                                     const Hooks& hooks);
  // Polls the plan's proof until it holds, the daemon is gone or the command timeout passed.
  [[nodiscard]] base::Status ProveReload(const base::Context& ctx, int64_t pid,
                                         const ReloadPlan& plan);
  // Stops the previous daemon, puts the new file in place (unless it is already) and starts
  // it, with the restore on a failed rename or start.
  [[nodiscard]] base::Status Restart(const base::Context& ctx, const Snapshot& snapshot,
                                     const std::string& temp, bool in_place, const Hooks& hooks);
  [[nodiscard]] base::Status WriteConfig(const std::string& path, std::string_view bytes) const;
  [[nodiscard]] base::Status StopWith(const base::Context& ctx, const Hooks& hooks);
  [[nodiscard]] base::Status Prove(int64_t pid, const Hooks& hooks);
  [[nodiscard]] base::Status StartConfigured(const base::Context& ctx, const Hooks& hooks);
  [[nodiscard]] base::Status RestorePrevious(const base::Context& ctx, const Snapshot& snapshot,
                                             const Hooks& hooks);
  // The error of a failed rename or start (`cause`) after the restore that follows it.
  [[nodiscard]] base::Error RestoreAfterFailure(const Snapshot& snapshot, const Hooks& hooks,
                                                const base::Error& cause, bool started);
  [[nodiscard]] base::Status Signal(const base::Context& ctx, int64_t pid, bool force) const;

  Settings settings_;
  Texts texts_;
  Commands commands_;
  executil::Runner* runner_;
  ProcessProbe* probe_;
  const base::Logger* logger_;
};

}  // namespace corvane::supervise
