// The service health list: the fixed entries, the daemons judged by render, mode and process
// checker (a default manager over the driver's fixed paths when the service holds none),
// the DHCPv6-PD hook rules and WireGuard visibility.
#include "router/service/observability/service_health.h"

#include <expected>
#include <functional>
#include <iterator>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "config/config.h"
#include "config/normalize.h"
#include "dhcpdns/dnsmasq/manager.h"
#include "dhcpdns/ipv6pd/manager.h"
#include "dhcpdns/ipv6pd/render.h"
#include "dhcpdns/ntp/manager.h"
#include "dhcpdns/unbound/manager.h"
#include "host/executil/look_path.h"
#include "host/executil/process_runner.h"
#include "ids/suricata/manager.h"
#include "network/nat64/manager.h"
#include "router/apply/executor.h"
#include "router/service/audit/summaries.h"
#include "router/service/core/core.h"
#include "router/service/core/runtime.h"
#include "router/service/detail/common.h"
#include "router/service/management/management.h"
#include "vpn/wireguard/status.h"

namespace corvane::service {
namespace {

// One supervised daemon's texts, by case.
struct DaemonTexts {
  // The entry's name in the report, which need not be the process name: "ntp" stands for chronyd.
  std::string_view name;
  std::string_view not_wanted;
  // Used for each mode other than "linux", including the empty mode of a service without an
  // executor.
  std::string_view dry_run;
  std::string_view not_running;
  std::string_view not_managed;
  std::string_view running;
};

// These tables are filled by position and the fields share one type, so two swapped texts would
// still compile and show up under the wrong status.
constexpr DaemonTexts kDNSMasq{"dnsmasq",
                               "DHCP/DNS service is not configured",
                               "dry-run mode does not supervise dnsmasq",
                               "managed dnsmasq process is not running",
                               "managed pid file points to an unmanaged process",
                               "managed dnsmasq process is running"};
constexpr DaemonTexts kUnbound{"unbound",
                               "DNS-over-TLS/DNS64 resolver is not configured",
                               "dry-run mode does not supervise unbound",
                               "managed unbound process is not running",
                               "managed pid file points to an unmanaged process",
                               "managed unbound process is running"};
constexpr DaemonTexts kNTP{"ntp",
                           "NTP time service is not configured",
                           "dry-run mode does not supervise NTP",
                           "managed chronyd process is not running",
                           "managed pid file points to an unmanaged process",
                           "managed chronyd process is running"};
constexpr DaemonTexts kNAT64{"nat64",
                             "NAT64 translator is not configured",
                             "dry-run mode does not supervise NAT64",
                             "managed NAT64 translator is not running",
                             "managed pid file points to an unmanaged NAT64 translator",
                             "managed NAT64 translator is running"};
// Its wanted flag comes from the configuration switch, so the text for an unwanted daemon says
// "disabled" where the others say "not configured".
constexpr DaemonTexts kIntrusion{"intrusion_detection",
                                 "intrusion detection is disabled",
                                 "dry-run mode does not supervise intrusion detection",
                                 "managed intrusion engine process is not running",
                                 "managed pid file points to an unmanaged intrusion process",
                                 "managed intrusion engine process is running"};
// The running text is empty because IPv6PDHealth writes its own messages for a running client and
// calls FromProcess just for one that is stopped or unmanaged.
constexpr DaemonTexts kIPv6PD{"dhcpv6_pd",
                              "IPv6 DHCPv6-PD is not configured",
                              "dry-run mode does not supervise DHCPv6-PD",
                              "managed DHCPv6-PD process is not running",
                              "managed DHCPv6-PD pid file points to an unmanaged process",
                              ""};

metrics::ServiceHealth HealthEntry(std::string_view name, std::string_view status,
                                   std::string message, base::Time at) {
  return {.name = std::string(name),
          .status = std::string(status),
          .message = std::move(message),
          .checked_at = at};
}

// The fallback steps in when nothing is left of the text after NormalizeMutationReason, so a
// checker that gives no message still yields a readable entry.
std::string Cleaned(std::string_view text, std::string_view fallback) {
  std::string out = NormalizeMutationReason(text);
  return out.empty() ? std::string(fallback) : out;
}

// Takes no fallback, unlike Cleaned: an error whose text normalises to nothing leaves the message
// empty.
std::string ErrorMessage(const base::Error& err) { return NormalizeMutationReason(err.Text()); }

// Whether the daemon is wanted, from its render; the render's error as it is.
template <typename Artifact>
std::expected<bool, base::Error> Wanted(const std::expected<Artifact, base::Error>& rendered) {
  // The rendered artifact is dropped here; health needs just the flag or the error, and one
  // template serves the different artifact types.
  if (!rendered) return std::unexpected(rendered.error());
  return rendered->enabled;
}

// The render and mode steps: the entry they decide, or nothing when the checker must be asked.
std::optional<metrics::ServiceHealth> BeforeChecker(const DaemonTexts& t,
                                                    const std::expected<bool, base::Error>& wanted,
                                                    std::string_view mode, base::Time at) {
  // The order decides what is reported. A failed render is "degraded" even in a dry run, and an
  // unwanted daemon is "disabled" rather than "unavailable": mode "dry-run" with wanted false
  // gives "disabled". Dereferencing `wanted` on the next line is valid only after this check.
  if (!wanted) return HealthEntry(t.name, "degraded", ErrorMessage(wanted.error()), at);
  if (!*wanted) return HealthEntry(t.name, "disabled", std::string(t.not_wanted), at);
  if (mode != detail::kLinuxMode)
    return HealthEntry(t.name, "unavailable", std::string(t.dry_run), at);
  // Only a wanted daemon in mode "linux" gets here, so the caller asks about a process just when
  // one ought to be running.
  return std::nullopt;
}

metrics::ServiceHealth FromProcess(const DaemonTexts& t, const supervise::ProcessStatus& s,
                                   base::Time at) {
  // Running is tested before managed, since the unmanaged text speaks of a pid file that points to
  // a live process. With running true, managed false and no message, the entry is "degraded" with
  // the not_managed text.
  if (!s.running) return HealthEntry(t.name, "degraded", Cleaned(s.message, t.not_running), at);
  if (!s.managed) return HealthEntry(t.name, "degraded", Cleaned(s.message, t.not_managed), at);
  return HealthEntry(t.name, "ok", Cleaned(s.message, t.running), at);
}

// The intrusion engine has a status type of its own; copying it field by field lets FromProcess
// judge it like the other daemons.
supervise::ProcessStatus FromIntrusion(const intrusion::ProcessStatus& s) {
  return {.pid = s.pid, .running = s.running, .managed = s.managed, .message = s.message};
}

std::string Rooted(std::string_view root, std::string_view path) {
  // Plain concatenation on purpose of keeping an absolute path under the root: "/tmp/t" and
  // "/run/x" give "/tmp/t/run/x", whereas std::filesystem's `/` operator would drop the root. An
  // empty root leaves the path as it is.
  return std::string(root) + std::string(path);
}

// The managers a health check builds when the service holds no checker: the daemon's own
// settings, every path under `root` (empty in the daemon, a test's directory otherwise).
// Only their status operations are used; they start and stop nothing.
class DefaultCheckers {
 public:
  // Stores just the root. A manager is built inside each method and lives for that one status
  // call, so nothing is set up for daemons that are not asked about.
  explicit DefaultCheckers(std::string root) : root_(std::move(root)) {}

