/*
 * Answers which configured network an address or neighbour falls in, either by scanning the
 * configuration or through an index built once. The constructor files each usable prefix under its
 * masked form; a look-up masks the address to each known length and keeps the earliest network
 * found. Both paths must skip the same networks and prefer the same order, or their answers drift
 * apart.
 */
#include "router/service/ids/membership.h"

#include <algorithm>

#include "base/netaddr/ip.h"
#include "base/text.h"
#include "config/config.h"
#include "devices/neighbors/neighbors.h"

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

NetworkMembership::NetworkMembership(const config::Config& cfg) {
  ids_.reserve(cfg.networks.size());
  for (const config::NetworkConfig& network : cfg.networks) {
    const size_t position = ids_.size();
    // Pushed before any network is skipped, so a position here equals the index in cfg.networks.
    // The pointer refers into cfg.
    ids_.push_back(&network.id);
    const std::string_view name = base::TrimSpace(network.interface.name);
    // Recorded ahead of the WAN skip below, because NetworkIDForNeighbor needs the WAN roles.
    // try_emplace keeps the first network of a name.
    if (!name.empty()) roles_.try_emplace(name, base::TrimSpace(network.interface.role));
    if (network.cidr.empty() || network.interface.role == kWANRole) continue;
    auto prefix = netaddr::ParsePrefix(network.cidr);
    if (!prefix) continue;
    first_.try_emplace(prefix->Masked(), position);
    // The family width is part of the key because a length such as 24 is valid in both families.
    const Length length{.family_bits = prefix->Addr().BitLen(), .bits = prefix->Bits()};
    if (std::ranges::none_of(lengths_, [&](const Length& l) {
          return l.family_bits == length.family_bits && l.bits == length.bits;
        })) {
      lengths_.push_back(length);
    }
  }
}

std::string NetworkMembership::NetworkIDForIP(std::string_view ip) const {
  auto addr = netaddr::ParseAddr(base::TrimSpace(ip));
  // A prefix contains no address with a zone, nor one of the other family.
  if (!addr || !addr->Zone().empty()) return {};
  // One past the last position stands for no match.
  size_t first = ids_.size();
  for (const Length& length : lengths_) {
    if (length.family_bits != addr->BitLen()) continue;
    auto found = first_.find(netaddr::PrefixFrom(*addr, length.bits).Masked());
    // The earliest position wins, not the longest prefix: a /16 at position 8 beats a /24 at
    // position 9.
    if (found != first_.end()) first = std::min(first, found->second);
  }
  if (first == ids_.size()) return {};
  return *ids_[first];
}

std::string NetworkMembership::NetworkIDForNeighbor(const neighbors::Neighbor& neighbor) const {
  const std::string_view name = base::TrimSpace(neighbor.interface);
  if (!name.empty()) {
    auto role = roles_.find(name);
    // An interface that is not in the configuration is no reason to reject; the address then
    // decides.
    if (role != roles_.end() && role->second == kWANRole) return {};
  }
  return NetworkIDForIP(neighbor.ip);
}

bool IsDeviceInventoryNetwork(const config::NetworkConfig& network) {
  return !base::TrimSpace(network.id).empty() &&
         base::TrimSpace(network.interface.role) != kWANRole;
}

}  // namespace corvane::service
