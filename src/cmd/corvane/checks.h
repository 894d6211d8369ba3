// The daemon's start-up checks, run before anything is opened: listen addresses, the
// recovery-mode combinations, the Basic credentials and TLS files, the prerequisites of
// live apply and the host-terminal policy. Each returns the exact refusal text. They read
// files at most; credential files are inspected without following a final symbolic link
// and their content never appears in an error.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/terminal/terminal.h"

namespace corvane::corvane {

struct ListenParts {
  std::string host;  // brackets removed
  std::string port;
};
[[nodiscard]] std::expected<ListenParts, base::Error> SplitListenAddress(std::string_view address);
[[nodiscard]] bool IsLoopbackListenAddress(std::string_view address);
[[nodiscard]] base::Status ValidateExplicitManagementListenAddress(std::string_view label,
                                                                   std::string_view address);
[[nodiscard]] base::Status ValidateNativeManagementGatewayConfig(std::string_view https,
                                                                 std::string_view redirect);
[[nodiscard]] base::Status ValidateRecoveryModeConfig(bool recovery, bool allow_remote,
                                                      bool network_apply, bool host_terminal,
                                                      std::string_view listen);
// At most 4096 bytes of the file, trailing CR and LF removed.
[[nodiscard]] std::expected<std::string, base::Error> ResolveHTTPAuthPassword(
    const std::string& password, std::string_view file);
struct BasicCredentials {
  std::string user;
  std::string password;
};
[[nodiscard]] std::expected<BasicCredentials, base::Error> ValidateHTTPAuthConfig(
    bool allow_remote, std::string_view user, const std::string& password, std::string_view cert,
    std::string_view key);
[[nodiscard]] base::Status ValidateTLSCredentialFiles(const std::string& cert,
                                                      const std::string& key);
[[nodiscard]] base::Status ValidateRegularCredentialFile(std::string_view label,
                                                         const std::string& path,
                                                         bool must_be_private);
[[nodiscard]] base::Status ValidateNetworkApplyRuntime(std::string_view system, uint32_t uid);
[[nodiscard]] std::expected<terminal::Policy, base::Error> ResolveHostTerminalPolicy(
    std::string_view allowed_cwds, int64_t max_sessions, std::chrono::nanoseconds idle_timeout,
    std::chrono::nanoseconds max_lifetime);

}  // namespace corvane::corvane
