// The NetworkManager step of a plan: the hand-off script for a WAN device the router takes.
#include "network/linuxcmd/network_manager.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "network/linuxcmd/adapter.h"
#include "network/linuxcmd/detail/checks.h"

namespace corvane::linuxcmd {

std::string NetworkManagerProfileName(std::string_view interface) {
  return "vantel-router-wan-" + std::string(interface);
}

base::Status Adapter::ReconcileNetworkManager(const base::Context& ctx,
                                              const NetworkManagerOptions& options) {
  if (auto valid = detail::ValidateInterfaceArg("interface", options.interface); !valid) {
    return valid;
  }
  if (options.managed || base::TrimSpace(options.role) != "wan") return {};
  // Without nmcli or a running NetworkManager there is nothing to hand off.
  if (!Run(ctx, "sh", {"-c", std::string(kNetworkManagerProbeScript)})) return {};
  return Run(
      ctx, "sh",
      {"-c", std::string(kNetworkManagerWANScript), std::string(kNetworkManagerWANScriptName),
       options.interface, NetworkManagerProfileName(options.interface)});
}

}  // namespace corvane::linuxcmd
