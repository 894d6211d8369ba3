// The daemon's command line: its 23 flags, eleven of which take their default from a
// VANTEL_ROUTER_ environment variable, parsed in the shared single-dash form.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags/flags.h"

namespace corvane::corvane {

// The environment as the daemon reads it: the value of a variable, nothing when unset.
using Getenv = std::function<std::optional<std::string>(std::string_view)>;

// The process's own environment.
[[nodiscard]] Getenv ProcessEnvironment();

struct Options {
  std::string listen;
  std::string data;
  bool init_defaults = true;
  bool allow_remote_api = false;
  bool network_apply = false;
  bool allow_lockout_risk = false;
  bool recovery_mode = false;
  std::string ui_dir;
  bool host_terminal = false;
  std::string host_terminal_shell;
  std::string host_terminal_allowed_cwd;
  int64_t host_terminal_max_sessions = 0;
  std::chrono::nanoseconds host_terminal_idle_timeout{0};
  std::chrono::nanoseconds host_terminal_max_lifetime{0};
  std::string auth_user;
  std::string auth_password;
  std::string auth_password_file;
  std::string tls_cert;
  std::string tls_key;
  std::string management_https_listen;
  std::string management_http_redirect_listen;
  std::string management_tls_state;
  std::string management_tls_hosts;
};

// A flag whose default comes from a variable: trimmed, the variable's value without white
// space around it, the flag's own default when that leaves nothing; otherwise taken as it
// is, an unset variable giving the empty text.
struct EnvironmentDefault {
  std::string_view flag;
  std::string_view variable;
  bool trimmed;
};
inline constexpr EnvironmentDefault kEnvironmentDefaults[] = {
    {"listen", "VANTEL_ROUTER_LISTEN", true},
    {"data", "VANTEL_ROUTER_DATA", true},
    {"auth-user", "VANTEL_ROUTER_AUTH_USER", false},
    {"auth-password", "VANTEL_ROUTER_AUTH_PASSWORD", false},
    {"auth-password-file", "VANTEL_ROUTER_AUTH_PASSWORD_FILE", false},
    {"tls-cert", "VANTEL_ROUTER_TLS_CERT", false},
    {"tls-key", "VANTEL_ROUTER_TLS_KEY", false},
    {"management-https-listen", "VANTEL_ROUTER_MANAGEMENT_HTTPS_LISTEN", true},
    {"management-http-redirect-listen", "VANTEL_ROUTER_MANAGEMENT_HTTP_REDIRECT_LISTEN", true},
    {"management-tls-state", "VANTEL_ROUTER_MANAGEMENT_TLS_STATE", true},
    {"management-tls-hosts", "VANTEL_ROUTER_MANAGEMENT_TLS_HOSTS", false},
};

// The variable's value trimmed; `fallback` when that is empty or the variable is unset.
[[nodiscard]] std::string EnvOrDefault(const Getenv& getenv, std::string_view name,
                                       std::string_view fallback);
// Pieces between commas, trimmed, empty ones dropped.
[[nodiscard]] std::vector<std::string> SplitCSV(std::string_view text);

// Declares the 23 flags, in their order, on `set`, bound to `opts`, with the defaults of
// the environment.
void DeclareFlags(flags::FlagSet& set, Options& opts, const Getenv& getenv);

// Overwrites with zero bytes, in `argv` (the program's own arguments after its name, which
// the flags were parsed from into `values`), the value of every flag that holds a secret
// (-auth-password), so that /proc/<pid>/cmdline, which every local user may read, no longer
// shows it. The option keeps its value.
void ClearSecretArguments(std::span<char* const> argv,
                          const std::vector<flags::FlagSet::ValueAt>& values);

}  // namespace corvane::corvane
