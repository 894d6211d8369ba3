// The Suricata apply: three managed files instead of one, a short-cut when nothing
// changed, and a check that sees the new rule and suppression files already in place.
#include "ids/suricata/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "host/supervise/files.h"
#include "ids/suricata/detail/managed_file.h"

namespace corvane::suricata {
namespace {

// The check, the start and the search-path lookup share this one name, so the status speaks of the
// same program that an apply runs.
constexpr std::string_view kProgram = "suricata";

// Starts from the standard wording and replaces what differs for this engine. `empty` is also read
// back through `core_.texts()` by ApplyEnabled, which does its own test for a blank configuration.
supervise::Texts ManagerTexts() {
  supervise::Texts texts =
      supervise::StandardTexts({"Suricata", "Suricata", "Suricata runtime", "Suricata"});
  texts.program = std::string(kProgram);
  texts.pid_file_field = true;
  texts.empty = "suricata config is empty";
  texts.no_live_pid = "suricata did not create a live managed pid before timeout";
  texts.wait_timeout = "suricata pid %d did not exit before timeout";
  texts.run_dir = supervise::LabelledDirTexts("Suricata runtime directory");
  return texts;
}

// Removes a temporary file when the apply returns, whatever the outcome.
class TempGuard {
 public:
  explicit TempGuard(std::string path) : path_(std::move(path)) {}
  // Two guards on one path would remove the file while the other still relies on it.
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  // A destructor has no way to report a failure, so the result is dropped. After a successful
  // apply the rename has already moved the file away and nothing is left under this name.
  ~TempGuard() { (void)supervise::RemoveFile(path_); }

