/*
 * Turns the command-line options into checked settings, seeds an empty store with a configuration,
 * and reports which optional features are on. Checking comes first and yields either a complete
 * settings object or nothing, so no caller sees a half-filled one. Those settings are what the
 * closing notes read, together with the raw options. Seeding depends on neither and needs only an
 * open store.
 */
#include "cmd/corvane/startup.h"

#include "base/text.h"
#include "config/config.h"
#include "config/default.h"
#include "router/management/gateway_status.h"
#include "router/store/config_store.h"

namespace corvane::corvane {

// Later checks use what earlier ones produced, so their order matters. A refusal after the gateway
// step leaves the tracker configured, since nothing here undoes that.
std::optional<StartupSettings> RunStartupChecks(const Options& opts, const std::string& system,
                                                uint32_t euid, management::GatewayTracker& tracker,
                                                const base::Logger& logger) {
  // Returning nullopt lets a check log and leave in one statement, as it converts to the
  // function's empty optional.
  auto refuse = [&logger](std::string_view msg, const base::Error& err) {
    logger.Error(msg, {{"error", err}});
    return std::nullopt;
  };
  if (auto ok = ValidateNativeManagementGatewayConfig(opts.management_https_listen,
                                                      opts.management_http_redirect_listen);
      !ok) {
    return refuse("invalid native management gateway configuration", ok.error());
  }
  std::vector<std::string> gateway_hosts;
  // A blank listen address means no gateway: the tracker is not touched and the host list stays
  // empty.
  if (!base::TrimSpace(opts.management_https_listen).empty()) {
    auto hosts = management::CertificateHostsForListen(opts.management_https_listen,
                                                       SplitCSV(opts.management_tls_hosts));
    if (!hosts) return refuse("resolve native management gateway certificate hosts", hosts.error());
    // The tracker must get the hosts before the move below empties them.
    tracker.Configure(opts.management_https_listen, opts.management_http_redirect_listen,
                      opts.management_tls_state, *hosts);
    gateway_hosts = std::move(*hosts);
  }
  if (auto ok = ValidateRecoveryModeConfig(opts.recovery_mode, opts.allow_remote_api,
                                           opts.network_apply, opts.host_terminal, opts.listen);
      !ok) {
    return refuse("invalid recovery mode configuration", ok.error());
  }
  if (!opts.allow_remote_api && !IsLoopbackListenAddress(opts.listen)) {
    logger.Error("refusing non-loopback management API bind without -allow-remote-api",
                 {{"addr", opts.listen}});
    return std::nullopt;
  }
  StartupSettings out;
  out.gateway_hosts = std::move(gateway_hosts);
  // Trimmed before the credential and file checks, so those judge the same paths the caller
  // receives; a path of only spaces counts as empty.
  out.tls_cert = std::string(base::TrimSpace(opts.tls_cert));
  out.tls_key = std::string(base::TrimSpace(opts.tls_key));
  auto password = ResolveHTTPAuthPassword(opts.auth_password, opts.auth_password_file);
  if (!password) return refuse("invalid HTTP auth password configuration", password.error());
  auto credentials = ValidateHTTPAuthConfig(opts.allow_remote_api, opts.auth_user, *password,
                                            out.tls_cert, out.tls_key);
  if (!credentials) return refuse("invalid HTTP auth configuration", credentials.error());
  out.credentials = std::move(*credentials);
  if (auto ok = ValidateTLSCredentialFiles(out.tls_cert, out.tls_key); !ok) {
    return refuse("invalid TLS credential file configuration", ok.error());
  }
  if (opts.network_apply) {
    if (auto ok = ValidateNetworkApplyRuntime(system, euid); !ok) {
      return refuse("invalid network apply runtime", ok.error());
    }
  }
  // Resolved even when the host terminal is off, so a bad terminal limit stops the start
  // regardless.
  auto policy =
      ResolveHostTerminalPolicy(opts.host_terminal_allowed_cwd, opts.host_terminal_max_sessions,
                                opts.host_terminal_idle_timeout, opts.host_terminal_max_lifetime);
  if (!policy) return refuse("invalid host terminal policy", policy.error());
  out.terminal_policy = std::move(*policy);
  return out;
}

base::Status EnsureDefaultConfig(const base::Context& ctx, store::ConfigStore& store,
                                 const base::Logger& logger) {
  // The shared record, not a copy: the store keeps that decoding for the service's first
  // read, and a copy of a large document would only raise the start-up's peak.
  auto stored = store.LoadSharedConfigRecord(ctx);
  // A failed load must return here: taken for an empty store, it would lead to writing defaults.
  if (!stored) return std::unexpected(stored.error());
  // The outer result tells whether the load worked, the inner optional whether a configuration
  // exists.
  if ((*stored)->has_value()) return {};
  const config::Config defaults = config::Default();
  if (auto ok = store.InitializeConfig(
          ctx, defaults,
          {"system", "config.init", "initialized unconfirmed default router config"});
      !ok) {
    return ok;
  }
  logger.Info("initialized unconfirmed default router config", {{"version", defaults.version}});
  return {};
}

void LogStartupNotes(const Options& opts, const StartupSettings& settings,
                     const base::Logger& logger) {
  if (!opts.ui_dir.empty()) logger.Info("dashboard UI enabled", {{"dir", opts.ui_dir}});
  if (!settings.credentials.user.empty()) {
    logger.Info("HTTP Basic Auth enabled", {{"user", settings.credentials.user}});
  }
  if (opts.host_terminal) {
    std::string dirs;
    // An unset directory list is treated as an empty one, which logs an empty string.
    for (const std::string& d :
         settings.terminal_policy.allowed_cwds.value_or(std::vector<std::string>{})) {
      // The comma goes before every entry but the first: /srv and /tmp become "/srv,/tmp".
      dirs += (dirs.empty() ? "" : ",") + d;
    }
    logger.Warn("host terminal enabled; authenticated dashboard users can run host commands",
                {{"shell", opts.host_terminal_shell}, {"allowed_cwds", dirs}});
  }
}

}  // namespace corvane::corvane