  supervise::ProcessStatus DNSMasq() {
    // The settings start with the driver's own default paths and each one is then moved under the
    // root. A path setting added to the driver needs a line here too, or a check with a test root
    // would look at the real system.
    dnsmasq::ManagerSettings s;
    s.run_dir = Rooted(root_, s.run_dir);
    s.log_dir = Rooted(root_, s.log_dir);
    s.config_path = Rooted(root_, s.config_path);
    s.pid_path = Rooted(root_, s.pid_path);
    return dnsmasq::Manager(std::move(s), runner_, probe_, logger_).ManagedProcessStatus();
  }
  supervise::ProcessStatus Unbound() {
    unbound::ManagerSettings s;
    s.run_dir = Rooted(root_, s.run_dir);
    s.config_path = Rooted(root_, s.config_path);
    s.legacy_config_path = Rooted(root_, s.legacy_config_path);
    s.pid_path = Rooted(root_, s.pid_path);
    s.trust_anchor = Rooted(root_, s.trust_anchor);
    s.trust_anchor_seed = Rooted(root_, s.trust_anchor_seed);
    // Iterates by reference, so the bundle paths are rewritten in place before the settings are
    // moved into the manager.
    for (std::string& bundle : s.tls_cert_bundles) bundle = Rooted(root_, bundle);
    return unbound::Manager(std::move(s), runner_, probe_, logger_).ManagedProcessStatus();
  }
  supervise::ProcessStatus NTP() {
    ntp::ManagerSettings s;
    s.run_dir = Rooted(root_, s.run_dir);
    s.config_path = Rooted(root_, s.config_path);
    s.pid_path = Rooted(root_, s.pid_path);
    return ntp::Manager(std::move(s), runner_, probe_, logger_).ManagedProcessStatus();
  }
  supervise::ProcessStatus NAT64() {
    nat64::ManagerSettings s;
    s.run_dir = Rooted(root_, s.run_dir);
    s.config_path = Rooted(root_, s.config_path);
    s.pid_path = Rooted(root_, s.pid_path);
    s.data_dir = Rooted(root_, s.data_dir);
    return nat64::Manager(std::move(s), runner_, probe_, logger_).ManagedProcessStatus();
  }
  ipv6pd::RuntimeStatus IPv6PD() {
    ipv6pd::ManagerSettings s;
    s.run_dir = Rooted(root_, s.run_dir);
    s.dhcpcd_pid_dir = Rooted(root_, s.dhcpcd_pid_dir);
    // A named local rather than a temporary argument, so it outlives the manager that uses it
    // during the return expression.
    ipv6pd::ProcProcessTable table;
    return ipv6pd::Manager(std::move(s), runner_, probe_, table, &executil::LookPath, logger_)
        .ManagedRuntimeStatus();
  }
  supervise::ProcessStatus Suricata() {
    suricata::ManagerSettings s;
    // The list holds pointers to the members of `s`, so the loop rewrites the settings themselves;
    // a list of strings would change copies.
    for (std::string* path : {&s.run_dir, &s.state_dir, &s.log_dir, &s.rule_dir, &s.config_path,
                              &s.pid_path, &s.custom_path, &s.threshold_path,
                              &s.fallback_event_log}) {
      *path = Rooted(root_, *path);
    }
    return FromIntrusion(
        suricata::Manager(std::move(s), runner_, probe_, logger_).ManagedProcessStatus());
  }

