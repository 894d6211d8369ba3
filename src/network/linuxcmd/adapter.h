// The Linux network adapter: carries out a plan's route, policy-rule and sysctl steps with
// the host programs `ip` and `sysctl`, every argument checked before a command runs, and
// offers the primitives of its client processes (runtime files, pid files, the proof that a
// running DHCP or PPPoE client is its own). What to change is the plan's; the order of the
// steps is the executor's.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "host/executil/runner.h"
#include "host/supervise/supervise.h"
#include "router/apply/appliers.h"

namespace corvane::linuxcmd {

inline constexpr std::string_view kDHCPRunDir = "/run/vantel-router/dhcp";
inline constexpr std::string_view kPPPoERunDir = "/run/vantel-router/pppoe";
inline constexpr std::string_view kSysClassNetDir = "/sys/class/net";
inline constexpr std::chrono::seconds kCommandTimeout{45};
// Deletions of one policy-rule selector before the clean-up gives up.
inline constexpr int kMaxPolicyRuleDeletions = 32;

// Runs one host program in place of the runner: the combined output, or the failure whose
// text carries it. No DEBUG record and no time limit are added around it.
using CommandFunc = std::function<std::expected<std::string, base::Error>(
    const base::Context& ctx, const std::string& program, const std::vector<std::string>& args)>;

// Where the adapter keeps and finds its files, and its command limit; the defaults are the
// daemon's.
struct AdapterSettings {
  std::string dhcp_run_dir = std::string(kDHCPRunDir);    // DHCP clients' pid and lease files
  std::string pppoe_run_dir = std::string(kPPPoERunDir);  // pppd options files
  // Where pppd writes its pid file, in search order; empty means "/run", then "/var/run".
  std::vector<std::string> pppoe_pid_dirs = {"/run", "/var/run"};
  // The sysfs network directory of interface aliases and bond state; blank means
  // kSysClassNetDir.
  std::string sys_class_net_dir = std::string(kSysClassNetDir);
  std::chrono::nanoseconds command_timeout = kCommandTimeout;
};

// One value fills the executor's route and sysctl slots. Keeps nothing that changes after
// construction, so calls may run from several plan runs at once; callers keep one interface
// to one task. The logger, runner and probe are borrowed and must outlive it.
class Adapter final : public apply::RouteApplier, public apply::SysctlApplier {
 public:
  // Commands through `runner`, or through `command` when it is set.
  Adapter(const base::Logger& logger, executil::Runner& runner, supervise::ProcessProbe& probe,
          AdapterSettings settings = {}, CommandFunc command = {});

  // Routes. Everything is IPv4: gateways, destinations and selectors of another family are
  // refused. A check's message comes first ("interface is required", "gateway must be an
  // IPv4 address", "metric must be between 0 and 65535", ...); a failed command gives the
  // host-command error with `ip`'s output. Removals succeed when the route or rule is
  // already gone.

  // `ip route replace default via <gw> dev <if>`.
  [[nodiscard]] base::Status EnsureDefaultRoute(const base::Context& ctx,
                                                std::string_view interface,
                                                std::string_view gateway) override;
  // Deletes the plain (metric 0) default route of `interface` via `gateway` (any gateway
  // when empty). It lists the device's default routes first and deletes only when such a
  // route is there, since the kernel reads metric 0 in a delete as any metric; a listing it
  // cannot read leaves the delete to run.
  [[nodiscard]] base::Status RemoveDefaultRoute(const base::Context& ctx,
                                                std::string_view interface,
                                                std::string_view gateway) override;
  // The default route at `metric` (no "metric" argument for 0).
  [[nodiscard]] base::Status EnsureDefaultRouteWithMetric(const base::Context& ctx,
                                                          std::string_view interface,
                                                          std::string_view gateway,
                                                          int64_t metric) override;
  [[nodiscard]] base::Status RemoveDefaultRouteWithMetric(const base::Context& ctx,
                                                          std::string_view interface,
                                                          std::string_view gateway,
                                                          int64_t metric) override;
  // One next hop: a plain default route at `metric`; several: one multipath route with a
  // weight per hop, in the order given. Errors also "metric must be greater than zero",
  // "weighted default route requires at least one nexthop", "nexthop[1] weight must be
  // between 1 and 256".
  [[nodiscard]] base::Status EnsureWeightedDefaultRoute(
      const base::Context& ctx, int64_t metric,
      const std::vector<apply::WeightedDefaultRouteNexthop>& nexthops) override;
  [[nodiscard]] base::Status RemoveWeightedDefaultRoute(
      const base::Context& ctx, int64_t metric,
      const std::vector<apply::WeightedDefaultRouteNexthop>& nexthops) override;
  // `destination` is "default" or an IPv4 prefix without host bits; the gateway is
  // optional.
  [[nodiscard]] base::Status EnsureStaticRoute(const base::Context& ctx,
                                               std::string_view destination,
                                               std::string_view interface, std::string_view gateway,
                                               int64_t metric) override;
  [[nodiscard]] base::Status RemoveStaticRoute(const base::Context& ctx,
                                               std::string_view destination,
                                               std::string_view interface, std::string_view gateway,
                                               int64_t metric) override;

