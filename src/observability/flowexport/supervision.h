// The softflowd supervisor's private files and owned processes: the supervised daemon core
// (host/supervise) in flow export's words, with a run directory that others may not write,
// liveness through signal 0 and one stop per Process. Which softflowd is the router's own is
// the supervisor's test, passed in; starting processes and the manifest are left to the
// supervisor.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "host/executil/runner.h"
#include "host/supervise/supervise.h"
#include "observability/flowexport/artifact.h"

namespace corvane::flowexport {

// Whether a process's command line (NUL bytes read as spaces) is the router's softflowd
// for `process`.
using OwnershipTest = std::function<bool(std::string_view cmdline, const Process& process)>;

// Replaces `path` with `bytes` (mode 0600, through a temporary file beside it), creating
// its directory and missing parents with mode 0700 first. The error of either step as it is.
[[nodiscard]] base::Status WritePrivateFile(const std::string& path, std::string_view bytes);

// Keeps nothing between calls. The runner and logger are borrowed and must outlive it; the
// probe is its own. One task at a time (the plan executor's).
//
// The core's members speak flow export's words: EnsureRunDir ("create flow export runtime
// directory: %w", "inspect flow export runtime directory: %w", "flow export runtime
// directory %q must not be a symlink", "flow export runtime path %q is not a directory",
// "flow export runtime directory %q must not be group/other writable; mode 775 grants
// write access": 0755 and 0750 pass, since only writing matters to the root softflowd
// that later trusts the files there), Run (the DEBUG record "running flow export
// command") and WaitForExit ("softflowd pid %d did not exit before timeout"). Files are
// written with WritePrivateFile above and read with the core's ReadRegularFile and
// ReadPIDFile (host/supervise/files.h).
class Supervision {
 public:
  Supervision(supervise::Settings settings, OwnershipTest owned, executil::Runner& runner,
              std::unique_ptr<supervise::ProcessProbe> probe, const base::Logger& logger);

  [[nodiscard]] supervise::Supervisor& core() { return core_; }
  [[nodiscard]] const supervise::Supervisor& core() const { return core_; }

  [[nodiscard]] std::expected<std::string, base::Error> Cmdline(int64_t pid) const {
    return probe_->Cmdline(pid);
  }

  // Fails unless `pid`'s command line passes the ownership test for `process`: "inspect
  // softflowd pid %d: %w", "pid file %s points to unmanaged process %d" (its pid path).
  [[nodiscard]] base::Status EnsureManagedProcess(int64_t pid, const Process& process) const;

  // Stops the process of `process.pid_path` when it is live and proven: `softflowctl -c
  // <control socket> shutdown`, `kill <pid>` when that fails ("stop softflowd pid %d: %w;
  // kill failed: %v" when both fail and it lives), after the stop timeout `kill -KILL
  // <pid>`; then removes the pid file and the control socket path ("remove flow export
  // runtime file %s: %w"). A stale pid file is only removed; a refused or surviving process
  // keeps its files.
  [[nodiscard]] base::Status StopProcess(const base::Context& ctx, const Process& process);

 private:
  OwnershipTest owned_;
  std::unique_ptr<supervise::ProcessProbe> probe_;
  supervise::Supervisor core_;
};

// The daemon's settings: kRunDir with the core's limits (10 s per command, a stop timeout of
// 3 s, a poll every 50 ms; a restore context of 23 s). No configuration or pid path of its
// own: each Process names its files.
[[nodiscard]] supervise::Settings DefaultSupervisionSettings();

// The daemon's copy: its settings and liveness through signal 0 (a zombie counts as gone).
[[nodiscard]] Supervision NewSupervision(OwnershipTest owned, executil::Runner& runner,
                                         const base::Logger& logger);

}  // namespace corvane::flowexport
