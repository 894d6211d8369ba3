// The Linux network adapter: carries out a plan's interface, address, route, policy-rule,
// sysctl, DHCP-client, PPPoE and NetworkManager steps with host programs, every argument
// checked before a command runs, checks a whole plan against the live host first, and
// proves a running DHCP or PPPoE client its own before keeping or signalling it. What to
// change is the plan's; the order of the steps is the executor's.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "host/executil/look_path.h"
#include "host/executil/runner.h"
#include "host/supervise/supervise.h"
#include "network/linuxcmd/applier.h"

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
  // How long a client stopped with SIGTERM may take to exit, checked every `stop_poll`,
  // before SIGKILL and one more such wait.
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds stop_poll = std::chrono::milliseconds(50);
  // How long a PPP device may take to appear before it goes into its VRF, checked every
  // `pppoe_vrf_poll`.
  std::chrono::nanoseconds pppoe_vrf_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds pppoe_vrf_poll = std::chrono::milliseconds(200);
  // Finds the client programs; empty means executil::LookPath.
  executil::PathLookup look_path = {};
};

// One value fills the executor's interfaces, route and sysctl slots. Keeps nothing that changes
// after construction, so calls may run from several plan runs at once; callers keep one interface
// to one task. The logger, runner and probe are borrowed and must outlive it.
class Adapter final : public InterfaceApplier,
                      public RouteApplier,
                      public SysctlApplier,
                      public PlanPreflighter,
                      public NetworkManagerApplier {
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
      const std::vector<WeightedDefaultRouteNexthop>& nexthops) override;
  [[nodiscard]] base::Status RemoveWeightedDefaultRoute(
      const base::Context& ctx, int64_t metric,
      const std::vector<WeightedDefaultRouteNexthop>& nexthops) override;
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

  // Links and the virtual devices of the topology. A bridge, bond, VRF or VLAN the adapter
  // creates carries its mark in the interface alias ("vantel-router:bridge", ...); a
  // device whose mark cannot be set is deleted again and the mark's error returned, and an
  // existing device without the right mark is refused ("refusing to manage existing
  // unowned bridge interface %q", ...), never changed or deleted. Each stops at the first
  // failing command; what ran before is not undone.

  // `ip link set dev <if> up`.
  [[nodiscard]] base::Status SetLinkUp(const base::Context& ctx,
                                       std::string_view interface) override;
  // Creates or adopts the bridge, sets STP and VLAN filtering, brings every member up into
  // it and, with filtering on, makes the ports' VLAN memberships exactly the wanted ones
  // (every run deletes and adds each wanted membership again).
  // The bridge itself is not brought up; ports no longer listed stay enslaved. With
  // filtering off, a kernel that cannot filter ("Operation not supported") counts as off.
  [[nodiscard]] base::Status EnsureBridge(const base::Context& ctx,
                                          const BridgeOptions& options) override;
  // Creates or adopts the bond (mode "active-backup" when blank, miimon 100 when 0, else
  // 10..60000); other settings release and refill every slave.
  [[nodiscard]] base::Status EnsureBond(const base::Context& ctx,
                                        const BondOptions& options) override;
  // Creates or adopts the VRF of `table` (its table is never changed: "refusing to change
  // existing managed VRF interface %q from alias %q to %q"), brings it up and turns its
  // reverse-path filter off.
  [[nodiscard]] base::Status EnsureVRF(const base::Context& ctx,
                                       const VRFOptions& options) override;
  // Enslaves `interface` to `vrf`, then turns off both reverse-path filters.
  [[nodiscard]] base::Status SetInterfaceVRF(const base::Context& ctx, std::string_view interface,
                                             std::string_view vrf) override;
  // Releases `interface` from its VRF; a device in none (absent, or the port of a bridge or
  // bond) is left as it is.
  [[nodiscard]] base::Status ClearInterfaceVRF(const base::Context& ctx,
                                               std::string_view interface) override;
  // The VLAN `id` on `parent` named `interface`: an owned one of that shape is kept (only
  // re-marked when its mark is outdated), an owned one of another shape replaced.
  [[nodiscard]] base::Status EnsureVLAN(const base::Context& ctx, std::string_view parent,
                                        std::string_view interface, int64_t id) override;
  // Deletes an owned device; an absent one is success, an unowned one "refusing to delete
  // existing unowned interface %q".
  [[nodiscard]] base::Status DeleteInterface(const base::Context& ctx,
                                             std::string_view interface) override;

  // Addresses in prefix form, IPv4 or IPv6, host bits allowed ("192.0.2.1/24"). A removal
  // of an absent address or interface succeeds; before an IPv4 address goes, the
  // interface's promote_secondaries is set so that its other addresses of the subnet stay.
  [[nodiscard]] base::Status EnsureAddress(const base::Context& ctx, std::string_view interface,
                                           std::string_view address) override;
  [[nodiscard]] base::Status RemoveAddress(const base::Context& ctx, std::string_view interface,
                                           std::string_view address) override;
  // 576..9000: "mtu must be between 576 and 9000".
  [[nodiscard]] base::Status EnsureMTU(const base::Context& ctx, std::string_view interface,
                                       int64_t mtu) override;

  // Checks a plan's links against the live host before its first step, reading only: the
  // bridges, bonds, VRFs and VLANs it creates must be absent or carry the right mark, their
  // members and VLAN parents must exist now, and so must the interface of every other step
  // that the plan does not create ("required live interface(s) missing before apply: eth9
  // (address target), ...", in name order), removals aside: what they take away may be
  // gone already. The first failure is returned.
  [[nodiscard]] base::Status PreflightPlan(const base::Context& ctx,
                                           const PlanLinks& links) override;

  // Keeps one managed DHCP client per interface: a live one that passes the proof is kept
  // whatever it runs; else the stale pid file goes and `dhclient` (preferred) or `udhcpc`
  // starts ("no supported DHCP client found; install dhclient or udhcpc"). Then the lease's
  // DNS servers go to systemd-resolved when it runs ("publish DHCP DNS servers to
  // systemd-resolved for %s: %w"); a second call retries only that.
  [[nodiscard]] base::Status EnsureDHCPClient(const base::Context& ctx,
                                              std::string_view interface) override;
  // Stops the managed client (release, SIGTERM, a wait, SIGKILL, a wait: "stop DHCP client
  // pid %d: process is still running" keeps the pid file) and removes its pid file; the
  // lease file stays. Another interface's client is refused and not signalled.
  [[nodiscard]] base::Status StopDHCPClient(const base::Context& ctx,
                                            std::string_view interface) override;

  // Keeps one managed pppd per PPP device with exactly the rendered options (the password
  // only in the 0600 options file): a live one whose file is byte-identical is kept, else it
  // is stopped and pppd started again ("pppd is required for PPPoE WAN support"). With a
  // VRF, the device is enslaved once pppd has made it ("PPPoE interface %q was not created
  // before VRF assignment timeout").
  [[nodiscard]] base::Status EnsurePPPoEClient(const base::Context& ctx,
                                               const PPPoEOptions& options) override;
  // Stops the managed pppd as StopDHCPClient does ("stop PPPoE client pid %d: process is
  // still running" keeps its files), then removes its pid and options files.
  [[nodiscard]] base::Status StopPPPoEClient(const base::Context& ctx,
                                             std::string_view interface) override;

  // Hands a WAN device over from NetworkManager with kNetworkManagerWANScript. Nothing runs
  // when `managed` is set, when the role trimmed is not "wan", or when nmcli is missing or
  // NetworkManager is not active; the script fails only when its drop-ins cannot be written.
  [[nodiscard]] base::Status ReconcileNetworkManager(const base::Context& ctx,
                                                     const NetworkManagerOptions& options) override;

  // The primitives of the adapter's operations.

  // Runs `program` (searched on PATH, no shell) under `ctx` limited to the command timeout,
  // after the DEBUG record "running linux network command" with "command" and "args": the
  // combined output, or the host-command error ("... timed out: ..." or "... failed: ...")
  // with that output redacted. Through `command` instead when it is set.
  // A client's start says so (`lifetime`), so that the client it leaves outlives this
  // process.
  [[nodiscard]] std::expected<std::string, base::Error> Output(
      const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
      executil::Lifetime lifetime = executil::Lifetime::kEndsWithCaller) const;
  [[nodiscard]] base::Status Run(
      const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
      executil::Lifetime lifetime = executil::Lifetime::kEndsWithCaller) const;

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
  // Probes of the devices, shared by the operations.
  struct Ownership {
    bool owned = false;
    std::string alias;  // trimmed; empty without an alias file
  };
  // False when `ip link show` says the device does not exist.
  [[nodiscard]] std::expected<bool, base::Error> LinkExists(const base::Context& ctx,
                                                            std::string_view name) const;
  // Whether the device is a VRF's port; false when it does not exist.
  [[nodiscard]] std::expected<bool, base::Error> InVRF(const base::Context& ctx,
                                                       std::string_view name) const;
  // Whether the device carries `address` (the canonical prefixes compared).
  [[nodiscard]] std::expected<bool, base::Error> AddressExists(const base::Context& ctx,
                                                               std::string_view name,
                                                               std::string_view address) const;
  [[nodiscard]] std::expected<Ownership, base::Error> InterfaceOwned(std::string_view name) const;
  [[nodiscard]] std::expected<bool, base::Error> VLANInterfaceMatches(const base::Context& ctx,
                                                                      std::string_view parent,
                                                                      std::string_view name,
                                                                      int64_t id) const;
  [[nodiscard]] std::expected<std::vector<std::string>, base::Error> CurrentBondSlaves(
      std::string_view name) const;
  [[nodiscard]] std::expected<bool, base::Error> CurrentBondOptionsMatch(std::string_view name,
                                                                         std::string_view mode,
                                                                         int64_t interval) const;
  [[nodiscard]] base::Status SetInterfaceAlias(const base::Context& ctx, std::string_view name,
                                               std::string_view alias) const;
  // Creates a device with `create` and marks it; when the mark fails, the device goes again.
  [[nodiscard]] base::Status CreateMarked(const base::Context& ctx, std::string_view name,
                                          const std::vector<std::string>& create,
                                          std::string_view mark) const;
  [[nodiscard]] base::Status DisableReversePathFilter(const base::Context& ctx,
                                                      std::string_view name) const;
  [[nodiscard]] std::string SysClassNetPath(std::string_view name, std::string_view file) const;
  [[nodiscard]] base::Status EnsureBridgeVLANs(const base::Context& ctx,
                                               const BridgeOptions& options) const;
  [[nodiscard]] std::expected<std::set<int64_t>, base::Error> CurrentBridgeVLANIDs(
      const base::Context& ctx, std::string_view port) const;
  [[nodiscard]] base::Status AddBridgeVLAN(const base::Context& ctx, std::string_view port,
                                           int64_t id, const std::vector<std::string>& flags) const;
  [[nodiscard]] base::Status DelBridgeVLAN(const base::Context& ctx, std::string_view port,
                                           int64_t id) const;
  // Releases a slave from its bond: down, nomaster and, unless it stays a member, up.
  [[nodiscard]] base::Status PreflightVRF(const base::Context& ctx, const std::string& name,
                                          int64_t table) const;
  // A bond or bridge (`kind`) with its mark, and its members.
  [[nodiscard]] base::Status PreflightMembered(const base::Context& ctx, const std::string& name,
                                               const std::vector<std::string>& members,
                                               std::string_view kind, std::string_view mark) const;
  [[nodiscard]] base::Status PreflightVLAN(const base::Context& ctx, const std::string& parent,
                                           const std::string& name, int64_t id) const;
  [[nodiscard]] bool OnPath(std::string_view program) const;
  [[nodiscard]] base::Status SyncDHCPResolver(const base::Context& ctx,
                                              std::string_view interface) const;
  [[nodiscard]] base::Status EnsurePPPoEVRF(const base::Context& ctx, const PPPoEOptions& options);
  // Whether `pid` is gone within the stop timeout.
  [[nodiscard]] bool WaitGone(const base::Context& ctx, int64_t pid) const;
  // SIGTERM, the wait, then SIGKILL and the wait: "stop <what> pid %d: ...".
  [[nodiscard]] base::Status TerminateClient(const base::Context& ctx, int64_t pid,
                                             std::string_view what) const;
  [[nodiscard]] base::Status ReleaseBondSlave(const base::Context& ctx, std::string_view slave,
                                              bool bring_up) const;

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

// The DNS servers of the newest "option domain-name-servers" line of a dhclient lease
// database that names any, each parsed as an address and written canonically, in order.
[[nodiscard]] std::vector<std::string> ParseDHCPLeaseDNSServers(std::string_view text);

// The pppd options file of `options`, one option a line; the VRF is not in it.
[[nodiscard]] std::string RenderPPPoEOptions(const PPPoEOptions& options);
// `text` between double quotes for a pppd options file: '"' and '\\' escaped, control
// characters as \n, \t, ... or \xNN, invalid UTF-8 bytes as \xNN, so a value stays on its line.
[[nodiscard]] std::string PPPQuote(std::string_view text);

// The file stem of an interface: the name with every '/' and '\' as '_'.
[[nodiscard]] std::string SanitizeInterfaceName(std::string_view interface);
// The PPP link name of an interface: "vantel-" and its file stem.
[[nodiscard]] std::string PPPoELinkName(std::string_view interface);

}  // namespace corvane::linuxcmd
