// The manager's file and command steps, shared by its apply and its status read. Each
// failure names the interface; the callers add their own context.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "host/executil/runner.h"
#include "host/supervise/files.h"
#include "vpn/wireguard/manager.h"

namespace corvane::wireguard::detail {

// A view of the manager's settings, runner and logger; valid as long as they are.
class Host {
 public:
  Host(const ManagerSettings& settings, executil::Runner& runner, const base::Logger& logger)
      : settings_(&settings), runner_(&runner), logger_(&logger) {}

  // Creates the directory (and missing parents) with mode 0700 and sets an existing one to
  // 0700; a symbolic link or a non-directory there is refused.
  [[nodiscard]] base::Status EnsureConfigDir() const;

  // "<dir>/<name>.conf" for a valid interface name, else "WireGuard interface name <rule>".
  [[nodiscard]] std::expected<std::string, base::Error> ConfigPathFor(std::string_view name) const;

  // The interface's file as it is, exists = false when there is none; a symbolic link or
  // another kind of file is refused.
  [[nodiscard]] std::expected<supervise::RegularFile, base::Error> ReadConfig(
      std::string_view name) const;

  // Writes the entry's text to its file; the file's path.
  [[nodiscard]] std::expected<std::string, base::Error> WriteConfig(
      const InterfaceConfig& entry) const;
  [[nodiscard]] static base::Status WriteConfigBytes(const std::string& path,
                                                     std::string_view bytes);

  // Whether `wg show` finds the interface (no secret is shown).
  [[nodiscard]] bool Shows(const base::Context& ctx, std::string_view name) const;

  // Takes the interface down: `wg-quick down` on its file when there is one, then, when
  // that found nothing up or there is no file, deletes a device left of that name.
  [[nodiscard]] base::Status Down(const base::Context& ctx, std::string_view name) const;
  [[nodiscard]] base::Status DeleteInterfaceIfPresent(const base::Context& ctx,
                                                      std::string_view name) const;
  // Removes the interface's file; none is no error.
  [[nodiscard]] base::Status RemoveConfig(std::string_view name) const;

  // The prefixes of the running interface's allowed IPs that wg-quick routes
  // (RoutedAllowedIPs of `wg show <name> allowed-ips`).
  [[nodiscard]] std::expected<std::vector<std::string>, base::Error> AllowedIPs(
      const base::Context& ctx, std::string_view name) const;
  // `wg set <name> peer <key> remove` for each of `keys`, in one run; a key the interface
  // lacks is no failure.
  [[nodiscard]] base::Status RemovePeers(const base::Context& ctx, std::string_view name,
                                         const std::vector<std::string>& keys) const;
  // `wg addconf <name>` of `peers` ([Peer] sections) on standard input: those peers are
  // added or updated, the others and the interface's own settings left as they are.
  [[nodiscard]] base::Status AddPeers(const base::Context& ctx, std::string_view name,
                                      const std::string& peers) const;

  // Runs `cmd` under the command timeout, after its DEBUG record.
  [[nodiscard]] std::expected<executil::Output, base::Error> Run(const base::Context& ctx,
                                                                 executil::Command cmd) const;

  // Runs a host command under the command timeout. With `secret_output` the output is
  // used whole or not at all and kept out of a failure's error; `lifetime` says whether it
  // may leave a daemon behind (wg-quick up starts a userspace WireGuard where the kernel
  // has none).
  [[nodiscard]] std::expected<std::string, base::Error> Output(
      const base::Context& ctx, const std::string& command, const std::vector<std::string>& args,
      bool secret_output = false,
      executil::Lifetime lifetime = executil::Lifetime::kEndsWithCaller) const;

  // A fresh context, not the caller's, limited to twice the command timeout (90 s when
  // that is not positive).
  [[nodiscard]] base::Context RollbackContext() const;

 private:
  const ManagerSettings* settings_;
  executil::Runner* runner_;
  const base::Logger* logger_;
};

}  // namespace corvane::wireguard::detail
