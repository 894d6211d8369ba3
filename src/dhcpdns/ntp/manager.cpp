// The chronyd member of the supervised core: its texts and commands and the system
// service around the managed one.
#include "dhcpdns/ntp/manager.h"

#include <string>
#include <utility>

#include "base/format.h"

namespace corvane::ntp {
namespace {

// In both replaced texts the first slot takes the failure of the apply and the second the failure
// of the restore, so their order has to stay.
supervise::Texts ManagerTexts() {
  supervise::Texts texts = supervise::StandardTexts({"chrony", "chronyd", "NTP runtime", "NTP"});
  texts.activate_after_restore_failed =
      "activate chrony config: %w; restore system chrony failed: %v";
  texts.start_after_restore_failed = "start managed chronyd: %w; restore system chrony failed: %v";
  return texts;
}

// "{path}" stands for the file being checked or started. The check's "-p" makes chronyd print the
// configuration and exit instead of serving.
supervise::Commands ManagerCommands() {
  return supervise::Commands{.temp_pattern = "vantel-chrony.*.conf",
                             .check = {"chronyd", {"-p", "-f", "{path}"}},
                             .start = {"chronyd", {"-f", "{path}"}}};
}

}  // namespace

Manager::Manager(ManagerSettings settings, executil::Runner& runner, supervise::ProcessProbe& probe,
                 const base::Logger& logger)
    : control_socket_(std::move(settings.control_socket)),
      core_(supervise::Settings{.run_dir = std::move(settings.run_dir),
                                .config_path = std::move(settings.config_path),
                                .pid_path = std::move(settings.pid_path),
                                .command_timeout = settings.command_timeout,
                                .stop_timeout = settings.stop_timeout,
                                .poll_interval = settings.poll_interval},
            ManagerTexts(), ManagerCommands(), runner, probe, logger) {}

base::Status Manager::ApplyNTP(const base::Context& ctx, bool enabled, std::string_view config) {
  // No hooks are passed here, so neither stopping nor restoring reaches the system service.
  if (!enabled) return core_.Apply(ctx, false, config);
  // Shared by two hooks through references: before_stop sets it and after_restore reads it. It
  // stays false when the stop was not reached or failed, and then nothing is started again. It
  // lives in this call's frame, so the hooks must not be kept beyond core_.Apply.
  bool system_was_active = false;
  supervise::Hooks hooks{
      .before_stop = [&](const base::Context& c) -> base::Status {
        auto stopped = StopSystemChronyService(c);
        if (!stopped) return std::unexpected(stopped.error());
        system_was_active = *stopped;
        return {};
      },
      .after_restore =
          [&](bool managed_was_running) {
            return RestoreSystemChronyAfterFailure(system_was_active, managed_was_running);
          },
      .reload = [this](const base::Context&, int64_t, std::string_view previous,
                       std::string_view next) { return PlanReload(previous, next); },
      .stop_strays = true,
      .confirm_start = true};
  return core_.Apply(ctx, true, config, hooks);
}

// True means the service was active and is now stopped, so a failed apply owes it a restart; false
// means it was left alone.
std::expected<bool, base::Error> Manager::StopSystemChronyService(const base::Context& ctx) {
  const std::string unit(kSystemChronyUnit);
  // Inactive, missing or not answering: there is nothing to hand over from.
  if (!core_.Run(ctx, "systemctl", {"is-active", "--quiet", unit})) return false;
  // Unlike a failed query, a failed stop is an error and ends the handover before the managed
  // chronyd is started.
  if (auto stopped = core_.Run(ctx, "systemctl", {"stop", unit}); !stopped) {
    return std::unexpected(
        base::Errorf("stop system chrony.service before managed NTP: %w", stopped.error()));
  }
  return true;
}

base::Status Manager::RestoreSystemChronyAfterFailure(bool was_active, bool managed_was_running) {
  // A managed chronyd that ran before is back already; the system one would clash with it.
  if (!was_active || managed_was_running) return {};
  // Built from the settings alone and not from the apply's context, whose cancellation or deadline
  // may be the very reason for the restore.
  base::Context rollback = supervise::RollbackContext(core_.settings());
  if (auto started = core_.Run(rollback, "systemctl", {"start", std::string(kSystemChronyUnit)});
      !started) {
    return std::unexpected(base::Errorf("restart system chrony.service: %w", started.error()));
  }
  return {};
}

}  // namespace corvane::ntp
