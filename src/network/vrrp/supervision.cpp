/*
 * Fits the shared daemon core to keepalived: the constructor gives it VRRP's words, and StopPID
 * gives it the steps for stopping one process. The core decides when each step runs; the callbacks
 * prove ownership through the probe, send the signal and remove the pid file. The two functions at
 * the end supply the fixed paths and a probe that works through the host.
 */
#include "network/vrrp/supervision.h"

#include <utility>

#include "base/format.h"
#include "host/supervise/files.h"
#include "network/vrrp/render.h"

namespace corvane::vrrp {

// The core receives a reference to *probe_, so probe_ must stay declared before core_: members are
// initialised in declaration order.
Supervision::Supervision(supervise::Settings settings, OwnershipTest owned,
                         executil::Runner& runner, std::unique_ptr<supervise::ProcessProbe> probe,
                         const base::Logger& logger, supervise::Commands commands)
    : owned_(std::move(owned)),
      probe_(std::move(probe)),
      core_(std::move(settings),
            supervise::StandardTexts({"keepalived", "keepalived", "VRRP runtime", "VRRP"}),
            std::move(commands), runner, *probe_, logger) {}

// A command line that cannot be read fails as well, so no process passes unproven.
base::Status Supervision::EnsureManagedProcess(int64_t pid) const {
  auto cmdline = probe_->Cmdline(pid);
  if (!cmdline) {
    return std::unexpected(base::Errorf("inspect keepalived pid %d: %w", pid, cmdline.error()));
  }
  if (!owned_(*cmdline)) {
    return std::unexpected(
        base::Errorf("managed keepalived pid file points to unmanaged process %d", pid));
  }
  return {};
}

// The callbacks hold `pid_path` and `label` by reference and may run only while this call lasts.
base::Status Supervision::StopPID(const base::Context& ctx, const std::string& pid_path,
                                  std::string_view label) {
  return core_.StopOwned(
      ctx,
      supervise::OwnedProcess{
          .pid_path = pid_path,
          .ensure_managed = [&](int64_t pid) { return EnsureManagedProcess(pid); },
          .polite_stop = [&](const base::Context& stop_ctx, int64_t pid) -> base::Status {
            // Without a signal name kill sends SIGTERM. Success means the signal was sent, not
            // that the process has ended.
            auto sent = core_.Run(stop_ctx, "kill", {base::Sprintf("%d", pid)});
            if (!sent) {
              return std::unexpected(base::Errorf("stop %s pid %d: %w", label, pid, sent.error()));
            }
            return {};
          },
          .remove_files = [&]() -> base::Status {
            if (auto removed = supervise::RemoveFile(pid_path); !removed) {
              return std::unexpected(
                  base::Errorf("remove %s pid file: %w", label, removed.error()));
            }
            return {};
          }});
}

supervise::Settings DefaultSupervisionSettings() {
  supervise::Settings settings;
  settings.run_dir = std::string(kRunDir);
  settings.config_path = std::string(kConfigPath);
  settings.pid_path = std::string(kPIDPath);
  return settings;
}

// The result is built directly in the caller's object, and the probe and the core share `runner`.
Supervision NewSupervision(OwnershipTest owned, executil::Runner& runner,
                           const base::Logger& logger) {
  return Supervision(DefaultSupervisionSettings(), std::move(owned), runner,
                     std::make_unique<supervise::HostProcessProbe>(runner), logger);
}

}  // namespace corvane::vrrp
