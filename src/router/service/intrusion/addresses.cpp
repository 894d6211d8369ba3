// The addresses the intrusion gate works on: alert and host address normalisation and the
// classifier of internal, router and gateway addresses.
#include <optional>
#include <string_view>

#include "base/text.h"
#include "config/config.h"
#include "router/service/intrusion/gate.h"

namespace corvane::service {
namespace {

std::optional<netaddr::Prefix> ParseConfiguredPrefix(std::string_view text) {
  auto prefix = netaddr::ParsePrefix(base::TrimSpace(text));
  if (!prefix) return std::nullopt;
  return *prefix;
}

// Router and gateway addresses are kept without their zone: an alert address carrying one
// (or not) must still be recognised as the router's own.
void AddUsable(std::unordered_set<netaddr::Addr>& set, const netaddr::Addr& addr) {
  if (auto usable = NormalizedRuntimeAddr(addr)) set.insert(usable->WithZone(""));
}

}  // namespace

std::optional<netaddr::Addr> NormalizedRuntimeAddr(const netaddr::Addr& addr) {
  if (!addr.IsValid() || addr.IsUnspecified() || addr.IsMulticast()) return std::nullopt;
  if (addr.Is4In6()) {
    const netaddr::Addr unmapped = addr.Unmap();
    // ::ffff:0.0.0.0 is not unspecified as IPv6, but its IPv4 address is.
    if (unmapped.IsUnspecified()) return std::nullopt;
    return unmapped;
  }
  return addr;
}

std::optional<netaddr::Addr> ParseAlertAddress(std::string_view text) {
  auto addr = netaddr::ParseAddr(base::TrimSpace(text));
  if (!addr) return std::nullopt;
  return NormalizedRuntimeAddr(*addr);
}

IntrusionAddressClassifier::IntrusionAddressClassifier(
    std::span<const netaddr::Addr> router_addresses,
    std::span<const netaddr::Addr> gateway_addresses, const config::Config& normal) {
  for (const config::NetworkConfig& network : normal.networks) {
    if (auto cidr = ParseConfiguredPrefix(network.cidr); cidr && network.interface.role != "wan") {
      internal_.push_back(cidr->Masked());
    }
    // A static address such as 192.168.10.1/24; a bare address adds nothing.
    if (auto own = ParseConfiguredPrefix(network.interface.address))
      AddUsable(router_, own->Addr());
  }
  for (const config::WireGuardInterface& wg : normal.vpn.wireguard.interfaces) {
    if (!wg.enabled) continue;
    for (const std::string& address : wg.addresses) {
      auto prefix = ParseConfiguredPrefix(address);
      if (!prefix) continue;
      internal_.push_back(prefix->Masked());
      AddUsable(router_, prefix->Addr());
    }
  }
  for (const netaddr::Addr& addr : router_addresses) AddUsable(router_, addr);
  for (const netaddr::Addr& addr : gateway_addresses) AddUsable(gateways_, addr);
}

bool IntrusionAddressClassifier::IsInternal(const netaddr::Addr& addr) const {
  const netaddr::Addr bare = addr.WithZone("");
  for (const netaddr::Prefix& prefix : internal_) {
    if (prefix.Contains(bare)) return true;
  }
  return false;
}

bool IntrusionAddressClassifier::IsRouterAddress(const netaddr::Addr& addr) const {
  return router_.contains(addr.WithZone(""));
}

bool IntrusionAddressClassifier::IsGateway(const netaddr::Addr& addr) const {
  return gateways_.contains(addr.WithZone(""));
}

bool IntrusionAddressClassifier::Refuses(const netaddr::Addr& addr) const {
  const std::optional<netaddr::Addr> usable = NormalizedRuntimeAddr(addr);
  return !usable || IsInternal(*usable) || IsRouterAddress(*usable) || IsGateway(*usable);
}

bool IntrusionAddressClassifier::Refuses(const netaddr::Prefix& prefix) const {
  if (!prefix.IsValid()) return true;
  if (prefix.IsSingleIP()) return Refuses(prefix.Addr());
  for (const netaddr::Prefix& internal : internal_) {
    if (internal.Overlaps(prefix)) return true;
  }
  for (const auto* set : {&router_, &gateways_}) {
    for (const netaddr::Addr& addr : *set) {
      if (prefix.Contains(addr)) return true;
    }
  }
  return false;
}

}  // namespace corvane::service
