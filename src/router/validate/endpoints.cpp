/*
 * Checks a host:port listen address and whether a gateway suits the interface prefix it is used
 * on. The first returns a Status with the first failure, the second appends to the caller's
 * Result; neither keeps state.
 */
#include "router/validate/endpoints.h"

#include "base/netaddr/hostport.h"
#include "base/text.h"
#include "router/validate/addresses.h"
#include "router/validate/names.h"
#include "router/validate/ports.h"

namespace corvane::validate {

base::Status ValidateListenAddress(std::string_view address) {
  auto split = netaddr::SplitHostPort(address);
  if (!split.has_value()) return std::unexpected(base::Error("must use host:port format"));
  if (split->host.empty()) return std::unexpected(base::Error("host is required"));
  if (auto port = ParsePort(split->port); !port.has_value()) {
    return std::unexpected(base::Error("port must be between 1 and 65535"));
  }
  if (split->host == "localhost") return {};
  // An address with a zone, such as fe80::1%eth0, falls through to ValidateHostname, which refuses
  // the '%'.
  if (auto addr = netaddr::ParseAddr(split->host); addr.has_value() && addr->Zone().empty()) {
    return {};
  }
  auto name = ValidateHostname(split->host);
  if (!name.has_value()) return std::unexpected(base::Error("host " + name.error().Text()));
  return {};
}

void ValidateGatewayReachable(const netaddr::Addr& gateway, const netaddr::Prefix& interface,
                              std::string_view path, Result& result) {
  if (!gateway.IsValid() || !interface.IsValid()) return;
  if (gateway.Is4() != interface.Addr().Is4()) return;
  if (gateway == interface.Addr()) {
    result.AddErrorFragment(path, " must not be the interface address");
  } else if (IPv4NetworkBoundary(gateway, interface)) {
    result.AddErrorFragment(path, " must not be the network or broadcast address");
  } else if (!interface.Masked().Contains(gateway)) {
    result.AddErrorFragment(path, " must be inside the selected interface prefix");
  }
}

}  // namespace corvane::validate
