/*
 * Fills the daemon's options in layers and later wipes the password from the argument memory.
 * DeclareFlags first writes each default into Options, from the environment table, the terminal
 * policy or a literal, and then binds the flags to those same fields, so parsing has to come after
 * it. Environment reads go through the Getenv passed in, which lets a caller supply its own
 * variables. ClearSecretArguments needs the value positions that parsing recorded, so it runs
 * last.
 */
#include "cmd/corvane/options.h"

#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "host/terminal/terminal.h"

namespace corvane::corvane {

Getenv ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because getenv needs a terminating NUL, which a string_view does not
    // promise. The value is copied out as well, so the result does not point into the environment.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string EnvOrDefault(const Getenv& getenv, std::string_view name, std::string_view fallback) {
  if (auto v = getenv(name)) {
    // The trimmed view points into v, so the result is copied before v goes out of scope. A
    // variable holding only spaces counts as unset here.
    std::string_view trimmed = base::TrimSpace(*v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(fallback);
}

std::vector<std::string> SplitCSV(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (std::string_view piece : base::Split(text, ',')) {
    // Trimming comes before the empty check, so "a, ,b," gives just "a" and "b".
    piece = base::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

void DeclareFlags(flags::FlagSet& set, Options& o, const Getenv& getenv) {
  // Looks the flag up in kEnvironmentDefaults; a flag without an entry there simply gets its
  // fallback. For an untrimmed entry the fallback applies only when the variable is unset: one set
  // to empty text stays empty, and spaces around a password are kept as part of it.
  auto env = [&getenv](std::string_view flag, std::string_view fallback) {
    for (const EnvironmentDefault& d : kEnvironmentDefaults) {
      if (d.flag != flag) continue;
      return d.trimmed ? EnvOrDefault(getenv, d.variable, fallback)
                       : getenv(d.variable).value_or(std::string(fallback));
    }
    return std::string(fallback);
  };
  const terminal::Policy policy = terminal::DefaultPolicy();
  std::string cwds;
  // Joins the policy's directories into the comma-separated form the flag takes, so "/home" and
  // "/srv" become "/home,/srv". A policy without a list gives "/", while a list that is present
  // but empty gives empty text.
  for (const std::string& d : policy.allowed_cwds.value_or(std::vector<std::string>{"/"})) {
    cwds += (cwds.empty() ? "" : ",") + d;
  }
  o.listen = env("listen", "127.0.0.1:8088");
  o.data = env("data", "./data/router.db");
  o.host_terminal_allowed_cwd = cwds;
  o.host_terminal_max_sessions = policy.max_running_sessions;
  o.host_terminal_idle_timeout = policy.idle_timeout;
  o.host_terminal_max_lifetime = policy.max_lifetime;
  o.auth_user = env("auth-user", "");
  o.auth_password = env("auth-password", "");
  o.auth_password_file = env("auth-password-file", "");
  o.tls_cert = env("tls-cert", "");
  o.tls_key = env("tls-key", "");
  o.management_https_listen = env("management-https-listen", "");
  o.management_http_redirect_listen = env("management-http-redirect-listen", "");
  o.management_tls_state = env("management-tls-state", "/var/lib/vantel-router/management-tls");
  o.management_tls_hosts = env("management-tls-hosts", "");

  // The declarations pass no default of their own, so the assignments above must stay ahead of
  // them. Fields not assigned there, such as init_defaults and ui_dir, keep what the caller's
  // Options already holds.
  set.String(&o.listen, "listen", "management API listen address");
  set.String(&o.data, "data", "SQLite data path");
  set.Bool(&o.init_defaults, "init-defaults", "initialize default config when store is empty");
  set.Bool(&o.allow_remote_api, "allow-remote-api",
           "allow management API to bind to non-loopback addresses");
  set.Bool(&o.network_apply, "network-apply",
           "apply compiled network, firewall and NAT plans to Linux");
  set.Bool(&o.allow_lockout_risk, "allow-lockout-risk",
           "allow live firewall applies that may remove WAN management access");
  set.Bool(
      &o.recovery_mode, "recovery-mode",
      "start local dry-run recovery API; disables live apply startup reconciliation and background "
      "schedulers");
  set.String(&o.ui_dir, "ui-dir", "serve built dashboard static files from this directory");
  set.Bool(&o.host_terminal, "host-terminal",
           "enable authenticated host terminal API and dashboard view");
  set.String(&o.host_terminal_shell, "host-terminal-shell",
             "host terminal shell path; defaults to the first available supported shell");
  set.String(&o.host_terminal_allowed_cwd, "host-terminal-allowed-cwd",
             "comma-separated absolute directories the host terminal may start within");
  set.Int(&o.host_terminal_max_sessions, "host-terminal-max-sessions",
          "maximum concurrent host terminal sessions");
  set.Duration(&o.host_terminal_idle_timeout, "host-terminal-idle-timeout",
               "host terminal idle timeout");
  set.Duration(&o.host_terminal_max_lifetime, "host-terminal-max-lifetime",
               "host terminal maximum session lifetime");
  set.String(&o.auth_user, "auth-user",
             "HTTP Basic Auth username; required with -allow-remote-api");
  set.String(&o.auth_password, "auth-password",
             "HTTP Basic Auth password; required with -allow-remote-api");
  set.String(&o.auth_password_file, "auth-password-file",
             "file containing HTTP Basic Auth password; safer than -auth-password for services");
  set.String(&o.tls_cert, "tls-cert",
             "TLS certificate path for HTTPS management API; required with -allow-remote-api");
  set.String(&o.tls_key, "tls-key",
             "TLS private key path for HTTPS management API; required with -allow-remote-api");
  set.String(
      &o.management_https_listen, "management-https-listen",
      "native Vantel Management Gateway HTTPS listen address; bind an explicit LAN address such as "
      "192.168.50.1:443");
  set.String(&o.management_http_redirect_listen, "management-http-redirect-listen",
             "native Vantel Management Gateway HTTP redirect listen address; bind the same LAN "
             "address on port 80");
  set.String(&o.management_tls_state, "management-tls-state",
             "native management gateway TLS state directory");
  set.String(&o.management_tls_hosts, "management-tls-hosts",
             "comma-separated additional DNS names or IP SANs for the native management gateway "
             "certificate");
}

void ClearSecretArguments(std::span<char* const> argv,
                          const std::vector<flags::FlagSet::ValueAt>& values) {
  for (const flags::FlagSet::ValueAt& v : values) {
    // Each recorded occurrence is visited, so a password given twice is cleared in both places.
    // The index is checked against argv because the two come from the caller separately, and argv
    // must be the same span that was parsed for the positions to match.
    if (v.name != "auth-password" || v.arg >= argv.size() || argv[v.arg] == nullptr) continue;
    const size_t size = std::strlen(argv[v.arg]);
    // Clearing starts at the value and leaves the flag's name: in "-auth-password=abc" the offset
    // is 15 and the size 18, so three bytes are zeroed. An empty value has its offset at the size
    // and is skipped, and the write stops before the terminating NUL.
    if (v.offset < size) std::memset(argv[v.arg] + v.offset, 0, size - v.offset);
  }
}

}  // namespace corvane::corvane
