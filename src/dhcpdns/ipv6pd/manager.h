// The DHCPv6 prefix-delegation client: one dhcpcd in IPv6-only mode on the WAN interface,
// as a member of the supervised daemon core, with what dhcpcd changes about the pattern: no
// check mode, a pid file of the manager's own written once the started process is found
// (through dhcpcd's own pid files or the process table), a process title instead of a
// command line, and `dhcpcd -6 -x` (`-k` when IPv6 goes) before the signal. A scan of the process
// table skips dhcpcd's privilege-separation helpers (children of a dhcpcd), and a client known only
// by the manager's pid file counts as its own when its title names the WAN interface of the active
// file. Its hook script records every event in a status file (hook.h). Rendering is render.h's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/seams.h"
#include "dhcpdns/ipv6pd/applier.h"
#include "dhcpdns/ipv6pd/artifact.h"
#include "dhcpdns/ipv6pd/cmdline.h"
#include "dhcpdns/ipv6pd/hook.h"
#include "dhcpdns/ipv6pd/process_table.h"
#include "dhcpdns/ipv6pd/runtime_checker.h"
#include "host/executil/look_path.h"
#include "host/executil/runner.h"
#include "host/supervise/supervise.h"

namespace corvane::ipv6pd {

inline constexpr std::string_view kRunDir = "/run/vantel-router/ipv6pd";
// Where dhcpcd keeps its own pid files.
inline constexpr std::string_view kDHCPCDPIDDir = "/run/dhcpcd";

// Where the manager keeps its files and what it waits for; the defaults are the daemon's.
// The four files are derived from `run_dir`.
struct ManagerSettings {
  std::string run_dir = std::string(kRunDir);
  std::string dhcpcd_pid_dir = std::string(kDHCPCDPIDDir);
  std::vector<std::string> hook_runners = DefaultHookRunners();
  // Limit of every host command, and the window in which the started dhcpcd must be found.
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(20);
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(50);
  // How long a release request is given before it is made again, within the stop timeout:
  // dhcpcd drops a request that reaches it while it waits for its privileged helper (a hook
  // or an address it is setting), as it does while it takes a delegation.
  std::chrono::nanoseconds release_interval = std::chrono::seconds(1);
};

// Keeps nothing between calls: the run directory, the pid files and the process are the
// state. Everything given to the constructor but the settings is borrowed and must outlive
// it. No lock: applies come one at a time from the plan executor; the status operations may
// run beside them.
class Manager final : public Applier, public RuntimeChecker, public base::SeamReport {
 public:
  Manager(ManagerSettings settings, executil::Runner& runner, supervise::ProcessProbe& probe,
          ProcessTable& table, executil::PathLookup look_path, const base::Logger& logger);

  // Enabled: fails before anything is touched without a configuration text ("IPv6
  // DHCPv6-PD config is empty"), WAN interface ("IPv6 DHCPv6-PD WAN interface is
  // required"), a path lookup ("IPv6 DHCPv6-PD manager has no path lookup to find dhcpcd")
  // or dhcpcd ("dhcpcd is required for managed IPv6 DHCPv6-PD"). The hook script
  // is rewritten every time; a proven dhcpcd on a byte-identical file is then left alone.
  // Otherwise the client is replaced and its process found and recorded; a failed rename,
  // start or search restores the previous client (on its own interface), and the error says
  // whether that worked. A running dhcpcd not proven the manager's is never signalled.
  // Disabled: the client releases the delegation and stops, and the configuration, hook and
  // status files go (dhcpcd need not be installed). Reads only the artifact's enabled flag, text
  // and WAN interface.
  [[nodiscard]] base::Status ApplyIPv6PD(const base::Context& ctx,
                                         const Artifact& artifact) override;

  // What a stop does with the delegation: dhcpcd keeps it on the LAN interfaces for the
  // client that replaces it (its configuration is persistent), or gives it back to the
  // server and takes it off them, as when IPv6 is turned off.
  enum class Delegation { kKeep, kRelease };

  // Stops the managed dhcpcd, if one runs (`dhcpcd -6 -x <interface>`, or `-k` to release
  // the delegation, made again every release interval while the client lives, for at most the
  // stop timeout; then `kill`, all unchecked; SIGKILL after the stop timeout), and removes the
  // manager's pid file. It then waits as long again for the client's privilege-separation
  // helpers, which may still be setting an address or running the hook (and for the hook
  // scripts they run), and kills those left
  // ("IPv6 DHCPv6-PD helper %d did not exit after its client" when one outlives even that).
  // Only then does a release take off what the client left of the delegation that the hook
  // last reported: the addresses in its prefixes on the interfaces of the active file's ia_pd
  // lines and dhcpcd's routes into them (a client that had not taken over its predecessor's
  // delegation yet, or was killed, leaves them; dhcpcd keeps its reject route even after a
  // release). A failure to take one off is the stop's error.
  [[nodiscard]] base::Status Stop(const base::Context& ctx,
                                  Delegation delegation = Delegation::kKeep);

