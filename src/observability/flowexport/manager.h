// The flow-export manager: one softflowd per Process of the artifact. It stops the set its
// manifest records and any leftover pid file of its run directory, starts the new set one
// by one, proves each alive and its own, records the set in the manifest, and restarts the
// previous set when anything fails. Rendering is render.h's; the stops are supervision.h's.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "host/executil/runner.h"
#include "host/supervise/supervise.h"
#include "observability/flowexport/applier.h"
#include "observability/flowexport/artifact.h"
#include "observability/flowexport/render.h"
#include "observability/flowexport/supervision.h"

namespace corvane::flowexport {

// Where the manager keeps its files and how long it waits; the defaults are the daemon's.
struct ManagerSettings {
  std::string run_dir = std::string(kRunDir);
  std::string manifest_path = std::string(kRunDir) + "/manifest.json";
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(50);
  std::string os_name = "linux";
};

// softflowd's arguments for `process`, in order: -N, -i, -n, -v, -p, -c, then "-b" for
// "ipfix", "-S" with a source interface, "-s" with a sampling rate above 1, "-t
// maxlife=<active>" and "-t general=<inactive>" for timeouts that are set.
[[nodiscard]] std::vector<std::string> SoftflowdArgs(const Process& process);

// Fails for a process softflowd cannot be started for: "flow exporter process id is
// required", "<key> is required" (interface, collector, version, pid_path or
// control_socket_path, blank), "unsupported softflowd version %q" (other than 5, 9, 10).
[[nodiscard]] base::Status ValidateProcess(const Process& process);

// Whether `cmdline` holds "softflowd", `pid_path` and `control_socket_path`, anywhere.
[[nodiscard]] bool SoftflowdCmdlineIsManaged(std::string_view cmdline, std::string_view pid_path,
                                             std::string_view control_socket_path);

// Keeps nothing between calls but its files: the manifest, the pid files and control
// sockets are the state. The runner and logger are borrowed and must outlive it. No lock:
// applies come one at a time from the plan executor.
class Manager final : public Applier {
 public:
  Manager(ManagerSettings settings, executil::Runner& runner,
          std::unique_ptr<supervise::ProcessProbe> probe, const base::Logger& logger);

  // Stops the previous set and the orphans, then, enabled, starts every process and writes
  // the manifest (two-space JSON of the set started); disabled, removes the manifest.
  // Failures before the stop change nothing but the run directory. A failed start or
  // manifest write stops what this apply started (the process that failed too, also where
  // its pid file came late or names another process: any live softflowd whose command line
  // names its pid file and control socket) and proves it gone, then, when the previous set
  // was running, starts it again; the error says whether each worked. A set whose manifest holds it
  // already, each of its softflowd proven running and no other pid file left, is left
  // running; any other apply restarts every softflowd, so export pauses meanwhile.
  [[nodiscard]] base::Status ApplyFlowExport(const base::Context& ctx,
                                             const Artifact& artifact) override;

  // Stops every process of the manifest, then every softflowd of an orphan pid file of the
  // run directory (a process whose command line does not name its pid file and derived
  // control socket ends it with the ownership refusal). The manifest stays.
  [[nodiscard]] base::Status Stop(const base::Context& ctx);

 private:
  [[nodiscard]] std::expected<Artifact, base::Error> ReadManifest() const;
  [[nodiscard]] base::Status WriteManifest(const Artifact& artifact) const;
  [[nodiscard]] base::Status StopArtifact(const base::Context& ctx, const Artifact& artifact);
  [[nodiscard]] base::Status StopOrphanPIDFiles(const base::Context& ctx, const Artifact& manifest);
  [[nodiscard]] base::Status StartAndVerify(const base::Context& ctx, const Process& process);
  [[nodiscard]] bool AnyProcessRunning(const Artifact& artifact) const;
  // Whether the host runs exactly `artifact` (enabled) already.
  [[nodiscard]] bool RunsSet(const Artifact& artifact);
  [[nodiscard]] base::Status RestorePreviousAfterFailure(const Artifact& previous,
                                                         bool previous_running);
  // Stops each of `started` and whatever its proof finds running beside its pid file; the
  // first error.
  [[nodiscard]] base::Status StopStarted(const base::Context& ctx,
                                         const std::vector<Process>& started);
  // Stops `started` under a fresh context and restores the previous set: "<what>: <cause>;
  // previous flow exporters restored" or "...; restore previous flow exporters failed: %v",
  // with "; stop started flow exporters failed: %v" before either when some lives on.
  [[nodiscard]] base::Error UndoAfter(const std::vector<Process>& started, const Artifact& previous,
                                      bool previous_running, const base::Error& cause,
                                      std::string_view what);

  ManagerSettings settings_;
  Supervision supervision_;
};

// The daemon's manager: the default settings and liveness through signal 0.
[[nodiscard]] std::unique_ptr<Manager> NewManager(executil::Runner& runner,
                                                  const base::Logger& logger);

}  // namespace corvane::flowexport
