// The unbound manager: the local resolver as a member of the supervised daemon core, with
// what unbound adds before the temporary file: the root trust anchor seeded once and the
// CA-bundle line pointed at a bundle this host has; and its reload in place through the
// control socket, which keeps its cache. Rendering is render.h's.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "dhcpdns/unbound/applier.h"
#include "dhcpdns/unbound/process_checker.h"
#include "dhcpdns/unbound/render.h"
#include "host/executil/runner.h"
#include "host/supervise/supervise.h"

namespace corvane::unbound {

inline constexpr std::string_view kRunDir = "/run/vantel-router/unbound";
// The packaged copy of the root key from which the trust anchor is made.
inline constexpr std::string_view kTrustAnchorSeed = "/usr/share/dns/root.key";

// The CA bundles of the common distributions, in order of preference.
[[nodiscard]] std::vector<std::string> DefaultTLSCertBundles();

// Where the manager keeps its files; the defaults are the daemon's.
struct ManagerSettings {
  std::string run_dir = std::string(kRunDir);  // the pid file, the log, the control socket
  // The active configuration; its directory holds the temporary files too. The same
  // directory as run_dir only where nobody but root runs unbound (tests).
  std::string config_path = std::string(kConfigPath);
  std::string pid_path = std::string(kPIDPath);
  std::string trust_anchor = std::string(kTrustAnchor);           // blank: kTrustAnchor
  std::string trust_anchor_seed = std::string(kTrustAnchorSeed);  // blank: kTrustAnchorSeed
  // Tried in order when the text's tls-cert-bundle does not exist.
  std::vector<std::string> tls_cert_bundles = DefaultTLSCertBundles();
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(50);
  // The user unbound runs as once it dropped root (its built-in default): its group may
  // search the run directory and read the active file, which a reload reads again. Blank
  // or unknown: both stay private to root, and every change restarts unbound.
  std::string daemon_user = "unbound";
  // Where an earlier version kept the active configuration: an unbound started on it is
  // still the manager's, and its file is taken over when there is none at config_path.
  std::string legacy_config_path = std::string(kLegacyConfigPath);
};

// Why `unbound-control reload_keep_cache` cannot take the change of unbound's file from
// `previous` to `next`, or "" when it can: the previous file names a control socket, and
// the two differ only in their forward zones and the server's module-config line, what
// the control socket shows (the cache's sizes, the threads, the listeners, the CA bundle,
// the DNS64 prefix and the control socket itself need a restart).
[[nodiscard]] std::string ReloadBlocker(std::string_view previous, std::string_view next);

// The `unbound-control` command that makes the change from `previous` to `next` on the
// running unbound without a reload, where the reload takes it, the modules stay, and the
// root forward zone is a plain one (no TLS) or none on both sides: "forward_add", "." and
// the new addresses as written ("192.0.2.1", "192.0.2.2@5353"), or "forward_remove", "."
// when none is left. Nothing otherwise.
[[nodiscard]] std::optional<std::vector<std::string>> PlainForwardChange(std::string_view previous,
                                                                         std::string_view next);

// Keeps nothing between calls: the run directory, the pid file and the process are the
// state. The runner, probe and logger are borrowed and must outlive it. No lock: applies
// come one at a time from the plan executor; ManagedProcessStatus may run beside them.
class Manager final : public Applier, public ProcessChecker {
 public:
  Manager(ManagerSettings settings, executil::Runner& runner, supervise::ProcessProbe& probe,
          const base::Logger& logger);

  // Enabled: the trust anchor is made when missing (from the seed, else by
  // `unbound-anchor`), the CA-bundle line rewritten when its file is missing, and the
  // result checked with `unbound-checkconf` and started with `unbound -c`; a failed rename
  // or start puts the previous file and process back. Every trust-anchor and CA-bundle
  // error comes before the temporary file. A running unbound whose plain upstreams alone
  // change gets them through its control socket (`unbound-control forward`, no reload, so
  // that no query in flight is dropped); one whose reload takes the change (ReloadBlocker,
  // and its group may read the file) is told `unbound-control reload_keep_cache`. Either
  // is proven by the socket's answers: running with its pid, forwarding to the new
  // upstreams, running the new modules. Its cache and pid stay; otherwise it restarts. The control
  // socket's directory (kControlSocket's, below the run directory) is made private to root.
  // Disabled: the managed unbound stops and its configuration goes; the trust anchor and its
  // directory stay.
  [[nodiscard]] base::Status ApplyUnbound(const base::Context& ctx, bool enabled,
                                          std::string_view config) override;

  // Stops the managed unbound, if one runs, and removes its pid file.
  [[nodiscard]] base::Status Stop(const base::Context& ctx);

  [[nodiscard]] ProcessStatus ManagedProcessStatus() override;

 private:
  [[nodiscard]] base::Status EnsureRootTrustAnchor(const base::Context& ctx) const;
  [[nodiscard]] std::expected<std::string, base::Error> ResolveRuntimeTLSCertBundle(
      std::string_view text) const;
  [[nodiscard]] base::Status EnsureDirs() const;
  // The ownership proof, on the configuration or on an earlier version's.
  [[nodiscard]] base::Status EnsureManaged(int64_t pid);
  [[nodiscard]] supervise::ReloadPlan PlanReload(int64_t pid, std::string_view previous,
                                                 std::string_view next);

  ManagerSettings settings_;
  supervise::Supervisor core_;
};

}  // namespace corvane::unbound
