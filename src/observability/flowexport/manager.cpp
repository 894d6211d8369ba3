/*
 * Keeps one softflowd daemon running per process of a flow export artifact, with a manifest on
 * disk of what was started. An apply that finds exactly the wanted set running changes nothing;
 * otherwise it reads the old manifest, stops what that lists and what other pid files point to,
 * starts and verifies each new process, and writes the manifest last. If a start or that write
 * fails, the started processes are stopped and the previous set is started again if it had been
 * running. A pid counts as managed when its command line names softflowd and the process's own pid
 * and socket paths.
 */
#include "observability/flowexport/manager.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/glob.h"
#include "base/json/codec.h"
#include "base/text.h"
#include "host/supervise/files.h"

namespace corvane::flowexport {
namespace {

namespace fs = std::filesystem;

// The lexically clean form: no doubled or trailing '/', no "." or ".." elements.
std::string CleanPath(const std::string& path) {
  // Pid paths from manifests and from the glob are compared as strings, so both need one spelling:
  // "/run/x//a.pid" becomes "/run/x/a.pid". This works on the text alone and resolves no symlinks.
  // The size check below keeps "/" itself from becoming empty.
  std::string clean = fs::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// The config and pid paths stay empty: softflowd gets its options as arguments, and with several
// processes the pid path is passed with each call instead.
supervise::Settings CoreSettings(const ManagerSettings& settings) {
  return supervise::Settings{.run_dir = settings.run_dir,
                             .config_path = {},
                             .pid_path = {},
                             .command_timeout = settings.command_timeout,
                             .stop_timeout = settings.stop_timeout,
                             .poll_interval = settings.poll_interval};
}

}  // namespace

// The pid and socket paths must stay among the arguments, because SoftflowdCmdlineIsManaged later
// recognises the daemon by finding them in its command line.
std::vector<std::string> SoftflowdArgs(const Process& process) {
  std::vector<std::string> args = {"-N",
                                   "-i",
                                   process.interface,
                                   "-n",
                                   process.collector,
                                   "-v",
                                   process.version,
                                   "-p",
                                   process.pid_path,
                                   "-c",
                                   process.control_socket_path};
  // Bidirectional flows are a feature of the IPFIX export, so the flag is left out for the NetFlow
  // versions.
  if (process.protocol == "ipfix") args.emplace_back("-b");
  if (!process.source_interface.empty()) {
    args.emplace_back("-S");
    args.push_back(process.source_interface);
  }
  // Both 0 (not set) and 1 (every packet) mean no sampling, so neither passes the option; 100
  // gives "-s 100".
  if (process.sampling_rate > 1) {
    args.emplace_back("-s");
    args.push_back(base::Sprintf("%d", process.sampling_rate));
  }
  // Each timeout gets its own "-t" with a name in front: an active timeout of "60" becomes
  // "maxlife=60", an inactive one "general=60". An empty one leaves softflowd's default in force.
  if (!process.active_timeout.empty()) {
    args.emplace_back("-t");
    args.push_back("maxlife=" + process.active_timeout);
  }
  if (!process.inactive_timeout.empty()) {
    args.emplace_back("-t");
    args.push_back("general=" + process.inactive_timeout);
  }
  return args;
}

// Checks what StartAndVerify needs before anything is run, and reports the first problem found.
base::Status ValidateProcess(const Process& process) {
  if (base::TrimSpace(process.id).empty()) {
    return std::unexpected(base::Error("flow exporter process id is required"));
  }
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"interface", &process.interface},
      {"collector", &process.collector},
      {"version", &process.version},
      {"pid_path", &process.pid_path},
      {"control_socket_path", &process.control_socket_path}};
  // Blank counts as missing. The two paths matter beyond the launch: an empty one would be found
  // in any command line and could not tell one exporter from another.
  for (const auto& [key, value] : fields) {
    if (base::TrimSpace(*value).empty()) {
      return std::unexpected(base::Errorf("%s is required", key));
    }
  }
  if (process.version != "5" && process.version != "9" && process.version != "10") {
    return std::unexpected(base::Errorf("unsupported softflowd version %q", process.version));
  }
  return {};
}