  [[nodiscard]] ProcessStatus ManagedProcessStatus() override;
  // The process status and what the hook last reported, whatever the process state.
  [[nodiscard]] RuntimeStatus ManagedRuntimeStatus() override;

  // "path lookup" when it was built without one: it cannot start dhcpcd then.
  [[nodiscard]] std::vector<std::string> MissingSeams() const override;

  [[nodiscard]] std::string ConfigPath() const;
  [[nodiscard]] std::string PIDPath() const;
  [[nodiscard]] std::string HookPath() const;
  [[nodiscard]] std::string StatusPath() const;

 private:
  struct Snapshot {
    supervise::RegularFile previous;
    bool was_running = false;
    std::string previous_interface;
  };
  struct Found {
    std::optional<int64_t> pid;
    std::optional<base::Error> last_error;
  };
  struct Helper {
    int64_t pid = 0;
    std::string cmdline;
  };
  [[nodiscard]] base::Status ApplyEnabled(const base::Context& ctx, const Artifact& artifact);
  [[nodiscard]] base::Status WriteHookScript() const;
  [[nodiscard]] bool RunningDesired(std::string_view config);
  [[nodiscard]] base::Status RemoveRuntimeFiles() const;
  [[nodiscard]] base::Status EnsureManagedProcess(int64_t pid);
  [[nodiscard]] base::Status EnsureManagedCmdline(int64_t pid, std::string_view cmdline);
  [[nodiscard]] base::Status Start(const base::Context& ctx, const std::string& interface) const;
  [[nodiscard]] std::vector<std::string> RuntimePIDPaths(std::string_view interface) const;
  [[nodiscard]] std::vector<std::string> CandidatePIDPaths(
      const std::vector<std::string>& paths) const;
  [[nodiscard]] std::set<int64_t> InterfaceDHCPCDPIDs(std::string_view interface);
  // Whether a live `pid` with `cmdline` is the started client: proven, or a dhcpcd on the
  // interface that was not alive before the start. An ownership refusal goes to `found`.
  [[nodiscard]] bool Accepts(int64_t pid, std::string_view cmdline, std::string_view interface,
                             const std::set<int64_t>& before, Found& found);
  [[nodiscard]] Found FindManagedProcess(const std::vector<std::string>& paths,
                                         std::string_view interface,
                                         const std::set<int64_t>& before);
  [[nodiscard]] std::optional<int64_t> ScanManagedProcess(std::string_view interface,
                                                          const std::set<int64_t>& before,
                                                          Found& found);
  [[nodiscard]] base::Status WaitForManagedStart(const base::Context& ctx,
                                                 const std::vector<std::string>& paths,
                                                 std::string_view interface,
                                                 const std::set<int64_t>& before);
  // dhcpcd's release request for the live client `pid` on `interface` (release.cpp).
  void Release(const base::Context& ctx, int64_t pid, const std::string& interface);
  [[nodiscard]] base::Status TakeOffDelegation(const base::Context& ctx);
  // Adds the live descendants of `pid` that `helpers` lacks: dhcpcd's privilege-separation
  // helpers and the hook scripts they run (privsep.cpp).
  void CollectHelpers(int64_t pid, std::vector<Helper>& helpers);
  // Waits up to the stop timeout for `helpers` to end, then kills those that still carry
  // the command line or title they had under the client and waits once more; one that
  // outlives that is the error.
  [[nodiscard]] base::Status AwaitHelpers(const base::Context& ctx,
                                          const std::vector<Helper>& helpers);
  [[nodiscard]] base::Status RestorePrevious(const base::Context& ctx, const Snapshot& snapshot);
  [[nodiscard]] base::Error RestoreAfterFailure(const Snapshot& snapshot, std::string_view what,
                                                const base::Error& cause);

  ManagerSettings settings_;
  supervise::ProcessProbe* probe_;
  ProcessTable* table_;
  executil::PathLookup look_path_;
  const base::Logger* logger_;
  supervise::Supervisor core_;
};

}  // namespace corvane::ipv6pd
