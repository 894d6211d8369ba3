// The avahi-daemon manager: the reflector's text replaces the host's avahi-daemon
// configuration (an operator's own file kept once as a backup and put back when the
// reflector is turned off) and the daemon is restarted through the host's service
// manager, or directly where that fails. No pid proof: the router's file is the one
// holding kManagedMarker. Rendering and the schema check are render.h's.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "dhcpdns/mdns/applier.h"
#include "dhcpdns/mdns/render.h"
#include "host/executil/look_path.h"
#include "host/executil/runner.h"

namespace corvane::mdns {

inline constexpr std::string_view kBackupPath = "/etc/avahi/avahi-daemon.conf.vantel-router.bak";
// Where avahi-daemon writes its pid.
inline constexpr std::string_view kAvahiPIDPath = "/run/avahi-daemon/pid";

// The manager's files and time limit; the defaults are the daemon's.
struct ManagerSettings {
  std::string config_path = std::string(kConfigPath);
  std::string backup_path = std::string(kBackupPath);  // empty: kBackupPath
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(15);
  std::string avahi_pid_path = std::string(kAvahiPIDPath);
};

// Keeps nothing between calls: the configuration file, the backup and the running
// avahi-daemon are the state. The runner and logger are borrowed and must outlive it;
// `look_path` finds avahi-daemon (empty: executil::LookPath). No lock: applies come one at
// a time from the plan executor.
class Manager final : public Applier {
 public:
  Manager(ManagerSettings settings, executil::Runner& runner, executil::PathLookup look_path,
          const base::Logger& logger);

  // Enabled: the text must pass ValidateConfigText and avahi-daemon must be installed
  // before anything is touched; an unmarked file found at the configuration path is saved
  // as the backup unless one exists, the text is written (mode 0644) and avahi-daemon
  // restarted (`systemctl restart avahi-daemon`, else `avahi-daemon --kill` and
  // `avahi-daemon --daemonize --file=<path>`), unless the file holds the text already and the
  // avahi-daemon of its pid file started after the file was last written (it reads its file at
  // start only), which is left running. A failed write or restart puts the previous file back,
  // without restarting the daemon again, and the error says whether that worked. Disabled: only a
  // marked file is acted on: avahi-daemon is stopped (`systemctl stop`, else
  // `avahi-daemon --kill`) and the backup written back, or the managed file removed when
  // there is none; the backup itself stays.
  [[nodiscard]] base::Status ApplyMDNS(const base::Context& ctx, bool enabled,
                                       std::string_view config) override;

 private:
  [[nodiscard]] base::Status ApplyEnabled(const base::Context& ctx, std::string_view config);
  [[nodiscard]] base::Status Stop(const base::Context& ctx);
  [[nodiscard]] base::Status Restart(const base::Context& ctx);
  // Whether the avahi-daemon of its pid file runs on the configuration file as it is now.
  [[nodiscard]] bool RunsOnConfigFile() const;
  [[nodiscard]] base::Status Run(
      const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
      executil::Lifetime lifetime = executil::Lifetime::kEndsWithCaller) const;
  [[nodiscard]] base::Status SaveUnmanagedBackup(std::string_view bytes) const;
  [[nodiscard]] base::Status RestorePrevious(const std::string& bytes, bool existed) const;
  [[nodiscard]] base::Status RestoreBackupIfManaged() const;

  std::string config_path_;
  std::string backup_path_;
  std::chrono::nanoseconds command_timeout_;
  std::string avahi_pid_path_;
  executil::Runner* runner_;
  executil::PathLookup look_path_;
  const base::Logger* logger_;
};

}  // namespace corvane::mdns
