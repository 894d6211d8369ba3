#include "router/validate/nat/detail/nat_targets.h"

#include "base/format.h"
#include "router/validate/addresses.h"
#include "router/validate/coverage.h"

namespace corvane::validate::detail {

void CheckNATInternalAddress(const netaddr::Addr& addr, std::string_view key,
                             const std::string& path, const Lookup& lookup, Result& result) {
  if (!PortForwardTargetRouted(addr, lookup.internal_prefixes, lookup.wireguard_forward_prefixes)) {
    if (addr.Is4()) {
      result.AddErrorMessage(base::Sprintf(
          "%s.%s must be inside a configured LAN/OPT or WireGuard peer prefix", path, key));
    } else {
      result.AddWarningMessage(
          base::Sprintf("%s.%s IPv6 reachability cannot be proven from static IPv4 network CIDR "
                        "config; verify delegated prefix or route evidence before live exposure",
                        path, key));
    }
  }
  for (const auto& [id, prefix] : lookup.internal_prefixes) {
    if (IPv4NetworkBoundary(addr, prefix)) {
      result.AddErrorMessage(
          base::Sprintf("%s.%s must not be a network or broadcast address", path, key));
      break;
    }
  }
  for (const auto& [id, interface_address] : lookup.interface_addresses) {
    if (interface_address == addr) {
      result.AddErrorMessage(
          base::Sprintf("%s.%s must not be the interface address for network %q", path, key, id));
    }
  }
}

}  // namespace corvane::validate::detail