 private:
  std::string root_;
  executil::ProcessRunner runner_;
  supervise::SignalProcessProbe probe_;
  base::StdoutLogSink sink_;
  base::SystemClock clock_;
  // Declared after sink_ and clock_ because members are initialised in declaration order and the
  // logger is built from both.
  base::Logger logger_{sink_, clock_};
};

metrics::ServiceHealth DaemonHealth(const DaemonTexts& t,
                                    const std::expected<bool, base::Error>& wanted,
                                    std::string_view mode, supervise::ProcessChecker* checker,
                                    const std::function<supervise::ProcessStatus()>& fallback,
                                    base::Time at) {
  // The checker and the fallback are touched only when the render and the mode leave the question
  // open.
  if (auto decided = BeforeChecker(t, wanted, mode, at)) return *decided;
  // A checker held by the service wins; the fallback runs just when that pointer is null, so no
  // default manager is built needlessly.
  return FromProcess(t, checker != nullptr ? checker->ManagedProcessStatus() : fallback(), at);
}

metrics::ServiceHealth IPv6PDHealth(const std::expected<bool, base::Error>& wanted,
                                    std::string_view mode, ipv6pd::RuntimeChecker* checker,
                                    DefaultCheckers& defaults, base::Time at) {
  const DaemonTexts& t = kIPv6PD;
  if (auto decided = BeforeChecker(t, wanted, mode, at)) return *decided;
  const ipv6pd::RuntimeStatus s =
      checker != nullptr ? checker->ManagedRuntimeStatus() : defaults.IPv6PD();
  // The hook is looked at only for a running, managed client, so an old hook report cannot hide a
  // stopped process.
  if (!s.process.running || !s.process.managed) return FromProcess(t, s.process, at);
  // A client that runs but has not reported is a "warning" and not "degraded": the process itself
  // is in order and the prefix may still arrive.
  if (!s.hook.present) {
    return HealthEntry(t.name, "warning",
                       Cleaned(s.hook.message,
                               "managed DHCPv6-PD process is running but the status hook has not "
                               "reported yet"),
                       at);
  }
  // The hook has reported but named no prefix. This stays apart from the case above so that the
  // message tells which step the client has reached.
  if (s.hook.delegated_prefixes.empty()) {
    return HealthEntry(t.name, "warning",
                       "managed DHCPv6-PD process is running but no delegated prefix has been "
                       "observed yet",
                       at);
  }
  // The count goes into the message, so two prefixes read "with 2 delegated prefix(es)".
  return HealthEntry(t.name, "ok",
                     "managed DHCPv6-PD process is running with " +
                         std::to_string(s.hook.delegated_prefixes.size()) + " delegated prefix(es)",
                     at);
}

metrics::ServiceHealth NFTablesHealth(std::string_view mode, std::string_view firewall_status,
                                      base::Time at) {
  if (mode != detail::kLinuxMode) {
    return HealthEntry("nftables", "unavailable", "dry-run mode does not install nftables", at);
  }
  // Any status other than "ok", an empty one included, ends in the "degraded" entry below. There
  // is no "disabled" case, as the firewall has no switch here.
  if (firewall_status == "ok")
    return HealthEntry("nftables", "ok", "nftables counters are readable", at);
  return HealthEntry("nftables", "degraded", "nftables counters are not readable", at);
}

}  // namespace

metrics::ServiceHealth WireGuardHealth(std::string_view mode, const config::Config& raw,
                                       const std::vector<wireguard::PeerStatus>& peers,
                                       const std::optional<base::Error>& peers_error,
                                       base::Time at) {
  return WireGuardHealthOfNormal(mode, config::Normalize(raw), peers, peers_error, at);
}

metrics::ServiceHealth WireGuardHealthOfNormal(std::string_view mode, const config::Config& cfg,
                                               const std::vector<wireguard::PeerStatus>& peers,
                                               const std::optional<base::Error>& peers_error,
                                               base::Time at) {
  int64_t interfaces = 0;
  // Holds one key for each enabled peer of an enabled interface, made of interface name and public
  // key. The same public key on two interfaces therefore counts as two peers, while a repeat on
  // one interface counts once.
  std::unordered_set<std::string> managed;
  for (const config::WireGuardInterface& wg : cfg.vpn.wireguard.interfaces) {
    if (!wg.enabled) continue;
    // Counted whether or not the interface has peers; one without them is still configured.
    ++interfaces;
    for (const config::WireGuardPeer& p : wg.peers) {
      if (p.enabled) managed.insert(wg.name + "|" + p.public_key);
    }
  }
  // Configuration and mode are judged before the read error, so a failed status read does not
  // matter where WireGuard is off or the mode is not "linux".
  if (interfaces == 0)
    return HealthEntry("wireguard", "disabled", "WireGuard is not configured", at);
  if (mode != detail::kLinuxMode) {
    return HealthEntry("wireguard", "unavailable", "dry-run mode does not supervise WireGuard", at);
  }
  if (peers_error) {
    return HealthEntry("wireguard", "degraded",
                       "WireGuard status is not readable: " + ErrorMessage(*peers_error), at);
  }
  std::unordered_set<std::string> visible;
  for (const wireguard::PeerStatus& p : peers) {
    std::string key = p.interface + "|" + p.public_key;
    // Runtime peers outside the configuration are passed over, which makes `visible` a subset of
    // `managed`. That is why comparing the two sizes below is enough to find a peer that was not
    // observed.
    if (p.observed && managed.contains(key)) visible.insert(std::move(key));
  }
  // The test for a non-empty `managed` lets interfaces without enabled peers through to "ok",
  // because there is no peer to look for.
  if (!managed.empty() && visible.empty()) {
    return HealthEntry("wireguard", "degraded",
                       "managed WireGuard peers are not visible in runtime status", at);
  }
  // With peers A and B enabled on wg0 and only A observed, 1 < 2 and the entry is "degraded".
  if (visible.size() < managed.size()) {
    return HealthEntry("wireguard", "degraded",
                       "some managed WireGuard peers are not visible in runtime status", at);
  }
  return HealthEntry("wireguard", "ok",
                     std::to_string(interfaces) + " managed WireGuard interface(s) configured", at);
}

std::vector<metrics::ServiceHealth> ServiceHealth(const Core& core, const Management& management,
                                                  bool config_present,
                                                  std::string_view firewall_status,
                                                  const std::vector<wireguard::PeerStatus>& peers,
                                                  const std::optional<base::Error>& peers_error,
                                                  const config::Config& raw, base::Time at,
                                                  std::string_view checker_root) {
  // Normalised once and shared by the renders and the entries, so both judge the same
  // configuration. A caller that already has the normal form and its renders can call
  // ServiceHealthOfNormal directly and save both steps.
  const config::Config cfg = config::Normalize(raw);
  return ServiceHealthOfNormal(core, management, config_present, firewall_status, peers,
                               peers_error, cfg, RenderDaemons(cfg), at, checker_root);
}

// The RenderNormalized functions do not get a raw configuration from here: `normal` must already
// have been through config::Normalize. A render that fails fills just its own field, so the other
// daemons are still judged.
RenderedDaemons RenderDaemons(const config::Config& normal) {
  return {.dnsmasq = Wanted(dnsmasq::RenderNormalized(normal)),
          .unbound = Wanted(unbound::RenderNormalized(normal)),
          .ntp = Wanted(ntp::RenderNormalized(normal)),
          .nat64 = Wanted(nat64::RenderNormalized(normal)),
          .ipv6_pd = Wanted(ipv6pd::RenderNormalized(normal))};
}

std::vector<metrics::ServiceHealth> ServiceHealthOfNormal(
    const Core& core, const Management& management, bool config_present,
    std::string_view firewall_status, const std::vector<wireguard::PeerStatus>& peers,
    const std::optional<base::Error>& peers_error, const config::Config& cfg,
    const RenderedDaemons& rendered, base::Time at, std::string_view checker_root) {
  const ServiceDependencies& deps = core.Dependencies();
  // Without an executor the mode is empty, which counts as not "linux": wanted daemons then show
  // as "unavailable" and no process is asked about.
  const std::string mode = deps.executor != nullptr ? deps.executor->Mode() : std::string();
  // Must outlive the lambdas below, which capture it by reference. They run inside DaemonHealth,
  // before this function returns.
  DefaultCheckers defaults{std::string(checker_root)};
  std::vector<metrics::ServiceHealth> out;
  out.reserve(std::size(metrics::kServiceNames));
  // The order of the push_back calls is the order of the report and has to follow
  // metrics::kServiceNames. The entries made here share the one time `at`, though the processes
  // are asked one after another.
  out.push_back(HealthEntry("corvane", "ok", "management service is running", at));
  // Running on the default configuration is a "warning" because the router still works from it,
  // only without a stored record.
  out.push_back(config_present ? HealthEntry("config_store", "ok", "config record is present", at)
                               : HealthEntry("config_store", "warning",
                                             "serving default bootstrap config", at));
  // The message is the mode itself, and is empty when the service has no executor.
  out.push_back(HealthEntry("apply_executor", "ok", mode, at));
  out.push_back(DaemonHealth(
      kDNSMasq, rendered.dnsmasq, mode, deps.dnsmasq_processes, [&] { return defaults.DNSMasq(); },
      at));
  out.push_back(DaemonHealth(
      kUnbound, rendered.unbound, mode, deps.unbound_processes, [&] { return defaults.Unbound(); },
      at));
  out.push_back(DaemonHealth(
      kNTP, rendered.ntp, mode, deps.ntp_processes, [&] { return defaults.NTP(); }, at));
  out.push_back(DaemonHealth(
      kNAT64, rendered.nat64, mode, deps.nat64_processes, [&] { return defaults.NAT64(); }, at));
  // Takes `defaults` instead of a callback, since this check needs the hook status along with the
  // process status.
  out.push_back(IPv6PDHealth(rendered.ipv6_pd, mode, deps.ipv6_pd_processes, defaults, at));
  // Uses the peers and the read error handed in by the caller, so building the report does not
  // read WireGuard a second time.
  out.push_back(WireGuardHealthOfNormal(mode, cfg, peers, peers_error, at));
  // The intrusion engine has no render step: the configuration's switch decides.
  out.push_back(DaemonHealth(
      kIntrusion, cfg.security.intrusion.enabled, mode, nullptr,
      [&] {
        // The choice between checker and default manager is made here and nullptr is passed as the
        // checker, because the intrusion checker returns its own status type and cannot go through
        // DaemonHealth's pointer. The switch is a plain bool that converts to a value of
        // std::expected, so the render error case cannot arise for this daemon.
        return deps.intrusion_processes != nullptr
                   ? FromIntrusion(deps.intrusion_processes->ManagedProcessStatus())
                   : defaults.Suricata();
      },
      at));
  out.push_back(NFTablesHealth(mode, firewall_status, at));
  // The management service judges its own gateway and closes the list as the twelfth entry.
  out.push_back(management.ManagementGatewayHealth(at));
  return out;
}

std::optional<ipv6pd::RuntimeStatus> IPv6PDRuntimeStatus(const Core& core,
                                                         const config::Config& raw,
                                                         std::string_view checker_root) {
  return IPv6PDRuntimeStatusOfNormal(core, config::Normalize(raw), checker_root);
}

std::optional<ipv6pd::RuntimeStatus> IPv6PDRuntimeStatusOfNormal(const Core& core,
                                                                 const config::Config& cfg,
                                                                 std::string_view checker_root) {
  const ServiceDependencies& deps = core.Dependencies();
  const std::string mode = deps.executor != nullptr ? deps.executor->Mode() : std::string();
  // Asks the IPv6 switch and not the render, so a configuration whose DHCPv6-PD render fails can
  // still give a runtime status while its health entry is "degraded". An empty result means that
  // nothing was asked, which differs from a client found stopped.
  if (!cfg.ipv6.enabled || mode != detail::kLinuxMode) return std::nullopt;
  if (deps.ipv6_pd_processes != nullptr) return deps.ipv6_pd_processes->ManagedRuntimeStatus();
  // The temporary lives until the return expression is complete, which covers the whole status
  // call made on it.
  return DefaultCheckers(std::string(checker_root)).IPv6PD();
}

}  // namespace corvane::service
