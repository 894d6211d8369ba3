// The tayga manager: the NAT64 translator as a member of the supervised daemon core, with
// its TUN device made ("--mktun"), brought up, addressed (the IPv4 address as a /32) and
// routed (the pool, the prefix and, when the text names one, the translator's own IPv6
// address) before every start with "--pidfile", and removed ("--rmtun") before every
// replacement and on disable. There is no check mode; a failed start brings the previous
// translator back with the device its own file names.
// Rendering is render.h's; the firewall rules around NAT64 are the firewall's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "host/executil/runner.h"
#include "host/supervise/supervise.h"
#include "network/nat64/applier.h"
#include "network/nat64/artifact.h"
#include "network/nat64/process_checker.h"
#include "network/nat64/render.h"

namespace corvane::nat64 {

inline constexpr std::string_view kRunDir = "/run/vantel-router/nat64";

// Where the manager keeps its files; the defaults are the daemon's.
struct ManagerSettings {
  std::string run_dir = std::string(kRunDir);
  std::string config_path = std::string(kConfigPath);
  std::string pid_path = std::string(kPIDPath);
  std::string data_dir = std::string(kDataDir);  // tayga's own; only created here
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(50);
};

// The device name of the first "tun-device" line of a tayga text, or "".
[[nodiscard]] std::string TunDeviceFromConfig(std::string_view text);

// The values of a tayga text that set up its device (a later line overriding an earlier
// one), with the text itself as `config`; "previous NAT64 config is incomplete" when the
// tun-device, ipv4-addr, prefix or dynamic-pool line is missing.
[[nodiscard]] std::expected<Artifact, base::Error> ArtifactFromConfig(std::string_view text);

// Whether `cmdline` is tayga on `config_path`: a field with the base name "tayga" (one
// trailing ':' removed) and the path as a field of its own, as "--config=<path>" or after
// a field "--config".
[[nodiscard]] bool TaygaCmdlineIsManaged(std::string_view cmdline, std::string_view config_path);

// Keeps nothing between calls: the files in the run directory, the pid file, the process
// and its device are the state. The runner, probe and logger are borrowed and must outlive
// it. No lock: applies come one at a time from the plan executor; ManagedProcessStatus may
// run beside them.
class Manager final : public Applier, public ProcessChecker {
 public:
  Manager(ManagerSettings settings, executil::Runner& runner, supervise::ProcessProbe& probe,
          const base::Logger& logger);

  // Enabled: a translator proven the manager's that runs on this very text, with its
  // device there, is left running; otherwise the translator and its device are replaced.
  // Fails before anything is touched on a blank text ("NAT64 config is empty"), TUN
  // name ("NAT64 TUN interface is required") or address, pool or prefix ("NAT64 address,
  // pool, and prefix are required"), and on a running tayga not proven the manager's. A
  // failed rename or start restores the previous file, process and device, and the error
  // says whether that worked. Disabled: tayga stops, the device named by the active file
  // goes, then the file.
  [[nodiscard]] base::Status ApplyNAT64(const base::Context& ctx,
                                        const Artifact& artifact) override;

  // Stops the managed tayga, if one runs, and removes its pid file; the device stays.
  [[nodiscard]] base::Status Stop(const base::Context& ctx);

  [[nodiscard]] ProcessStatus ManagedProcessStatus() override;

 private:
  struct Snapshot {
    supervise::RegularFile previous;
    bool was_running = false;
  };
  [[nodiscard]] base::Status ApplyEnabled(const base::Context& ctx, const Artifact& artifact);
  [[nodiscard]] base::Status EnsureRuntimeDirs() const;
  [[nodiscard]] base::Status EnsureManagedProcess(int64_t pid);
  [[nodiscard]] base::Status StartAndVerify(const base::Context& ctx, const Artifact& artifact);
  [[nodiscard]] base::Status ConfigureTUN(const base::Context& ctx, const Artifact& artifact) const;
  [[nodiscard]] base::Status RemoveActiveTUN(const base::Context& ctx) const;
  [[nodiscard]] base::Status RestorePrevious(const base::Context& ctx, const Snapshot& snapshot);
  [[nodiscard]] base::Error RestoreAfterFailure(const Snapshot& snapshot, const base::Error& cause,
                                                bool started);

  ManagerSettings settings_;
  supervise::ProcessProbe* probe_;
  supervise::Supervisor core_;
};

}  // namespace corvane::nat64
