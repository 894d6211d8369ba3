// The unbound manager: the local resolver as a member of the supervised daemon core, with
// what unbound adds before the temporary file: the root trust anchor seeded once and the
// CA-bundle line pointed at a bundle this host has. Rendering is render.h's.
#pragma once

#include <chrono>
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
  std::string run_dir = std::string(kRunDir);
  std::string config_path = std::string(kConfigPath);
  std::string pid_path = std::string(kPIDPath);
  std::string trust_anchor = std::string(kTrustAnchor);           // blank: kTrustAnchor
  std::string trust_anchor_seed = std::string(kTrustAnchorSeed);  // blank: kTrustAnchorSeed
  // Tried in order when the text's tls-cert-bundle does not exist.
  std::vector<std::string> tls_cert_bundles = DefaultTLSCertBundles();
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(50);
};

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
  // error comes before the temporary file. Disabled: the managed unbound stops and its
  // configuration goes; the trust anchor and its directory stay.
  [[nodiscard]] base::Status ApplyUnbound(const base::Context& ctx, bool enabled,
                                          std::string_view config) override;

  // Stops the managed unbound, if one runs, and removes its pid file.
  [[nodiscard]] base::Status Stop(const base::Context& ctx) { return core_.Stop(ctx); }

  [[nodiscard]] ProcessStatus ManagedProcessStatus() override {
    return core_.ManagedProcessStatus();
  }

 private:
  [[nodiscard]] base::Status EnsureRootTrustAnchor(const base::Context& ctx) const;
  [[nodiscard]] std::expected<std::string, base::Error> ResolveRuntimeTLSCertBundle(
      std::string_view text) const;

  ManagerSettings settings_;
  supervise::Supervisor core_;
};

}  // namespace corvane::unbound
