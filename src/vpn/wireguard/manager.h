// The WireGuard manager: puts a rendered ConfigSet into force on the host with wg-quick (and
// wg for the peers of a running interface) as one transaction, and reads the peers' state
// back from `wg`. Rendering is render.h's; the files in the manager's directory and the
// interfaces named in them are its whole state.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "host/executil/runner.h"
#include "vpn/wireguard/applier.h"
#include "vpn/wireguard/config_set.h"
#include "vpn/wireguard/render.h"
#include "vpn/wireguard/status.h"

namespace corvane::wireguard {

// The daemon's values are the defaults.
struct ManagerSettings {
  std::string config_dir = std::string(kConfigDir);  // "<name>.conf" per interface
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(45);  // each host command
  // Anything but "linux": the apply refuses and the status lists the configured peers alone.
  std::string os_name = "linux";
};

// Keeps nothing between calls. Every host command goes through the runner with its own
// time limit and a DEBUG record ("running WireGuard command", command and args); the
// runner and the logger are borrowed and must outlive the manager. No lock: applies come
// one at a time from the plan executor, and status reads may run beside them.
class Manager final : public Applier, public InForce, public StatusReader {
 public:
  Manager(ManagerSettings settings, executil::Runner& runner, const base::Logger& logger);

  // Takes every name of `disable_interfaces` down and removes its file, then puts each
  // interface of the set in order into force. Its file is written with mode 0600, through a
  // temporary beside it, in a directory set to 0700; only the entries' names and texts are
  // read, every path comes from the manager's own directory. An interface whose file holds
  // its text already and that `wg show` finds is left as it is. One that runs a file whose
  // [Interface] settings are those of its text (CompareFiles) keeps running: the peers that
  // went or lost a setting are removed (`wg set ... remove`), the new and changed ones sent
  // (`wg addconf`), those that stay as they were not touched at all (their sessions and
  // traffic go on), the routes of allowed IPs that came or went changed as wg-quick makes
  // them (detail/routes.h), and then its file replaced. Any other is taken down, given its
  // file and brought up with `wg-quick up`. Every file is read before the first change: a
  // name that is no valid interface name ("WireGuard interface name is required") or a file
  // that is a symbolic link ("existing WireGuard config for wg0 must not be a symlink")
  // fails the call with nothing changed. A later failure restores every interface touched
  // so far, the last first, on a context of its own (twice the command timeout, so a
  // cancelled apply is still undone): one changed in place gets its previous file, peers
  // and routes back in place (or, should that fail, taken down and up on its previous
  // file), any other is taken down and brought up on its previous file. The error is
  // "<failure>; WireGuard transaction rolled back", or "<failure>; WireGuard transaction
  // rollback failed: <what could not be restored>"; the failure stays wrapped, a host
  // command's error (executil) among it.
  [[nodiscard]] base::Status ApplyWireGuard(
      const base::Context& ctx, const ConfigSet& config_set,
      const std::vector<std::string>& disable_interfaces) override;

  // What ApplyWireGuard would run: nothing when every interface of the set is left as it is
  // and no name to disable has a file or an interface; peers alone when every other one
  // changes its peers in place and no default route comes or goes. Runs `wg show` only.
  [[nodiscard]] Work ConfigSetWork(const ConfigSet& config_set,
                                   const std::vector<std::string>& disable_interfaces) override;

  // ParseDump of `wg show all dump`. A failed command gives its error with the command line
  // and cause only: the dump holds the interfaces' private keys, so none of its text is
  // put into an error, and it is never logged.
  [[nodiscard]] std::expected<std::vector<PeerStatus>, base::Error> ListWireGuardStatus(
      const base::Context& ctx, const config::Config& cfg) override;

 private:
  ManagerSettings settings_;
  executil::Runner* runner_;
  const base::Logger* logger_;
};

// The daemon's manager: the default settings over `runner` and `logger`.
[[nodiscard]] Manager NewManager(executil::Runner& runner, const base::Logger& logger);

// Whether a failed `wg-quick down` means the interface was not up: its message holds "is
// not a WireGuard interface", "does not exist", "No such device" or "Cannot find device"
// (case-sensitive). No error counts as down already.
[[nodiscard]] bool IsWireGuardDownAlready(const std::optional<base::Error>& err);

// Whether a failed `wg show` or `ip link delete` means there is no such interface: its
// message holds "does not exist", "No such device", "no such device", "Cannot find
// device", "No such interface", "not a WireGuard interface" or "Protocol not supported"
// (what `wg show` says when neither the kernel nor a userspace socket knows the name).
// No error is no answer: false.
[[nodiscard]] bool IsWireGuardDeviceMissing(const std::optional<base::Error>& err);

}  // namespace corvane::wireguard
