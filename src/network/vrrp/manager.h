// The VRRP manager: one keepalived, restricted to its VRRP subsystem, on the artifact's
// configuration. The text is checked first, a running keepalived is replaced only once it
// is proven the router's own, and a failed rename or start puts the previous file and
// process back. Rendering is keepalived.h's; the stops and proofs are supervision.h's.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "host/executil/runner.h"
#include "host/supervise/supervise.h"
#include "network/vrrp/applier.h"
#include "network/vrrp/artifact.h"
#include "network/vrrp/reload.h"
#include "network/vrrp/render.h"
#include "network/vrrp/supervision.h"

namespace corvane::vrrp {

// Where the manager keeps its files and how long it waits; the defaults are the daemon's.
// The artifact's own paths are not read: these are.
struct ManagerSettings {
  std::string run_dir = std::string(kRunDir);
  std::string config_path = std::string(kConfigPath);
  std::string pid_path = std::string(kPIDPath);
  std::string vrrp_pid_path = std::string(kVRRPPIDPath);
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(50);
  std::string os_name = "linux";
};

// Whether `cmdline` is a keepalived on `config_path`: some field, with one trailing ':'
// removed, has the base name "keepalived", and some field is the path or
// "--use-file=<path>". Exact and case-sensitive.
[[nodiscard]] bool KeepalivedCmdlineIsManaged(std::string_view cmdline,
                                              std::string_view config_path);

// Keeps nothing between calls: the run directory, the pid files and the processes are the
// state. The runner and logger are borrowed and must outlive it. No lock: applies come one
// at a time from the plan executor.
class Manager final : public Applier {
 public:
  Manager(ManagerSettings settings, executil::Runner& runner,
          std::unique_ptr<supervise::ProcessProbe> probe, const base::Logger& logger);

  // Enabled: writes the text to a temporary file, checks it with `keepalived -t -f <tmp>
  // -P`, stops the previous keepalived (main process, then VRRP child), renames the file
  // over the configuration and starts `keepalived -f <config> -P -p <pid> -r <vrrp pid>`
  // (through `env TMPDIR=<run dir>`, where its data dump goes), waiting for a live, proven
  // main pid. Failures before the stop change nothing; a failed rename or start restores
  // the previous file and process under a fresh context, and the error says whether that
  // worked. Disabled: stops both processes and removes the configuration. Every restart
  // is a new VRRP election, so a keepalived proven ours that runs on this very text is
  // left running, and a running one whose reload takes the change (ReloadBlocker) gets
  // SIGHUP instead: it restarts only the instances that changed, and the change is proven
  // by its data dump (SIGUSR1), every instance there with its new settings and each
  // unchanged one that was MASTER still MASTER. Each group's password is replaced by
  // "[redacted]" in the error, as is any "auth_pass" value keepalived echoed.
  [[nodiscard]] base::Status ApplyVRRP(const base::Context& ctx, const Artifact& artifact) override;

  // Stops the main process, then the VRRP child; the first error as it is.
  [[nodiscard]] base::Status Stop(const base::Context& ctx);

 private:
  [[nodiscard]] base::Status Apply(const base::Context& ctx, const Artifact& artifact);
  [[nodiscard]] supervise::ReloadPlan PlanReload(const base::Context& ctx, int64_t pid,
                                                 std::string_view previous, std::string_view next);
  // The instances of a data dump of `pid`, read from the run directory and removed (it
  // holds the passwords), waiting at most a second for one whose topology is complete.
  [[nodiscard]] std::expected<std::vector<InstanceState>, base::Error> DumpStates(
      const base::Context& ctx, int64_t pid);

  ManagerSettings settings_;
  Supervision supervision_;
};

// The daemon's manager: the default settings and liveness through `kill -0`.
[[nodiscard]] std::unique_ptr<Manager> NewManager(executil::Runner& runner,
                                                  const base::Logger& logger);

}  // namespace corvane::vrrp
