// The chronyd manager: the time service as a member of the supervised daemon core, with
// the host's own chrony.service stopped while the managed chronyd takes over and started
// again when a failed apply leaves no managed chronyd behind, and a change of only its
// sources or access rules made on the running chronyd. Rendering is render.h's.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "dhcpdns/ntp/applier.h"
#include "dhcpdns/ntp/process_checker.h"
#include "dhcpdns/ntp/render.h"
#include "host/executil/runner.h"
#include "host/supervise/supervise.h"

namespace corvane::ntp {

inline constexpr std::string_view kRunDir = "/run/vantel-router/ntp";
// The host's own chrony unit, driven through systemctl.
inline constexpr std::string_view kSystemChronyUnit = "chrony.service";

// Where the manager keeps its files; the defaults are the daemon's.
struct ManagerSettings {
  std::string run_dir = std::string(kRunDir);
  std::string config_path = std::string(kConfigPath);
  std::string pid_path = std::string(kPIDPath);
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(50);
  // The command socket that the configuration names, for chronyc.
  std::string control_socket = std::string(kControlSocket);
};

// Why chronyd cannot take the change of its file from `previous` to `next` through its
// command socket, or "" when it can: every line but the sources (server, pool, peer) and
// the allow lines is the same, in the same order, and each allow line names one subnet
// that none of the others, before or after, lies inside or around.
[[nodiscard]] std::string ReloadBlocker(std::string_view previous, std::string_view next);

// Keeps nothing between calls: the run directory, the pid file and the process are the
// state. The runner, probe and logger are borrowed and must outlive it. No lock: applies
// come one at a time from the plan executor; ManagedProcessStatus may run beside them.
class Manager final : public Applier, public ProcessChecker {
 public:
  Manager(ManagerSettings settings, executil::Runner& runner, supervise::ProcessProbe& probe,
          const base::Logger& logger);

  // Enabled: the text is checked with `chronyd -p -f`, an active chrony.service is stopped
  // (after the check and the ownership proof, before the managed chronyd stops) and the
  // text started with `chronyd -f`. A failed rename or start puts the previous file and
  // process back and, when that worked and no managed chronyd ran before, starts
  // chrony.service again; the error says how far the restore got. Disabled: the managed
  // chronyd stops and its configuration goes; chrony.service is not touched. A running
  // managed chronyd whose change ReloadBlocker lets through keeps its pid and the samples
  // of its other sources: `chronyc delete` of each address of a source that goes, `add`
  // of one that comes, `allow` and `deny` of the subnets; proven by `chronyc sources`
  // naming exactly the new sources and `accheck` of each subnet.
  [[nodiscard]] base::Status ApplyNTP(const base::Context& ctx, bool enabled,
                                      std::string_view config) override;

  // Stops the managed chronyd, if one runs, and removes its pid file.
  [[nodiscard]] base::Status Stop(const base::Context& ctx) { return core_.Stop(ctx); }

  [[nodiscard]] ProcessStatus ManagedProcessStatus() override {
    return core_.ManagedProcessStatus();
  }

 private:
  [[nodiscard]] std::expected<bool, base::Error> StopSystemChronyService(const base::Context& ctx);
  [[nodiscard]] base::Status RestoreSystemChronyAfterFailure(bool was_active,
                                                             bool managed_was_running);
  [[nodiscard]] supervise::ReloadPlan PlanReload(std::string_view previous, std::string_view next);

  std::string control_socket_;
  supervise::Supervisor core_;
};

}  // namespace corvane::ntp
