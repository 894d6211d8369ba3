// The avahi-daemon manager: the file swap with its one-time backup, and the daemon's
// restart and stop through systemctl or avahi-daemon itself.
#include "dhcpdns/mdns/manager.h"

#include <filesystem>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "host/executil/command_error.h"
#include "host/supervise/files.h"

namespace corvane::mdns {
namespace {

constexpr std::string_view kActiveLabel = "active avahi config";
constexpr std::string_view kBackupLabel = "avahi backup config";

bool Managed(const supervise::RegularFile& file) {
  return file.exists && file.bytes.find(kManagedMarker) != std::string::npos;
}

std::string Parent(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// The configuration directory is the system's own: created when missing, refused as a
// link or a non-directory, its mode left alone.
base::Status EnsureConfigDir(const std::string& dir) {
  return supervise::EnsureDir(dir, 0755, 0,
                              supervise::DirTexts{
                                  .create = "create avahi config directory: %w",
                                  .inspect = "inspect avahi config directory: %w",
                                  .symlink = "avahi config directory %q must not be a symlink",
                                  .not_dir = "avahi config path %q is not a directory",
                                  .not_private = "",
                              });
}

}  // namespace

Manager::Manager(ManagerSettings settings, executil::Runner& runner, executil::PathLookup look_path,
                 const base::Logger& logger)
    : config_path_(std::move(settings.config_path)),
      backup_path_(settings.backup_path.empty() ? std::string(kBackupPath)
                                                : std::move(settings.backup_path)),
      command_timeout_(settings.command_timeout),
      runner_(&runner),
      look_path_(look_path ? std::move(look_path) : executil::PathLookup(&executil::LookPath)),
      logger_(&logger) {}

base::Status Manager::ApplyMDNS(const base::Context& ctx, bool enabled, std::string_view config) {
  return enabled ? ApplyEnabled(ctx, config) : Stop(ctx);
}

base::Status Manager::ApplyEnabled(const base::Context& ctx, std::string_view config) {
  if (base::TrimSpace(config).empty()) return std::unexpected(base::Error("mDNS config is empty"));
  if (auto valid = ValidateConfigText(config); !valid) {
    return std::unexpected(base::Errorf("check mDNS config: %w", valid.error()));
  }
  if (!look_path_("avahi-daemon")) {
    return std::unexpected(base::Error("avahi-daemon is required for managed mDNS reflection"));
  }
  if (auto dir = EnsureConfigDir(Parent(config_path_)); !dir) return dir;
  auto previous = supervise::ReadRegularFile(config_path_, kActiveLabel);
  if (!previous) return std::unexpected(previous.error());
  if (previous->exists && !Managed(*previous)) {
    if (auto saved = SaveUnmanagedBackup(previous->bytes); !saved) return saved;
  }

  if (auto written = supervise::WritePublicFile(config_path_, config); !written) {
    if (auto restored = RestorePrevious(previous->bytes, previous->exists); !restored) {
      return std::unexpected(
          base::Errorf("activate avahi config: %w; restore previous avahi config failed: %v",
                       written.error(), restored.error()));
    }
    return std::unexpected(base::Errorf("activate avahi config: %w", written.error()));
  }
  if (auto restarted = Restart(ctx); !restarted) {
    if (auto restored = RestorePrevious(previous->bytes, previous->exists); !restored) {
      return std::unexpected(
          base::Errorf("restart avahi-daemon: %w; restore previous avahi config failed: %v",
                       restarted.error(), restored.error()));
    }
    return std::unexpected(base::Errorf("restart avahi-daemon: %w; previous avahi config restored",
                                        restarted.error()));
  }
  return {};
}

base::Status Manager::Stop(const base::Context& ctx) {
  auto active = supervise::ReadRegularFile(config_path_, kActiveLabel);
  if (!active) return std::unexpected(active.error());
  // An avahi-daemon on a file of the operator's is not the router's to stop.
  if (!Managed(*active)) return {};
  if (auto stopped = Run(ctx, "systemctl", {"stop", "avahi-daemon"}); !stopped) {
    if (auto killed = Run(ctx, "avahi-daemon", {"--kill"}); !killed) {
      return std::unexpected(base::Errorf("stop avahi-daemon: %w; fallback daemon stop failed: %v",
                                          stopped.error(), killed.error()));
    }
  }
  return RestoreBackupIfManaged();
}

base::Status Manager::Restart(const base::Context& ctx) {
  auto restarted = Run(ctx, "systemctl", {"restart", "avahi-daemon"});
  if (restarted) return {};
  if (auto started = Run(ctx, "avahi-daemon", {"--daemonize", "--file=" + config_path_},
                         executil::Lifetime::kStartsDaemon);
      !started) {
    return std::unexpected(
        base::Errorf("%w; fallback daemon start failed: %v", restarted.error(), started.error()));
  }
  return {};
}

base::Status Manager::Run(const base::Context& ctx, const std::string& program,
                          const std::vector<std::string>& args, executil::Lifetime lifetime) const {
  logger_->Debug("running mDNS command",
                 {{"command", program}, {"args", executil::ArgsLogValue(args)}});
  auto out = runner_->Run(
      ctx, executil::Command{
               .name = program, .args = args, .timeout = command_timeout_, .lifetime = lifetime});
  if (!out) return std::unexpected(out.error());
  return {};
}

base::Status Manager::SaveUnmanagedBackup(std::string_view bytes) const {
  auto backup = supervise::ReadRegularFile(backup_path_, kBackupLabel);
  if (!backup) return std::unexpected(backup.error());
  // The first backup is the operator's own file; a later unmarked file never replaces it.
  if (backup->exists) return {};
  if (auto written = supervise::WritePublicFile(backup_path_, bytes); !written) {
    return std::unexpected(base::Errorf("save previous avahi config backup: %w", written.error()));
  }
  return {};
}

base::Status Manager::RestorePrevious(const std::string& bytes, bool existed) const {
  if (existed) {
    if (auto written = supervise::WritePublicFile(config_path_, bytes); !written) {
      return std::unexpected(base::Errorf("restore previous avahi config: %w", written.error()));
    }
    return {};
  }
  if (auto removed = supervise::RemoveFile(config_path_); !removed) {
    return std::unexpected(base::Errorf("remove failed avahi config: %w", removed.error()));
  }
  return {};
}

base::Status Manager::RestoreBackupIfManaged() const {
  auto active = supervise::ReadRegularFile(config_path_, kActiveLabel);
  if (!active) return std::unexpected(active.error());
  if (!Managed(*active)) return {};
  auto backup = supervise::ReadRegularFile(backup_path_, kBackupLabel);
  if (!backup) return std::unexpected(backup.error());
  if (backup->exists) {
    if (auto written = supervise::WritePublicFile(config_path_, backup->bytes); !written) {
      return std::unexpected(base::Errorf("restore avahi backup config: %w", written.error()));
    }
    return {};
  }
  if (auto removed = supervise::RemoveFile(config_path_); !removed) {
    return std::unexpected(
        base::Errorf("remove managed avahi config without backup: %w", removed.error()));
  }
  return {};
}

}  // namespace corvane::mdns
