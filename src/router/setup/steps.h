// The steps of a setup run, one by one: the prompts, interface choice and addressing, the
// first configuration and the administrator, the daemon's environment file and the host
// takeover, and the runtime verification. Run (setup.h) calls them in order; they are
// public so that each can be driven on its own.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "network/interfaces/interfaces.h"
#include "network/routes/routes.h"
#include "router/setup/setup.h"

namespace corvane::setup {

// The error of a prompt that met the end of its input: "end of input".
extern const base::Error kEndOfInput;

// An output that drops everything: the output of a run that was given none.
[[nodiscard]] std::ostream& DiscardingOutput();

// Options with their gaps filled (paths trimmed or defaulted, "192.168.1.1", 24).
[[nodiscard]] Options Defaults(Options options);

// The interactive questions of one run. Reads answers line by line (4096-byte buffer) from
// the options' stream or descriptor, writes every prompt to the options' output.
class Prompter {
 public:
  explicit Prompter(const Options& options);
  Prompter(const Prompter&) = delete;
  Prompter& operator=(const Prompter&) = delete;

  // The default at once under `yes`; otherwise "question [default]: " (or "question: "),
  // one line trimmed; an empty line or the end of input gives the default.
  [[nodiscard]] std::expected<std::string, base::Error> Ask(std::string_view question,
                                                            std::string_view fallback);
  // "question Y/n: " or "question y/N: "; "expected yes or no, got %q" otherwise.
  [[nodiscard]] std::expected<bool, base::Error> YesNo(std::string_view question, bool fallback);
  // On a terminal: echo off, only trailing CR/LF removed, the end of input is kEndOfInput.
  // Elsewhere like Ask without a default, kEndOfInput only when nothing of the line came.
  [[nodiscard]] std::expected<std::string, base::Error> Password(std::string_view label);

  std::ostream& out() { return *out_; }

 private:
  struct Line {
    std::string text;
    bool eof = false;  // the input ended before a line feed
  };
  [[nodiscard]] std::expected<Line, base::Error> ReadLine();

