// The pattern's apply with snapshot and restore, stop, start and status.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "host/executil/command_error.h"
#include "host/supervise/supervise.h"

namespace corvane::supervise {
// Brings one daemon to a wanted config and puts the old state back when that fails. Apply either
// stops the daemon and deletes its config, or writes the new text to a temp file, has it checked,
// records the present file and pid in a Snapshot, and then reloads or restarts. The pid file ties
// the steps together: stopping, starting and status read the pid from it, test that it is alive
// and prove that it belongs here before they rely on it. Hooks replace or extend single steps,
// while Settings, Texts and Commands supply paths, time limits, messages and command lines. The
// runner, probe and logger are held as pointers, so they must outlive the object.
Supervisor::Supervisor(Settings settings, Texts texts, Commands commands, executil::Runner& runner,
                       ProcessProbe& probe, const base::Logger& logger)
    : settings_(std::move(settings)),
      texts_(std::move(texts)),
      commands_(std::move(commands)),
      runner_(&runner),
      probe_(&probe),
      logger_(&logger) {}

// A failed run yields the runner's error unchanged, and a successful one hands the captured output
// to the caller by move.
std::expected<std::string, base::Error> Supervisor::Output(
    const base::Context& ctx, const std::string& program,
    const std::vector<std::string>& args) const {
  logger_->Debug(texts_.command_log,
                 {{"command", program}, {"args", executil::ArgsLogValue(args)}});
  auto out = runner_->Run(
      ctx, executil::Command{.name = program, .args = args, .timeout = settings_.command_timeout});
  if (!out) return std::unexpected(out.error());
  return std::move(out->output);
}

// Drops the command's output and reports just success or the runner's error. The lifetime goes
// through to the runner; the start commands pass kStartsDaemon, as the process they launch has to
// outlive the command.
base::Status Supervisor::Run(const base::Context& ctx, const std::string& program,
                             const std::vector<std::string>& args,
                             executil::Lifetime lifetime) const {
  logger_->Debug(texts_.command_log,
                 {{"command", program}, {"args", executil::ArgsLogValue(args)}});
  auto out = runner_->Run(ctx, executil::Command{.name = program,
                                                 .args = args,
                                                 .timeout = settings_.command_timeout,
                                                 .lifetime = lifetime});
  if (!out) return std::unexpected(out.error());
  return {};
}

// The input travels in the command itself and not in its arguments, so the debug line above the
// run does not show it.
base::Status Supervisor::RunWithInput(const base::Context& ctx, const std::string& program,
                                      const std::vector<std::string>& args,
                                      const base::SharedText& input) const {
  logger_->Debug(texts_.command_log,
                 {{"command", program}, {"args", executil::ArgsLogValue(args)}});
  auto out = runner_->Run(ctx, executil::Command{.name = program,
                                                 .args = args,
                                                 .input_text = input,
                                                 .timeout = settings_.command_timeout});
  if (!out) return std::unexpected(out.error());
  return {};
}

// With a config group the run directory must be searchable by that group, otherwise its members
// could not reach the config file shared with them; without one it stays private.
base::Status Supervisor::EnsureRunDir() const {
  if (settings_.config_group) {
    return EnsureGroupSearchDir(settings_.run_dir, *settings_.config_group, texts_.run_dir);
  }
  return EnsurePrivateDir(settings_.run_dir, texts_.run_dir);
}

// Proof that a pid is this daemon, taken from its command line, because a number in a pid file may
// since have passed to another process. An unreadable command line counts as a failure, not as a
// foreign process.
base::Status Supervisor::EnsureManaged(int64_t pid, const std::string& pid_path,
                                       const std::string& config_path) {
  auto cmdline = probe_->Cmdline(pid);
  if (!cmdline) return std::unexpected(base::Errorf(texts_.inspect_pid, pid, cmdline.error()));
  const auto fields = base::Fields(*cmdline);
  // Where the daemon is expected to carry its pid file as an argument, one whole field must equal
  // pid_path: a field "/run/a.pid" matches the path "/run/a.pid", but "/run/a.pid.old" does not.
  // Without that expectation this half of the proof passes by itself.
  const bool names_pid_file =
      !texts_.pid_file_field || std::ranges::find(fields, pid_path) != fields.end();
  if (!names_pid_file ||
      !CmdlineIsManaged(*cmdline, texts_.program, config_path, texts_.conf_file_option)) {
    return std::unexpected(
        base::Errorf("pid file %s points to unmanaged process %d", pid_path, pid));
  }
  return {};
}

base::Status Supervisor::WaitForExit(const base::Context& ctx, int64_t pid) {
  const auto deadline = base::Context::Clock::now() + settings_.stop_timeout;
  // A daemon usually exits within milliseconds of its signal, and a restart starts the new
  // one only once it is gone: the first looks come soon, then every poll interval.
  std::chrono::nanoseconds wait = std::min<std::chrono::nanoseconds>(
      std::chrono::milliseconds(1), settings_.poll_interval);
  // Liveness is tested before the deadline, so a process that is gone counts as success even if
  // the time ran out during the last sleep. With a poll interval of 100 ms the waits run 1, 2, 4,
  // 8, 16, 32, 64 and then 100 ms.
  while (Alive(pid)) {
    if (base::Context::Clock::now() > deadline) {
      return std::unexpected(base::Errorf(texts_.wait_timeout, pid));
    }
    if (auto slept = SleepOrDone(ctx, wait); !slept) return slept;
    wait = std::min<std::chrono::nanoseconds>(2 * wait, settings_.poll_interval);
  }
  return {};
}

base::Status Supervisor::Signal(const base::Context& ctx, int64_t pid, bool force) const {
  // Only a proven pid above 0 gets here; `kill` with 0 or a negative pid would signal a
  // whole process group.
  if (pid <= 0) return std::unexpected(base::Errorf("refusing to signal pid %d", pid));
  // Without an option `kill` sends SIGTERM, which a daemon can handle to shut down in order; -KILL
  // cannot be caught.
  std::vector<std::string> args;
  if (force) args.emplace_back("-KILL");
  args.push_back(base::Sprintf("%d", pid));
  return Run(ctx, "kill", args);
}

// Stops the process named by a pid file in rising steps: proof, polite stop, wait, forced kill,
// second wait. A missing pid file or a dead pid skips straight to the cleanup, so stopping
// something already stopped succeeds and clears a stale file.
base::Status Supervisor::StopOwned(const base::Context& ctx, const OwnedProcess& process) {
  std::optional<int64_t> pid = ReadPIDFile(process.pid_path);
  if (pid && Alive(*pid)) {
    // The proof must come before the first signal, or a stale pid file could bring down an
    // unrelated process that took over the number.
    if (auto managed = process.ensure_managed(*pid); !managed) return managed;
    base::Status sent =
        process.polite_stop ? process.polite_stop(ctx, *pid) : Signal(ctx, *pid, false);
    // The process may end by itself between the liveness test and the signal. A failed send is
    // therefore an error only if the pid is still alive. The error of a polite_stop hook is
    // returned as it is, while a plain signal's error is wrapped with the pid.
    if (!sent && Alive(*pid)) {
      if (process.polite_stop) return sent;
      return std::unexpected(base::Errorf(texts_.stop_signal, *pid, sent.error()));
    }
    // Any failure of this wait, not just its timeout, leads to the forced kill. The kill goes
    // directly to the pid, even where a polite_stop hook made the first attempt.
    if (auto waited = WaitForExit(ctx, *pid); !waited) {
      if (auto killed = Signal(ctx, *pid, true); !killed && Alive(*pid)) {
        return std::unexpected(
            base::Errorf("%w; force stop failed: %v", waited.error(), killed.error()));
      }
      // The files below are removed only once the process is gone; deleting the pid file earlier
      // would leave a live daemon that nothing names.
      if (auto again = WaitForExit(ctx, *pid); !again) return again;
    }
  }
  // The hook takes over the whole cleanup, so the pid file is then its responsibility too.
  if (process.remove_files) return process.remove_files();
  if (auto removed = RemoveFile(process.pid_path); !removed) {
    return std::unexpected(base::Errorf(texts_.remove_pid, removed.error()));
  }
  return {};
}

// Looks through the process list instead of a pid file and stops each process that the owned
// callback accepts. The first one that cannot be stopped ends the sweep with an error, leaving
// later ones untouched.
base::Status Supervisor::StopStrays(const base::Context& ctx,
                                    const std::function<bool(int64_t pid)>& owned) {
  const int64_t self = ::getpid();
  for (int64_t pid : ProcessIDs()) {
    // The proof reads /proc; the liveness test may start a program: it comes second.
    if (pid == self || !owned(pid) || !Alive(pid)) continue;
    logger_->Warn("stopping a managed daemon that no pid file names",
                  {{"program", texts_.program}, {"pid", pid}});
    (void)Signal(ctx, pid, false);
    // The outcome of the polite signal was ignored because this wait decides: if the process is
    // gone it does not matter how, and if not, the forced kill follows.
    if (WaitForExit(ctx, pid)) continue;
    if (auto killed = Signal(ctx, pid, true); !killed && Alive(pid)) {
      return std::unexpected(base::Errorf(texts_.stop_signal, pid, killed.error()));
    }
    if (auto gone = WaitForExit(ctx, pid); !gone) return gone;
  }
  return {};
}

// The lambda refers to the two paths by reference, which holds because StopOwned finishes with it
// before this call returns. Both hooks stay empty, so a plain signal is sent and just the pid file
// is removed.
base::Status Supervisor::StopProcess(const base::Context& ctx, const std::string& pid_path,
                                     const std::string& config_path) {
  return StopOwned(
      ctx, OwnedProcess{.pid_path = pid_path,
                        .ensure_managed =
                            [&](int64_t pid) { return EnsureManaged(pid, pid_path, config_path); },
                        .polite_stop = {},
                        .remove_files = {}});
}

base::Status Supervisor::Stop(const base::Context& ctx) {
  return StopProcess(ctx, settings_.pid_path, settings_.config_path);
}

// A start command that returns success has not yet shown that the daemon lives, so the result
// depends on a live, proven pid appearing in the pid file.
base::Status Supervisor::StartAndVerify(const base::Context& ctx, const CommandTemplate& start,
                                        const std::string& start_path, const std::string& pid_path,
                                        const std::string& config_path) {
  if (auto started =
          Run(ctx, start.program, start.Args(start_path), executil::Lifetime::kStartsDaemon);
      !started) {
    return started;
  }
  return AwaitLivePID(
      ctx, pid_path, [&](int64_t pid) { return EnsureManaged(pid, pid_path, config_path); },
      base::Error(texts_.no_live_pid));
}

// Polls until the pid file names a live process, then lets prove give the final answer. A missing
// file or a dead pid means wait on; a failed proof ends the wait at once. The time limit starts
// here, apart from the time the start command itself used.
base::Status Supervisor::AwaitLivePID(const base::Context& ctx, const std::string& pid_path,
                                      const std::function<base::Status(int64_t pid)>& prove,
                                      const base::Error& timeout) {
  const auto deadline = base::Context::Clock::now() + settings_.command_timeout;
  while (true) {
    if (std::optional<int64_t> pid = ReadPIDFile(pid_path); pid && Alive(*pid)) {
      return prove(*pid);
    }
    if (base::Context::Clock::now() > deadline) return std::unexpected(timeout);
    if (auto slept = SleepOrDone(ctx, settings_.poll_interval); !slept) return slept;
  }
}

// A hook replaces the command line check completely; the two are not combined.
base::Status Supervisor::Prove(int64_t pid, const Hooks& hooks) {
  if (hooks.ensure_managed) return hooks.ensure_managed(pid);
  return EnsureManaged(pid, settings_.pid_path, settings_.config_path);
}

// Starts the daemon on the file at config_path, so that file must be in place before the call.
base::Status Supervisor::StartConfigured(const base::Context& ctx, const Hooks& hooks) {
  const CommandTemplate& start = commands_.start;
  if (auto started = Run(ctx, start.program, start.Args(settings_.config_path),
                         executil::Lifetime::kStartsDaemon);
      !started) {
    return started;
  }
  int64_t pid = 0;
  auto awaited = AwaitLivePID(
      ctx, settings_.pid_path,
      [&](int64_t live) {
        // Kept for the second look below. A failed wait returns before that look, so the initial 0
        // is never tested for liveness.
        pid = live;
        return Prove(live, hooks);
      },
      base::Error(texts_.no_live_pid));
  // A daemon can write its pid file and then die, for example on a port it cannot bind. With
  // confirm_start set, one poll interval passes and the same pid must still be alive.
  if (!awaited || !hooks.confirm_start) return awaited;
  if (auto slept = SleepOrDone(ctx, settings_.poll_interval); !slept) return slept;
  if (!Alive(pid)) {
    return std::unexpected(
        base::Errorf("%s pid %d ended right after its start", texts_.program, pid));
  }
  return {};
}

base::Status Supervisor::StopWith(const base::Context& ctx, const Hooks& hooks) {
  return hooks.stop ? hooks.stop(ctx) : Stop(ctx);
}

// When disabled, the text is ignored and the daemon is stopped before its config is deleted, so a
// failed stop leaves the file with the process that uses it.
base::Status Supervisor::Apply(const base::Context& ctx, bool enabled, std::string_view text,
                               const Hooks& hooks) {
  if (enabled) return ApplyEnabled(ctx, text, hooks);
  if (auto stopped = StopWith(ctx, hooks); !stopped) return stopped;
  if (auto removed = RemoveFile(settings_.config_path); !removed) {
    return std::unexpected(base::Errorf(texts_.remove_config, removed.error()));
  }
  return hooks.after_disable ? hooks.after_disable() : base::Status{};
}

// Everything up to the snapshot leaves the running daemon and its config alone, so an error there
// needs no restore. Only Reload and Restart change the active state.
base::Status Supervisor::ApplyEnabled(const base::Context& ctx, std::string_view text,
                                      const Hooks& hooks) {
  if (base::TrimSpace(text).empty()) return std::unexpected(base::Error(texts_.empty));
  if (auto dirs = hooks.ensure_dirs ? hooks.ensure_dirs() : EnsureRunDir(); !dirs) return dirs;
  // Declared out here because text is a view: after the hook it points into this string, which has
  // to live until the function ends.
  std::string prepared;
  if (hooks.prepare) {
    auto rewritten = hooks.prepare(ctx, text);
    if (!rewritten) return std::unexpected(rewritten.error());
    prepared = std::move(*rewritten);
    text = prepared;
  }

  // The comparison uses the prepared text, since that is what an earlier apply wrote to the file.
  // A match on both process and content spares the daemon a needless restart.
  if (RunsOn(settings_.pid_path, settings_.config_path, text,
             [&](int64_t pid) { return Prove(pid, hooks); })) {
    logger_->Debug("managed daemon left running on its unchanged config",
                   {{"program", texts_.program}, {"config", settings_.config_path}});
    return {};
  }

  auto temp = WritePrivateTempFile(settings_.run_dir, commands_.temp_pattern, text);
  if (!temp) return std::unexpected(base::Errorf(texts_.write_temp, temp.error()));
  TempFileGuard guard(*temp);
  // Done on the temp file because a rename keeps group and mode: the config is readable by the
  // group from the moment it takes its final name, and already for the check.
  if (settings_.config_group) {
    if (auto shared = ShareWithGroup(*temp, *settings_.config_group); !shared) {
      return std::unexpected(base::Errorf(texts_.write_temp, shared.error()));
    }
  }
  // The daemon's own check runs on the temp file while the old daemon is still up, so a rejected
  // config costs no downtime.
  if (auto checked = Run(ctx, commands_.check.program, commands_.check.Args(*temp)); !checked) {
    return std::unexpected(base::Errorf(texts_.check, checked.error()));
  }

  Snapshot snapshot;
  auto previous = ReadRegularFile(settings_.config_path, texts_.snapshot_label);
  if (!previous) return std::unexpected(previous.error());
  snapshot.previous = std::move(*previous);
  if (std::optional<int64_t> pid = ReadPIDFile(settings_.pid_path); pid && Alive(*pid)) {
    snapshot.was_running = true;
    snapshot.pid = *pid;
    // A live process that fails the proof ends the apply here, before the config is replaced next
    // to a daemon that is not ours.
    if (auto managed = Prove(*pid, hooks); !managed) return managed;
  }

  // A reload needs both a hook and a live daemon. A first start therefore goes directly to
  // Restart, where the stop finds nothing to signal.
  if (!hooks.reload || !snapshot.was_running) return Restart(ctx, snapshot, *temp, false, hooks);
  // Without a previous file there are no old bytes for the reload hook to compare with the new
  // text, so the daemon is restarted instead.
  ReloadOutcome outcome = snapshot.previous.exists
                              ? Reload(ctx, snapshot, text, *temp, hooks)
                              : ReloadOutcome{.reason = "its active file was missing"};
  if (outcome.reloaded) return {};
  auto restarted = Restart(ctx, snapshot, *temp, outcome.in_place, hooks);
  // If a reload was tried and failed first, its error is put in front of the restart's, so the
  // reader sees what began the trouble. A plan that merely chose a restart sets no failure and
  // adds nothing.
  if (!restarted) {
    if (!outcome.failure) return restarted;
    return std::unexpected(
        base::Errorf(texts_.reload_failed + "; %w", *outcome.failure, restarted.error()));
  }
  logger_->Info("managed daemon restarted", {{"program", texts_.program},
                                             {"pid", ReadPIDFile(settings_.pid_path).value_or(0)},
                                             {"reason", outcome.reason}});
  return {};
}

// Ends in one of three ways: reloaded; not attempted, with a reason but no failure; or failed,
// with the failure and in_place telling Restart which file is active.
Supervisor::ReloadOutcome Supervisor::Reload(const base::Context& ctx, const Snapshot& snapshot,
                                             std::string_view text, const std::string& temp,
                                             const Hooks& hooks) {
  ReloadPlan plan = hooks.reload(ctx, snapshot.pid, snapshot.previous.bytes, text);
  // A plan without tell is the hook's way to ask for a restart. The temp file has not moved yet,
  // so Restart can still put it in place.
  if (!plan.tell) return ReloadOutcome{.reason = plan.reason};
  ReloadOutcome outcome;
  auto fail = [&](const base::Error& err) {
    logger_->Warn("managed daemon reload failed; restarting it",
                  {{"program", texts_.program}, {"pid", snapshot.pid}, {"error", err.Text()}});
    outcome.reason = "its reload failed";
    outcome.failure = err;
    return outcome;
  };
  if (auto renamed = RenameFile(temp, settings_.config_path); !renamed) {
    return fail(renamed.error());
  }
  // Set before the daemon is told, so that a later failure carries it. The temp path is gone after
  // the rename, and a second rename in Restart would fail.
  outcome.in_place = true;
  if (auto told = plan.tell(ctx, snapshot.pid); !told) return fail(told.error());
  if (auto proven = ProveReload(ctx, snapshot.pid, plan); !proven) return fail(proven.error());
  logger_->Info("managed daemon reloaded in place",
                {{"program", texts_.program}, {"pid", snapshot.pid}, {"reason", plan.reason}});
  outcome.reloaded = true;
  return outcome;
}

// Repeats the plan's proof until it passes, the daemon dies or time runs out. Without a prove step
// the reload counts as done once tell succeeded.
base::Status Supervisor::ProveReload(const base::Context& ctx, int64_t pid,
                                     const ReloadPlan& plan) {
  const auto deadline = base::Context::Clock::now() + settings_.command_timeout;
  while (true) {
    // Comes before the liveness and deadline tests, so it runs at least once and both errors can
    // quote the latest reason.
    base::Status proven = plan.prove ? plan.prove(ctx, pid) : base::Status{};
    if (proven) return {};
    if (!Alive(pid)) {
      return std::unexpected(
          base::Errorf("%s pid %d ended in its reload: %w", texts_.program, pid, proven.error()));
    }
    if (base::Context::Clock::now() > deadline) {
      return std::unexpected(base::Errorf("not in effect before timeout: %w", proven.error()));
    }
    if (auto slept = SleepOrDone(ctx, settings_.poll_interval); !slept) return slept;
  }
}

// Swaps the config between stop and start. From a successful stop onward the old daemon is down,
// so each later failure goes through RestoreAfterFailure.
base::Status Supervisor::Restart(const base::Context& ctx, const Snapshot& snapshot,
                                 const std::string& temp, bool in_place, const Hooks& hooks) {
  if (hooks.before_stop) {
    if (auto before = hooks.before_stop(ctx); !before) return before;
  }
  if (auto stopped = StopWith(ctx, hooks); !stopped) {
    // A reload put the new file in place already: the previous one goes back, as a failed
    // stop leaves the previous file where it was.
    if (in_place && snapshot.previous.exists) {
      (void)WriteConfig(settings_.config_path, snapshot.previous.bytes);
    }
    return std::unexpected(base::Errorf(texts_.stop_previous, stopped.error()));
  }
  if (!in_place) {
    if (auto renamed = RenameFile(temp, settings_.config_path); !renamed) {
      return std::unexpected(RestoreAfterFailure(snapshot, hooks, renamed.error(), false));
    }
  }
  auto started = StartConfigured(ctx, hooks);
  // The flag true marks a failure after the new config became active, false one while activating
  // it; it selects the wording of the error, not the steps of the restore.
  if (!started) return std::unexpected(RestoreAfterFailure(snapshot, hooks, started.error(), true));
  return {};
}

// Keeps a restored file under the same access rule as a new one: shared with the config group if
// there is one, else private.
base::Status Supervisor::WriteConfig(const std::string& path, std::string_view bytes) const {
  if (settings_.config_group) return WriteGroupFile(path, bytes, *settings_.config_group);
  return WritePrivateFile(path, bytes);
}

// Always returns an error, as the apply failed even when the old state is back. The message starts
// from the cause and varies with the outcome: with started true, a clean restore gives
// start_restored and a failed one start_restore_failed.
base::Error Supervisor::RestoreAfterFailure(const Snapshot& snapshot, const Hooks& hooks,
                                            const base::Error& cause, bool started) {
  // Built from the settings and not from the caller's context, so a cancelled or expired apply
  // does not cut its own restore short.
  base::Context rollback = RollbackContext(settings_);
  if (auto restored = RestorePrevious(rollback, snapshot, hooks); !restored) {
    return base::Errorf(started ? texts_.start_restore_failed : texts_.activate_restore_failed,
                        cause, restored.error());
  }
  if (hooks.after_restore) {
    if (auto after = hooks.after_restore(snapshot.was_running); !after) {
      return base::Errorf(
          started ? texts_.start_after_restore_failed : texts_.activate_after_restore_failed, cause,
          after.error());
    }
  }
  return base::Errorf(started ? texts_.start_restored : texts_.activate, cause);
}

base::Status Supervisor::RestorePrevious(const base::Context& ctx, const Snapshot& snapshot,
                                         const Hooks& hooks) {
  // A failed start may still have left a daemon running on the new config; it must be gone before
  // the old file returns and the old daemon starts.
  if (auto stopped = StopWith(ctx, hooks); !stopped) {
    return std::unexpected(base::Errorf(texts_.restore_stop, stopped.error()));
  }
  // Catches a daemon that came up but wrote no pid file, which the stop above cannot find.
  if (hooks.stop_strays) {
    auto strays = StopStrays(ctx, [&](int64_t pid) { return Prove(pid, hooks).has_value(); });
    if (!strays) return std::unexpected(base::Errorf(texts_.restore_stop, strays.error()));
  }
  if (snapshot.previous.exists) {
    if (auto written = WriteConfig(settings_.config_path, snapshot.previous.bytes); !written) {
      return std::unexpected(base::Errorf(texts_.restore_write, written.error()));
    }
  } else if (auto removed = RemoveFile(settings_.config_path); !removed) {
    return std::unexpected(base::Errorf(texts_.restore_remove, removed.error()));
  }
  // A daemon that was down before the apply stays down; restoring the file completes the work.
  if (!snapshot.was_running) return {};
  // The old daemon ran although its file was already missing, so there is no config to start it on
  // again.
  if (!snapshot.previous.exists) return std::unexpected(base::Error(texts_.restore_no_previous));
  if (auto restarted = StartConfigured(ctx, hooks); !restarted) {
    return std::unexpected(base::Errorf(texts_.restore_restart, restarted.error()));
  }
  return {};
}

// Both halves are needed: a managed daemon on other text needs the new config, and matching text
// without a daemon needs a start. The file is read only if the process passes.
bool Supervisor::RunsOn(const std::string& pid_path, const std::string& config_path,
                        std::string_view text,
                        const std::function<base::Status(int64_t pid)>& prove) {
  return StatusWith(pid_path, prove).managed && FileHolds(config_path, text);
}

// Status for any pair of paths, proved by the command line check and not by a hook.
ProcessStatus Supervisor::StatusOf(const std::string& pid_path, const std::string& config_path) {
  return StatusWith(pid_path,
                    [&](int64_t pid) { return EnsureManaged(pid, pid_path, config_path); });
}

// Tests in order and stops at the first miss, so managed implies running. If the file names 412, a
// dead process gives pid 412 with both flags false, a live but unproven one sets running alone and
// carries the proof's error as message, and a proven one sets both.
ProcessStatus Supervisor::StatusWith(const std::string& pid_path,
                                     const std::function<base::Status(int64_t)>& ensure_managed) {
  std::optional<int64_t> pid = ReadPIDFile(pid_path);
  if (!pid) return ProcessStatus{.message = std::string(kPIDFileMissing)};
  if (!Alive(*pid)) {
    return ProcessStatus{.pid = *pid, .message = base::Sprintf(texts_.status_not_running, *pid)};
  }
  if (auto managed = ensure_managed(*pid); !managed) {
    return ProcessStatus{.pid = *pid, .running = true, .message = managed.error().Text()};
  }
  return ProcessStatus{.pid = *pid,
                       .running = true,
                       .managed = true,
                       .message = base::Sprintf(texts_.status_running, *pid)};
}

}  // namespace corvane::supervise
