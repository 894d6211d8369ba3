#include "router/service/ids/membership.h"

#include "base/netaddr/ip.h"
#include "base/text.h"
#include "devices/neighbors/neighbors.h"
#include "router/config/config.h"

namespace corvane::service {
namespace {

constexpr std::string_view kWANRole = "wan";

}  // namespace

std::string NetworkIDForIP(std::string_view ip, const config::Config& cfg) {
  auto addr = netaddr::ParseAddr(base::TrimSpace(ip));
  if (!addr) return {};
  for (const config::NetworkConfig& network : cfg.networks) {
    if (network.cidr.empty() || network.interface.role == kWANRole) continue;
    auto prefix = netaddr::ParsePrefix(network.cidr);
    // Contains compares the masked bits, so a cidr written with host bits set covers its
    // masked prefix.
    if (prefix && prefix->Contains(*addr)) return network.id;
  }
  return {};
}

std::string NetworkInterfaceRole(std::string_view name, const config::Config& cfg) {
  const std::string_view wanted = base::TrimSpace(name);
  if (wanted.empty()) return {};
  for (const config::NetworkConfig& network : cfg.networks) {
    if (base::TrimSpace(network.interface.name) == wanted) {
      return std::string(base::TrimSpace(network.interface.role));
    }
  }
  return {};
}

std::string DeviceInventoryNetworkIDForNeighbor(const config::Config& cfg,
                                                const neighbors::Neighbor& neighbor) {
  if (NetworkInterfaceRole(neighbor.interface, cfg) == kWANRole) return {};
  return NetworkIDForIP(neighbor.ip, cfg);
}

bool IsDeviceInventoryNetwork(const config::NetworkConfig& network) {
  return !base::TrimSpace(network.id).empty() &&
         base::TrimSpace(network.interface.role) != kWANRole;
}

}  // namespace corvane::service