  std::istream* in_;
  int in_fd_;
  std::ostream* out_;
  bool yes_;
  std::string buffer_;  // read from the descriptor, not yet handed out
  bool fd_eof_ = false;
};

// Interface choice.
[[nodiscard]] std::vector<interfaces::Interface> PhysicalInterfaces(
    std::vector<interfaces::Interface> all);
[[nodiscard]] std::vector<interfaces::Interface> RemainingPhysicalInterfaces(
    const std::vector<interfaces::Interface>& physical, std::string_view name);
[[nodiscard]] std::expected<std::string, base::Error> RequireInterface(
    const std::vector<interfaces::Interface>& physical, std::string_view name,
    std::string_view role);
// The interface of the lowest-metric default route in any table, when only one has it.
[[nodiscard]] std::optional<std::string> DetectWAN(
    const std::vector<routes::Route>& routes, const std::vector<interfaces::Interface>& physical);
[[nodiscard]] std::expected<std::string, base::Error> ResolveWAN(
    const base::Context& ctx, Prompter& prompt, const Options& options,
    const std::vector<interfaces::Interface>& physical, const std::vector<routes::Route>& routes);
[[nodiscard]] std::expected<std::string, base::Error> ResolveLAN(
    const base::Context& ctx, Prompter& prompt, const Options& options,
    const std::vector<interfaces::Interface>& physical, std::string_view wan);
[[nodiscard]] std::expected<std::string, base::Error> DetectLinkUp(const base::Context& ctx,
                                                                   Prompter& prompt,
                                                                   const Options& options,
                                                                   std::string_view role);
[[nodiscard]] std::vector<std::string> LinkUpChanges(
    const std::vector<interfaces::Interface>& before,
    const std::vector<interfaces::Interface>& after);
[[nodiscard]] bool InterfaceIsUp(const interfaces::Interface& iface);

// Addressing. The gateway keeps its host part; the subnet is it masked to the length.
struct LANAddress {
  std::string address;                           // "192.168.1.1"
  int prefix = 0;                                // 24
  [[nodiscard]] std::string WithLength() const;  // "192.168.1.1/24"
  [[nodiscard]] std::string Subnet() const;      // "192.168.1.0/24"
};
[[nodiscard]] std::expected<LANAddress, base::Error> ResolveLANAddress(Prompter& prompt,
                                                                       const Options& options);
[[nodiscard]] base::Status ValidateLANPrefix(std::string_view address, int prefix);
struct DHCPRange {
  std::string first;
  std::string last;
};
[[nodiscard]] DHCPRange DefaultDHCPRange(const LANAddress& lan);

// The first configuration: two networks "lan" and "wan" and one NAT rule over the default.
struct FirstConfigInput {
  std::string wan;
  std::string lan;
  LANAddress lan_address;
  DHCPRange range;  // empty when DHCP is off
  bool dhcp = true;
};
[[nodiscard]] config::Config RouterConfig(const FirstConfigInput& input);
// "generated router config is invalid: %s" with the errors joined by "; ".
[[nodiscard]] base::Status ValidateGeneratedConfig(const config::Config& config);

struct AdminCredential {
  std::string username;
  std::string password;
};
// From the options or the hidden prompts, tried first on a store in memory.
[[nodiscard]] std::expected<AdminCredential, base::Error> ResolveAdminCredential(
    const base::Context& ctx, Prompter& prompt, const Options& options);
[[nodiscard]] std::expected<bool, base::Error> LocalUsersExist(const base::Context& ctx,
                                                               std::string_view data_path);
struct RuleSourceBootstrap {
  config::Config config;
  bool attempted = false;
  bool all_succeeded = true;
};
[[nodiscard]] RuleSourceBootstrap BootstrapIntrusionRuleSources(
    const base::Context& ctx, intrusion::RuleSourceRefresher* refresher, config::Config config);
struct PersistOutcome {
  bool admin_created = false;
  bool users_existed = false;
};
[[nodiscard]] std::expected<PersistOutcome, base::Error> PersistSetup(
    const base::Context& ctx, const std::optional<AdminCredential>& credential,
    const Options& options, const config::Config& config);

// The environment file and the host takeover.
[[nodiscard]] std::string ShellQuote(std::string_view text);
[[nodiscard]] std::string RouterEnvText(std::string_view data_path, std::string_view lan_address,
                                        bool lan_ui);
[[nodiscard]] base::Status WriteRouterEnv(std::string_view path, std::string_view data_path,
                                          std::string_view lan_address, bool lan_ui);
// In place, then chmod: the file keeps no wider rights than `mode`.
[[nodiscard]] base::Status WritePrivateFile(std::string_view path, std::string_view content,
                                            uint32_t mode);
[[nodiscard]] bool IgnorableMissingSystemdUnitError(const base::Error& err);
struct Takeover {
  std::string wan;
  std::string lan;
  std::string lan_cidr;  // the gateway address with its length
  bool lan_ui = true;
};
[[nodiscard]] base::Status RestartServices(const base::Context& ctx, const Takeover& takeover,
                                           const Options& options);

// The NetworkManager scripts that setup runs as `sh -c <script> <name> <args…>`.
extern const std::string_view kNetworkManagerAutoDefaultsScript;
extern const std::string_view kNetworkManagerLANScript;

// The runtime verification.
struct RuntimeVerification {
  std::vector<std::string> wan_addresses;
  bool wan_ready = false;
  bool lan_ready = false;
  bool corvane_ready = false;
  bool backend_ready = false;
  bool lan_dhcp_ready = false;
  bool firewall_ready = false;
  bool ipv4_forwarding = false;
  bool gateway_ready = false;
  bool lan_ui_ready = false;
};
struct VerifyInput {
  std::string wan;
  std::string lan;
  std::string lan_cidr;
  bool lan_dhcp = true;
  bool lan_ui = true;
};
struct VerificationPass {
  std::vector<std::string> problems;
  RuntimeVerification state;
};
[[nodiscard]] std::expected<VerificationPass, base::Error> ReadRuntimeVerification(
    const base::Context& ctx, const VerifyInput& input, const Options& options);
[[nodiscard]] std::expected<RuntimeVerification, base::Error> VerifyRuntime(
    const base::Context& ctx, const VerifyInput& input, const Options& options);

}  // namespace corvane::setup
