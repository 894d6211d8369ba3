// The avahi-daemon manager: the file swap with its one-time backup, and the daemon's
// restart and stop through systemctl or avahi-daemon itself.
#include "dhcpdns/mdns/manager.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "host/executil/command_error.h"
#include "host/supervise/files.h"
#include "host/supervise/supervise.h"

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
      avahi_pid_path_(std::move(settings.avahi_pid_path)),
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
  if (previous->exists && previous->bytes == config && RunsOnConfigFile()) return {};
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
  // A second avahi-daemon refuses to start beside a running one, which reads its file only
  // when it starts: that one goes first (--kill waits for it; none running is no error).
  (void)Run(ctx, "avahi-daemon", {"--kill"});
  if (auto started = Run(ctx, "avahi-daemon", {"--daemonize", "--file=" + config_path_},
                         executil::Lifetime::kStartsDaemon);
      !started) {
    return std::unexpected(
        base::Errorf("%w; fallback daemon start failed: %v", restarted.error(), started.error()));
  }
  return {};
}

namespace {

// When process `pid` started, on the real-time clock, to the kernel's tick (it rounds
// down); nothing when its /proc entry cannot be read.
std::optional<std::chrono::nanoseconds> ProcessStart(int64_t pid) {
  const std::optional<std::vector<std::string>> fields = supervise::ProcStatFields(pid);
  // starttime is field 22 of the line, the 20th after the name.
  constexpr size_t kStartTime = 19;
  if (!fields || fields->size() <= kStartTime) return std::nullopt;
  auto ticks = base::ParseInt((*fields)[kStartTime]);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || *ticks < 0 || hz <= 0) return std::nullopt;
  timespec real{};
  timespec boot{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  auto ns = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const std::chrono::nanoseconds since_boot(*ticks * (1'000'000'000 / hz));
  return ns(real) - ns(boot) + since_boot;
}

}  // namespace

bool Manager::RunsOnConfigFile() const {
  std::optional<int64_t> pid = supervise::ReadPIDFile(avahi_pid_path_);
  supervise::SignalProcessProbe probe;
  if (!pid || !probe.Alive(*pid)) return false;
  auto cmdline = probe.Cmdline(*pid);
  // avahi-daemon puts its state in place of its command line: "avahi-daemon: running ...".
  if (!cmdline) return false;
  const std::vector<std::string_view> fields = base::Fields(*cmdline);
  if (fields.empty()) return false;
  std::string_view program = fields.front();
  if (program.ends_with(':')) program.remove_suffix(1);
  if (std::filesystem::path(program).filename() != "avahi-daemon") return false;
  struct stat st {};
  if (::lstat(config_path_.c_str(), &st) != 0) return false;
  const std::chrono::nanoseconds written =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  // The start is rounded down to a tick, so a process that started within a tick after the
  // write may count as older and be restarted; never the other way round.
  auto started = ProcessStart(*pid);
  return started && *started >= written;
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