  // Rebuilds a policy route from scratch: the old rules and table go, the table gets one
  // default route via `interface` (and `gateway`), and one rule at `priority` sends traffic
  // from `source` (to `destination`) there. When the rule cannot be added, what was
  // installed is cleaned up and the rule's error returned, or "add policy route rule: %w;
  // cleanup policy route state: %v". Table 100..32767, priority 100..32765.
  [[nodiscard]] base::Status EnsurePolicyRoute(const base::Context& ctx, std::string_view source,
                                               std::string_view destination,
                                               std::string_view interface, std::string_view gateway,
                                               int64_t table, int64_t priority) override;
  // Deletes the IPv4 rules at `priority` and those of `table` (at most 32 each: "policy rule
  // cleanup exceeded 32 delete attempts for ip -4 rule del priority 1000"), then flushes
  // the table. The selectors are checked but not used.
  [[nodiscard]] base::Status RemovePolicyRoute(const base::Context& ctx, std::string_view source,
                                               std::string_view destination, int64_t table,
                                               int64_t priority) override;

  // `sysctl -w <key>=<value>`, the value as given. Errors also "sysctl key must not contain
  // consecutive dots", "sysctl key may contain only ASCII letters, digits, '.', '_' and
  // '-'", "sysctl value is required".
  [[nodiscard]] base::Status EnsureSysctl(const base::Context& ctx, std::string_view key,
                                          std::string_view value) override;

  // The primitives of the adapter's operations.

  // Runs `program` (searched on PATH, no shell) under `ctx` limited to the command timeout,
  // after the DEBUG record "running linux network command" with "command" and "args": the
  // combined output, or the host-command error ("... timed out: ..." or "... failed: ...")
  // with that output redacted. Through `command` instead when it is set.
  [[nodiscard]] std::expected<std::string, base::Error> Output(
      const base::Context& ctx, const std::string& program,
      const std::vector<std::string>& args) const;
  [[nodiscard]] base::Status Run(const base::Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args) const;

  // Runs `ip args`: true when it deleted something, false when it said that nothing was
  // there (detail::IsMissingIPObjectError), else its error.
  [[nodiscard]] std::expected<bool, base::Error> DeleteIPObjectIfExists(
      const base::Context& ctx, const std::vector<std::string>& args) const;

  [[nodiscard]] bool ProcessAlive(int64_t pid) const { return pid > 0 && probe_->Alive(pid); }
  // The probe's command line with every NUL byte as a space.
  [[nodiscard]] std::expected<std::string, base::Error> ProcessCmdline(int64_t pid) const;

  // The client files of an interface; the interface name is checked before.
  [[nodiscard]] std::string DHCPPIDPath(std::string_view interface) const;
  [[nodiscard]] std::string DHCPLeasePath(std::string_view interface) const;
  [[nodiscard]] std::string PPPoEOptionsPath(std::string_view interface) const;
  // "<dir>/ppp-vantel-<stem>.pid" for each pid directory, in search order.
  [[nodiscard]] std::vector<std::string> PPPoEPIDPaths(std::string_view interface) const;
  [[nodiscard]] std::string SysClassNetDir() const;

  // The pid of the interface's DHCP pid file, or of the first pppd pid file that gives one.
  [[nodiscard]] std::optional<int64_t> ReadManagedDHCPPID(std::string_view interface) const;
  [[nodiscard]] std::optional<int64_t> ReadManagedPPPoEPID(std::string_view interface) const;

  // Proofs that a live pid is the adapter's client for `interface`, by whole words of its
  // command line: a word whose last path element is "dhclient" or "udhcpc" and a word that
  // is the DHCP pid path or the interface name. Errors: "inspect DHCP client pid %d: %w",
  // "pid file %s points to DHCP client %d not managed for interface %s", "pid file %s
  // points to unmanaged process %d".
  [[nodiscard]] base::Status EnsureManagedDHCPProcess(int64_t pid,
                                                      std::string_view interface) const;
  // The same for "pppd" bound by the options path, the interface name or the PPP link
  // name: "inspect PPPoE client pid %d: %w", "PPP pid file for %s points to PPP process %d
  // not managed for this interface", "PPP pid file for %s points to unmanaged process %d".
  [[nodiscard]] base::Status EnsureManagedPPPoEProcess(int64_t pid,
                                                       std::string_view interface) const;

 private:
  [[nodiscard]] base::Status DeleteRulesUntilMissing(const base::Context& ctx,
                                                     const std::vector<std::string>& args) const;
  [[nodiscard]] base::Status CleanupPolicyRouteState(const base::Context& ctx, int64_t table,
                                                     int64_t priority) const;
  // Nothing when the listing cannot be run or read.
  [[nodiscard]] std::optional<bool> HasPlainDefaultRoute(const base::Context& ctx,
                                                         std::string_view interface,
                                                         std::string_view gateway) const;

  const base::Logger* logger_;
  executil::Runner* runner_;
  supervise::ProcessProbe* probe_;
  AdapterSettings settings_;
  CommandFunc command_;
};

// The daemon's adapter: the default settings, commands through `runner`.
[[nodiscard]] Adapter New(const base::Logger& logger, executil::Runner& runner,
                          supervise::ProcessProbe& probe);

// Creates `path` with its parents (mode 0700) and refuses a symbolic link, a non-directory
// or a directory granting group or other anything, every text built from `label`: "create
// %s: %w", "inspect %s: %w", "%s %q must not be a symlink", "%s %q must be private; mode
// 750 grants group/other access", "%s %q is not a directory". A mode is never changed.
[[nodiscard]] base::Status EnsureRuntimeDir(const std::string& path, std::string_view label);

// The file stem of an interface: the name with every '/' and '\' as '_'.
[[nodiscard]] std::string SanitizeInterfaceName(std::string_view interface);
// The PPP link name of an interface: "vantel-" and its file stem.
[[nodiscard]] std::string PPPoELinkName(std::string_view interface);

}  // namespace corvane::linuxcmd
