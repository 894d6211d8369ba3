// The daemon's start-up steps before its store opens (the nine checks in their order, each
// refusal one ERROR record), and the steps around the store and service that need no
// listener: the default configuration of an empty store and the records of what is on.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "cmd/corvane/checks.h"
#include "cmd/corvane/options.h"
#include "host/terminal/terminal.h"

namespace corvane::management {
class GatewayTracker;
}
namespace corvane::store {
class ConfigStore;
}

namespace corvane::corvane {

// What the checks resolved.
struct StartupSettings {
  BasicCredentials credentials;
  std::string tls_cert;  // trimmed
  std::string tls_key;   // trimmed
  terminal::Policy terminal_policy;
  std::vector<std::string> gateway_hosts;  // the certificate hosts; empty without a gateway
};

// Runs the nine checks; the first refusal is logged as its ERROR record and ends them
// (nothing). The gateway configuration is recorded in `tracker`.
[[nodiscard]] std::optional<StartupSettings> RunStartupChecks(const Options& opts,
                                                              const std::string& system,
                                                              uint32_t euid,
                                                              management::GatewayTracker& tracker,
                                                              const base::Logger& logger);

// Stores the built-in default configuration, state "initialized", when the store holds
// none (audited "config.init" by "system"); a stored configuration is left alone.
[[nodiscard]] base::Status EnsureDefaultConfig(const base::Context& ctx, store::ConfigStore& store,
                                               const base::Logger& logger);

// The INFO and WARN records of the dashboard, Basic credentials and host terminal.
void LogStartupNotes(const Options& opts, const StartupSettings& settings,
                     const base::Logger& logger);

}  // namespace corvane::corvane