// The name alone would match every softflowd on the host; the two paths tie the command line to
// one exporter.
bool SoftflowdCmdlineIsManaged(std::string_view cmdline, std::string_view pid_path,
                               std::string_view control_socket_path) {
  return cmdline.find("softflowd") != std::string_view::npos &&
         cmdline.find(pid_path) != std::string_view::npos &&
         cmdline.find(control_socket_path) != std::string_view::npos;
}

// CoreSettings reads the member settings_, as the parameter has been moved from by then. The class
// must therefore declare settings_ before supervision_, since members are initialised in
// declaration order.
Manager::Manager(ManagerSettings settings, executil::Runner& runner,
                 std::unique_ptr<supervise::ProcessProbe> probe, const base::Logger& logger)
    : settings_(std::move(settings)),
      supervision_(
          CoreSettings(settings_),
          [](std::string_view cmdline, const Process& process) {
            return SoftflowdCmdlineIsManaged(cmdline, process.pid_path,
                                             process.control_socket_path);
          },
          runner, std::move(probe), logger) {}

std::expected<Artifact, base::Error> Manager::ReadManifest() const {
  auto file = supervise::ReadRegularFile(settings_.manifest_path, "flow export manifest");
  if (!file) return std::unexpected(file.error());
  // No manifest means nothing is managed, as after a disabled apply, which removes the file. A
  // manifest that cannot be read or parsed is an error instead, and ends an apply before anything
  // is stopped.
  if (!file->exists) return Artifact{};
  auto decoded = json::Decode<Artifact>(std::string_view(file->bytes), json::Mode::kLenient);
  if (!decoded) {
    return std::unexpected(base::Errorf("parse flow export manifest: %w", decoded.error()));
  }
  return decoded;
}

namespace {

// The one source of the manifest's text, used both to write the file and, in RunsSet, to compare
// it. Changing the format makes manifests already on disk differ, so the next apply restarts its
// exporters.
std::string ManifestText(const Artifact& artifact) {
  return json::Encode(artifact, json::Format::kIndent) + "\n";
}

}  // namespace

base::Status Manager::WriteManifest(const Artifact& artifact) const {
  const std::string text = ManifestText(artifact);
  if (auto written = WritePrivateFile(settings_.manifest_path, text); !written) {
    return std::unexpected(base::Errorf("write flow export manifest: %w", written.error()));
  }
  return {};
}

// Ends at the first failure and leaves the processes after it as they are.
base::Status Manager::StopArtifact(const base::Context& ctx, const Artifact& artifact) {
  for (const Process& process : artifact.processes) {
    if (auto stopped = supervision_.StopProcess(ctx, process); !stopped) return stopped;
  }
  return {};
}

// Stops what has a pid file in the run directory but no place in the manifest. Such a file can
// remain when a run ends between starting a daemon and writing the manifest, which comes last.
base::Status Manager::StopOrphanPIDFiles(const base::Context& ctx, const Artifact& manifest) {
  std::set<std::string, std::less<>> listed;
  for (const Process& process : manifest.processes) listed.insert(CleanPath(process.pid_path));
  auto matches = base::Glob(settings_.run_dir + "/*.pid");
  if (!matches) {
    return std::unexpected(base::Errorf("list flow export pid files: %w", matches.error()));
  }
  for (const std::string& match : *matches) {
    const std::string pid_path = CleanPath(match);
    if (listed.contains(pid_path)) continue;
    // Rebuilds just enough of the record to recognise the daemon: "wan-eth0.pid" gives the id
    // "wan-eth0" and the socket "wan-eth0.ctl" in the run directory. This relies on artifacts
    // naming the two files alike; with another socket name the command line would not match.
    Process orphan;
    orphan.id = fs::path(pid_path).stem().string();
    orphan.pid_path = pid_path;
    orphan.control_socket_path = CleanPath(settings_.run_dir + "/" + orphan.id + ".ctl");
    if (auto stopped = supervision_.StopProcess(ctx, orphan); !stopped) return stopped;
  }
  return {};
}

