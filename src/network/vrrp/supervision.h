// The keepalived supervisor's private files and owned processes: the supervised daemon core
// (host/supervise) in VRRP's words, with a private run directory (no group or other bit),
// liveness through `kill -0` and one stop per pid file. Which keepalived is the router's own
// is the supervisor's test, passed in; applying a configuration is left to the supervisor.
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

namespace corvane::vrrp {

inline constexpr std::string_view kRunDir = "/run/vantel-router/vrrp";

// Whether a process's command line (as the probe gives it) is the router's keepalived.
using OwnershipTest = std::function<bool(std::string_view cmdline)>;

// Keeps nothing between calls. The runner and logger are borrowed and must outlive it; the
// probe is its own. One task at a time (the plan executor's).
//
// The core's members speak VRRP's words: EnsureRunDir ("create VRRP runtime directory:
// %w", "inspect VRRP runtime directory: %w", "VRRP runtime directory %q must not be a
// symlink", "VRRP runtime path %q is not a directory", "VRRP runtime directory %q must be
// private; mode 755 grants group/other access"), Run (the DEBUG record "running VRRP
// command") and WaitForExit ("keepalived pid %d did not exit before timeout"). Its files go
// through the core's functions (host/supervise/files.h): WritePrivateTempFile,
// WritePrivateFile (into an existing directory), ReadRegularFile and ReadPIDFile.
class Supervision {
 public:
  // `commands` are the core's check and start (none for a caller that only stops).
  Supervision(supervise::Settings settings, OwnershipTest owned, executil::Runner& runner,
              std::unique_ptr<supervise::ProcessProbe> probe, const base::Logger& logger,
              supervise::Commands commands = {});

  [[nodiscard]] supervise::Supervisor& core() { return core_; }
  [[nodiscard]] const supervise::Supervisor& core() const { return core_; }

  [[nodiscard]] std::expected<std::string, base::Error> Cmdline(int64_t pid) const {
    return probe_->Cmdline(pid);
  }

  // Fails unless `pid`'s command line passes the ownership test: "inspect keepalived pid
  // %d: %w", "managed keepalived pid file points to unmanaged process %d".
  [[nodiscard]] base::Status EnsureManagedProcess(int64_t pid) const;

  // Stops the process of `pid_path` when it is live and proven: `kill <pid>`, after the
  // stop timeout `kill -KILL <pid>`; then removes the pid file (a stale one at once).
  // `label` names it in "stop %s pid %d: %w" and "remove %s pid file: %w" ("keepalived",
  // "keepalived VRRP child"). A refused or surviving process keeps its pid file.
  [[nodiscard]] base::Status StopPID(const base::Context& ctx, const std::string& pid_path,
                                     std::string_view label);

 private:
  OwnershipTest owned_;
  std::unique_ptr<supervise::ProcessProbe> probe_;
  supervise::Supervisor core_;
};

// The daemon's settings: kRunDir, kConfigPath and kPIDPath with the core's limits (10 s per
// command, a stop timeout of 3 s, a poll every 50 ms; a restore context of 23 s).
[[nodiscard]] supervise::Settings DefaultSupervisionSettings();

// The daemon's copy: its settings and liveness through the host program `kill -0`, run by
// `runner` (a zombie counts as gone).
[[nodiscard]] Supervision NewSupervision(OwnershipTest owned, executil::Runner& runner,
                                         const base::Logger& logger);

}  // namespace corvane::vrrp