 private:
  std::string path_;
};

// A blank path means that no such file is configured, and that counts as done. RestoreFiles,
// Disable and the removal of the fallback log rely on this.
base::Status RemoveOptionalFile(const std::string& path) {
  if (base::TrimSpace(path).empty()) return {};
  return supervise::RemoveFile(path);
}

// Whether `name` is an executable file in a directory of the search path.
bool OnSearchPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  if (env == nullptr) return false;
  // An empty entry stands for the current directory, as in the usual PATH lookup, so it gives the
  // candidate `./suricata`.
  for (std::string_view dir : base::Split(env, ':')) {
    const std::string candidate =
        (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    struct stat st {};
    // `stat` follows links, so a link to an executable counts. The type test drops directories,
    // whose execute bits mean something else; the mode bits ask whether anyone may run the file,
    // `access` whether this process may.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

// A managed file's previous state and the words of its restore.
struct FileState {
  // Points into the manager's `settings_`, so a FileState must not outlive the manager.
  const std::string* path;
  std::string_view restore_error;  // "restore previous Suricata custom rules: %w"
  // Filled before the first write. `exists` is kept apart from the bytes because an absent file
  // and an empty one are restored differently.
  supervise::RegularFile previous;
};

// Puts every file back as it was; all are attempted, the first failure is returned.
base::Status RestoreFiles(std::initializer_list<const FileState*> files) {
  std::optional<base::Error> first;
  for (const FileState* file : files) {
    // A file that was absent before is restored by removing it, so a failed first apply leaves
    // none of the files it wrote.
    base::Status restored = file->previous.exists
                                ? supervise::WritePrivateFile(*file->path, file->previous.bytes)
                                : RemoveOptionalFile(*file->path);
    if (!restored && !first) first = base::Errorf(file->restore_error, restored.error());
  }
  if (first) return std::unexpected(*first);
  return {};
}

// `text` (one %w), with the restore's failure appended when there was one.
base::Error WithRestore(std::string_view text, const base::Error& cause,
                        const base::Status& restored) {
  // The cause comes first in either form. With a failed restore the text reads "check Suricata
  // config: ...; restore previous Suricata files failed: ...".
  if (restored) return base::Errorf(text, cause);
  return base::Errorf(std::string(text) + "; restore previous Suricata files failed: %v", cause,
                      restored.error());
}

}  // namespace

// What a restore needs, held in memory for the length of one apply. ApplyEnabled fills it before
// anything is written; Replace and RestorePrevious only read it.
struct Manager::Snapshot {
  FileState config;
  FileState custom;
  FileState threshold;
  // Decides whether a restore ends with the files or also has to start the previous engine.
  bool was_running = false;
};

// `core_` and `start_` read the member `settings_`, not the parameter, which has been moved from;
// this needs `settings_` to stay declared before them. The core's own start command is left empty
// because StartAndVerify hands it `start_` on each call. The pid path is fixed in `start_` here,
// while `{path}` is left as a placeholder.
Manager::Manager(ManagerSettings settings, executil::Runner& runner, supervise::ProcessProbe& probe,
                 const base::Logger& logger)
    : settings_(std::move(settings)),
      core_(supervise::Settings{.run_dir = settings_.run_dir,
                                .config_path = settings_.config_path,
                                .pid_path = settings_.pid_path,
                                .command_timeout = settings_.command_timeout,
                                .stop_timeout = settings_.stop_timeout,
                                .poll_interval = settings_.poll_interval},
            ManagerTexts(),
            supervise::Commands{.temp_pattern = "vantel-suricata.*.yaml",
                                .check = {std::string(kProgram), {"-T", "-c", "{path}"}},
                                .start = {}},
            runner, probe, logger),
      start_{std::string(kProgram),
             {"-c", "{path}", "--pidfile", settings_.pid_path, "-D", "--af-packet"}} {}

base::Status Manager::ApplyIntrusion(const base::Context& ctx,
                                     const intrusion::Artifact& artifact) {
  // An empty engine name is taken as Suricata. The test comes before the enabled flag is looked
  // at, so a disabled artifact of another engine does not stop this one.
  if (!artifact.engine.empty() && artifact.engine != kEngine) {
    return std::unexpected(
        base::Errorf("suricata adapter cannot apply intrusion engine %q", artifact.engine));
  }
  return ApplySuricata(ctx, artifact.enabled, artifact.config, artifact.custom_rules,
                       artifact.suppression_config);
}

base::Status Manager::ApplySuricata(const base::Context& ctx, bool enabled,
                                    const std::string& config, const std::string& custom_rules,
                                    const std::string& suppression) {
  if (!enabled) return Disable(ctx);
  return ApplyEnabled(ctx, config, custom_rules, suppression);
}

base::Status Manager::EnsureDirectories() const {
  // The pairs hold pointers, so the labels sit beside the settings without copying them. The first
  // directory that is refused ends the loop.
  const std::pair<const std::string*, std::string_view> dirs[] = {
      {&settings_.run_dir, "Suricata runtime directory"},
      {&settings_.state_dir, "Suricata state directory"},
      {&settings_.log_dir, "Suricata log directory"},
      {&settings_.rule_dir, detail::kRuleDirLabel}};
  for (const auto& [dir, label] : dirs) {
    if (dir->empty()) continue;
    if (auto ok = supervise::EnsurePrivateDir(*dir, supervise::LabelledDirTexts(label)); !ok) {
      return ok;
    }
  }
  return {};
}

base::Status Manager::ApplyEnabled(const base::Context& ctx, const std::string& config,
                                   const std::string& custom_rules,
                                   const std::string& suppression) {
  // Only the configuration must have content; the rules and the suppression text may be empty, and
  // an empty text is written like any other.
  if (base::TrimSpace(config).empty()) return std::unexpected(base::Error(core_.texts().empty));
  // Runs for an unchanged artifact too, so a directory that has since been opened to others
  // refuses the apply. The temporary file written later also needs the runtime directory.
  if (auto ok = EnsureDirectories(); !ok) return ok;

  Snapshot snapshot{
      .config = {&settings_.config_path, "restore previous Suricata config: %w", {}},
      .custom = {&settings_.custom_path, "restore previous Suricata custom rules: %w", {}},
      .threshold = {&settings_.threshold_path,
                    "restore previous Suricata threshold config: %w",
                    {}},
      .was_running = false};
  const std::pair<FileState*, std::string_view> files[] = {
      {&snapshot.config, "active Suricata config"},
      {&snapshot.custom, "active Suricata custom rules"},
      {&snapshot.threshold, "active Suricata threshold config"}};
  // All three files are read before any is written, so a read that fails returns with nothing to
  // undo.
  for (const auto& [file, label] : files) {
    auto previous = detail::ReadOptionalFile(*file->path, label);
    if (!previous) return std::unexpected(previous.error());
    file->previous = std::move(*previous);
  }
  // A pid file naming a dead process counts as no engine running. A live one must be proven the
  // manager's own here, ahead of the comparison below, so that even an unchanged artifact is
  // refused beside a foreign process.
  if (std::optional<int64_t> pid = supervise::ReadPIDFile(settings_.pid_path);
      pid && core_.Alive(*pid)) {
    snapshot.was_running = true;
    if (auto managed = core_.EnsureManaged(*pid, settings_.pid_path, settings_.config_path);
        !managed) {
      return managed;
    }
  }

  // An absent file never equals an empty text, so an empty rules text still gets its file created
  // on the first apply.
  const auto same = [](const FileState& file, const std::string& text) {
    return file.previous.exists && file.previous.bytes == text;
  };
  // One differing text is enough for a full replacement, with a check, a stop and a start.
  if (same(snapshot.config, config) && same(snapshot.custom, custom_rules) &&
      same(snapshot.threshold, suppression)) {
    if (snapshot.was_running) return {};
    // Checks the active file in place. Nothing has been written on this path, so a failure here or
    // in the start needs no restore.
    if (auto checked = core_.Run(ctx, std::string(kProgram), {"-T", "-c", settings_.config_path});
        !checked) {
      return std::unexpected(base::Errorf("check active Suricata config: %w", checked.error()));
    }
    return StartAndVerify(ctx);
  }
  return Replace(ctx, snapshot, config, custom_rules, suppression);
}

base::Status Manager::Replace(const base::Context& ctx, const Snapshot& snapshot,
                              const std::string& config, const std::string& custom_rules,
                              const std::string& suppression) {
  // The new configuration waits under a temporary name until it has passed the check and the
  // engine has stopped; until the rename, `config_path` keeps the previous text.
  auto temp = supervise::WritePrivateTempFile(settings_.run_dir, "vantel-suricata.*.yaml", config);
  if (!temp) {
    return std::unexpected(base::Errorf("write temporary Suricata config: %w", temp.error()));
  }
  TempGuard guard(*temp);
  if (auto written = supervise::WritePrivateFile(settings_.custom_path, custom_rules); !written) {
    return std::unexpected(base::Errorf("write Suricata custom rules: %w", written.error()));
  }
  // Only the custom rules have been replaced at this point, so only they are put back.
  if (auto written = supervise::WritePrivateFile(settings_.threshold_path, suppression); !written) {
    return std::unexpected(WithRestore("write Suricata threshold config: %w", written.error(),
                                       RestoreFiles({&snapshot.custom})));
  }
  // The last step that can fail with the running engine untouched: a refused configuration costs
  // two file restores and no interruption.
  if (auto checked = core_.Run(ctx, std::string(kProgram), {"-T", "-c", *temp}); !checked) {
    return std::unexpected(WithRestore("check Suricata config: %w", checked.error(),
                                       RestoreFiles({&snapshot.custom, &snapshot.threshold})));
  }
  // Restores the files only. RestorePrevious would begin with the same stop that has just failed.
  if (auto stopped = core_.Stop(ctx); !stopped) {
    return std::unexpected(
        WithRestore("stop previous managed Suricata: %w", stopped.error(),
                    RestoreFiles({&snapshot.config, &snapshot.custom, &snapshot.threshold})));
  }
  // The engine is down from here on, so a failure has to go through RestorePrevious, which can
  // start it again, and not through RestoreFiles alone.
  if (auto renamed = supervise::RenameFile(*temp, settings_.config_path); !renamed) {
    if (auto restored = RestorePrevious(snapshot); !restored) {
      return std::unexpected(
          base::Errorf("activate Suricata config: %w; restore previous Suricata failed: %v",
                       renamed.error(), restored.error()));
    }
    return std::unexpected(base::Errorf("activate Suricata config: %w", renamed.error()));
  }
  // A log the engine wrote before its configuration named one must not pass for current.
  (void)RemoveOptionalFile(settings_.fallback_event_log);
  // The new configuration is already active when this fails. On a first apply "previous state
  // restored" means that the three files are gone again and no engine runs.
  if (auto started = StartAndVerify(ctx); !started) {
    if (auto restored = RestorePrevious(snapshot); !restored) {
      return std::unexpected(
          base::Errorf("start managed Suricata: %w; restore previous Suricata failed: %v",
                       started.error(), restored.error()));
    }
    return std::unexpected(base::Errorf(
        "start managed Suricata: %w; previous Suricata state restored", started.error()));
  }
  return {};
}

// Shared by the start of a replacement, the start on unchanged files and the restart in a restore,
// so each runs the same command on `config_path`.
base::Status Manager::StartAndVerify(const base::Context& ctx) {
  return core_.StartAndVerify(ctx, start_, settings_.config_path, settings_.pid_path,
                              settings_.config_path);
}

base::Status Manager::RestorePrevious(const Snapshot& snapshot) {
  // Not the caller's context: an ended apply still gets its restore.
  std::chrono::nanoseconds limit = 2 * settings_.command_timeout + settings_.stop_timeout;
  // The defaults give 2 * 120 s + 3 s = 243 s. Timeouts that add up to zero or less would leave
  // the restore no time at all, so 45 s take their place.
  if (limit.count() <= 0) limit = std::chrono::seconds(45);
  const base::Context ctx = base::Context::Background().WithTimeout(limit);
  // Stops whatever the failed replacement left running before its files change. After a failed
  // rename the engine is already stopped. If this stop fails, the files stay as they are and no
  // restart is tried.
  if (auto stopped = core_.Stop(ctx); !stopped) {
    return std::unexpected(base::Errorf("stop failed Suricata replacement: %w", stopped.error()));
  }
  if (auto restored = RestoreFiles({&snapshot.config, &snapshot.custom, &snapshot.threshold});
      !restored) {
    return restored;
  }
  if (!snapshot.was_running) return {};
  // An engine can outlive its configuration file. If the file was already gone at the snapshot,
  // the restore above has removed the new one too, and there is nothing to start on.
  if (!snapshot.config.previous.exists) {
    return std::unexpected(
        base::Error("previous Suricata was running but no previous config was available"));
  }
  if (auto restarted = StartAndVerify(ctx); !restarted) {
    return std::unexpected(base::Errorf("restart previous Suricata: %w", restarted.error()));
  }
  return {};
}

// The stop comes first and its failure ends the call, so the files stay in place for an engine
// that may still be using them. Calling this again with nothing left to stop or remove succeeds.
base::Status Manager::Disable(const base::Context& ctx) {
  if (auto stopped = core_.Stop(ctx); !stopped) return stopped;
  for (const std::string* path :
       {&settings_.config_path, &settings_.custom_path, &settings_.threshold_path}) {
    if (auto removed = RemoveOptionalFile(*path); !removed) {
      return std::unexpected(base::Errorf("remove Suricata file %s: %w", *path, removed.error()));
    }
  }
  return {};
}

intrusion::ProcessStatus Manager::ManagedProcessStatus() {
  supervise::ProcessStatus status = core_.ManagedProcessStatus();
  // The search path is consulted only without a pid. When the pid file names a process, the core's
  // message about that process is the more useful one and stays.
  if (status.pid == 0 && !OnSearchPath(kProgram)) {
    status.message = "suricata executable is not installed or not in PATH";
  }
  return intrusion::ProcessStatus{.pid = status.pid,
                                  .running = status.running,
                                  .managed = status.managed,
                                  .message = std::move(status.message)};
}

}  // namespace corvane::suricata