// Leaves the manifest file in place; ApplyFlowExport then removes or replaces it.
base::Status Manager::Stop(const base::Context& ctx) {
  auto manifest = ReadManifest();
  if (!manifest) return std::unexpected(manifest.error());
  if (auto stopped = StopArtifact(ctx, *manifest); !stopped) return stopped;
  return StopOrphanPIDFiles(ctx, *manifest);
}

base::Status Manager::StartAndVerify(const base::Context& ctx, const Process& process) {
  if (auto valid = ValidateProcess(process); !valid) return valid;
  supervise::Supervisor& core = supervision_.core();
  if (auto started =
          core.Run(ctx, "softflowd", SoftflowdArgs(process), executil::Lifetime::kStartsDaemon);
      !started) {
    return started;
  }
  // softflowd goes into the background, so a successful launch does not yet prove that it runs.
  // The start counts once the pid file names a live process whose command line matches this one.
  return core.AwaitLivePID(
      ctx, process.pid_path,
      [&](int64_t pid) { return supervision_.EnsureManagedProcess(pid, process); },
      base::Errorf("softflowd did not create a live managed pid for %s before timeout",
                   process.id));
}

// One live process is enough for the previous set to count as running. ApplyFlowExport has to ask
// before it calls Stop, since afterwards the answer would be lost.
bool Manager::AnyProcessRunning(const Artifact& artifact) const {
  for (const Process& process : artifact.processes) {
    std::optional<int64_t> pid = supervise::ReadPIDFile(process.pid_path);
    if (pid && supervision_.core().Alive(*pid)) return true;
  }
  return false;
}

// A disabled or empty artifact gives false, so that an apply goes on to stop what runs. A failed
// check or listing also gives false, which costs a restart but raises no error.
bool Manager::RunsSet(const Artifact& artifact) {
  if (!artifact.enabled || artifact.processes.empty()) return false;
  const Artifact manifest{.enabled = true, .processes = artifact.processes};
  if (!supervise::FileHolds(settings_.manifest_path, ManifestText(manifest))) return false;
  auto pid_files = base::Glob(settings_.run_dir + "/*.pid");
  // Equal counts, together with the loop below, rule out extra daemons: with two processes and
  // three pid files, one file belongs to something else and the set must be rebuilt.
  if (!pid_files || pid_files->size() != artifact.processes.size()) return false;
  std::set<std::string, std::less<>> listed;
  for (const Process& process : artifact.processes) listed.insert(CleanPath(process.pid_path));
  for (const std::string& pid_file : *pid_files) {
    if (!listed.contains(CleanPath(pid_file))) return false;
  }
  return std::ranges::all_of(artifact.processes, [&](const Process& process) {
    return supervision_.core()
        .StatusWith(process.pid_path,
                    [&](int64_t pid) { return supervision_.EnsureManagedProcess(pid, process); })
        .managed;
  });
}

base::Status Manager::RestorePreviousAfterFailure(const Artifact& previous, bool previous_running) {
  if (previous.processes.empty() || !previous_running) return {};
  // A context of its own, so that the rollback still works when the caller's was cancelled or ran
  // out of time.
  const base::Context rollback = supervise::RollbackContext(supervision_.core().settings());
  // The whole previous set is stopped before any of it is started, so that no second copy is
  // launched beside a live one.
  if (auto stopped = StopArtifact(rollback, previous); !stopped) {
    return std::unexpected(
        base::Errorf("stop partial restored flow exporters: %w", stopped.error()));
  }
  for (const Process& process : previous.processes) {
    if (auto started = StartAndVerify(rollback, process); !started) {
      return std::unexpected(
          base::Errorf("restart previous flow exporter %s: %w", process.id, started.error()));
    }
  }
  Artifact restored = previous;
  // RunsSet compares with a text that has enabled set to true; the restored manifest must say the
  // same for a later apply of this set to be recognised as running.
  restored.enabled = true;
  return WriteManifest(restored);
}

// Unlike StopArtifact, goes on after a failure so that as many as possible are stopped, and
// returns the first error met.
base::Status Manager::StopStarted(const base::Context& ctx, const std::vector<Process>& started) {
  base::Status result;
  for (const Process& process : started) {
    base::Status stopped = supervision_.StopProcess(ctx, process);
    // What its pid file did not lead to (written late, or naming another process) is found
    // by the same proof among all processes.
    base::Status strays = supervision_.core().StopStrays(ctx, [&](int64_t pid) {
      return supervision_.EnsureManagedProcess(pid, process).has_value();
    });
    if (result && !stopped) result = stopped;
    if (result && !strays) result = strays;
  }
  return result;
}

// The started processes are stopped before the previous ones return, because both sets may use the
// same pid files and sockets. The result wraps the original cause and adds how both steps went.
base::Error Manager::UndoAfter(const std::vector<Process>& started, const Artifact& previous,
                               bool previous_running, const base::Error& cause,
                               std::string_view what) {
  base::Status stopped;
  {
    // The block ends this context before the restore makes its own, so slow stops do not use up
    // the time for restarting.
    const base::Context rollback = supervise::RollbackContext(supervision_.core().settings());
    stopped = StopStarted(rollback, started);
  }
  // The template grows in the order in which the arguments are passed below. Each of the four
  // outcomes has its own return because the number of placeholders differs.
  std::string tmpl = "%s: %w";
  if (!stopped) tmpl += "; stop started flow exporters failed: %v";
  auto restored = RestorePreviousAfterFailure(previous, previous_running);
  tmpl += restored ? "; previous flow exporters restored"
                   : "; restore previous flow exporters failed: %v";
  if (!stopped && !restored) {
    return base::Errorf(tmpl, what, cause, stopped.error(), restored.error());
  }
  if (!stopped) return base::Errorf(tmpl, what, cause, stopped.error());
  if (!restored) return base::Errorf(tmpl, what, cause, restored.error());
  return base::Errorf(tmpl, what, cause);
}

base::Status Manager::ApplyFlowExport(const base::Context& ctx, const Artifact& artifact) {
  if (settings_.os_name != "linux") {
    return std::unexpected(
        base::Errorf("flow export apply is not supported on %s", settings_.os_name));
  }
  if (auto dir = supervision_.core().EnsureRunDir(); !dir) return dir;
  // Applying an unchanged set leaves its daemons alone, so flow tracking is not interrupted.
  if (RunsSet(artifact)) return {};
  auto previous = ReadManifest();
  if (!previous) return std::unexpected(previous.error());
  const bool previous_running = AnyProcessRunning(*previous);
  if (auto stopped = Stop(ctx); !stopped) {
    return std::unexpected(
        base::Errorf("stop previous managed flow exporters: %w", stopped.error()));
  }
  // By now all exporters are stopped; removing the manifest makes the next read report an empty
  // set.
  if (!artifact.enabled) {
    if (auto removed = supervise::RemoveFile(settings_.manifest_path); !removed) {
      return std::unexpected(base::Errorf("remove flow export manifest: %w", removed.error()));
    }
    return {};
  }
  std::vector<Process> started;
  for (const Process& process : artifact.processes) {
    // The process that fails is stopped with the others: it may run all the same.
    started.push_back(process);
    if (auto ok = StartAndVerify(ctx, process); !ok) {
      return std::unexpected(UndoAfter(started, *previous, previous_running, ok.error(),
                                       "start managed flow exporter " + process.id));
    }
  }
  Artifact manifest;
  // An artifact that is enabled but lists no process is recorded as disabled.
  manifest.enabled = !started.empty();
  manifest.processes = started;
  // Without a manifest the new daemons would run unrecorded, so a failed write undoes the starts
  // as well.
  if (auto written = WriteManifest(manifest); !written) {
    return std::unexpected(UndoAfter(started, *previous, previous_running, written.error(),
                                     "write flow export manifest"));
  }
  return {};
}

// Uses the default settings and a probe that works on real processes.
std::unique_ptr<Manager> NewManager(executil::Runner& runner, const base::Logger& logger) {
  return std::make_unique<Manager>(ManagerSettings{}, runner,
                                   std::make_unique<supervise::SignalProcessProbe>(), logger);
}

}  // namespace corvane::flowexport
