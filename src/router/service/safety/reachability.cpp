// The management-API half of the safety gate: whether the address the API listens on is
// carried by an interface that the new firewall leaves open to the router.
#include <algorithm>
#include <utility>

#include "base/netaddr/hostport.h"
#include "base/text.h"
#include "config/config.h"
#include "config/firewall_rules.h"
#include "router/service/safety/gate.h"

namespace corvane::service {
namespace {

// The built-in policy of networks without a profile grants this.
constexpr std::string_view kFullRouterAccess = "full";

// The listen host, brackets removed; none when the address does not split or names a
// loopback host, since then no other machine can reach the API.
std::optional<std::string_view> RemoteListenHost(const config::Config& cfg) {
  auto split = netaddr::SplitHostPort(cfg.system.management_listen);
  if (!split || IsLoopbackHost(split->host)) return std::nullopt;
  return split->host;
}

// A host name, an empty host and an unspecified address listen on every interface: no
// address is given, and any qualifying interface carries the API.
std::optional<netaddr::Addr> SpecificAddress(std::string_view host) {
  auto addr = netaddr::ParseAddr(host);
  if (!addr || addr->IsUnspecified()) return std::nullopt;
  return *addr;
}

bool PrefixHasAddress(std::string_view text, const netaddr::Addr& addr) {
  auto prefix = netaddr::ParsePrefix(base::TrimSpace(text));
  return prefix && prefix->Addr() == addr;
}

// The first qualifying network serves a wildcard host; a specific host needs a qualifying
// network whose own address it is.
template <typename Qualifies>
bool SomeNetworkCarries(std::string_view host, const config::Config& cfg, Qualifies qualifies) {
  const std::optional<netaddr::Addr> addr = SpecificAddress(host);
  for (const auto& network : cfg.networks) {
    if (network.interface.role == "wan" || network.interface.name.empty()) continue;
    if (!qualifies(network)) continue;
    if (!addr) return true;
    if (!network.interface.address.empty() && PrefixHasAddress(network.interface.address, *addr)) {
      return true;
    }
  }
  return false;
}

// The management interface an id names: the first network of that id, else the first
// enabled WireGuard interface of that id.
std::optional<ManagementAccessInterface> ManagementInterfaceFor(std::string_view id,
                                                                const config::Config& cfg) {
  for (const auto& network : cfg.networks) {
    if (network.id != id) continue;
    ManagementAccessInterface out{
        .name = network.interface.name, .role = network.interface.role, .addresses = {}};
    if (!network.interface.address.empty()) out.addresses.push_back(network.interface.address);
    return out;
  }
  for (const auto& wg : cfg.vpn.wireguard.interfaces) {
    if (wg.enabled && wg.id == id) {
      return ManagementAccessInterface{.name = wg.name, .role = "vpn", .addresses = wg.addresses};
    }
  }
  return std::nullopt;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (base::AsciiEqualFold(host, "localhost")) return true;
  auto addr = netaddr::ParseAddr(host);
  return addr && addr->IsLoopback();
}

bool RemoteManagementAccessPreserved(const config::Config& cfg) {
  const std::optional<std::string_view> host = RemoteListenHost(cfg);
  if (!host) return false;
  if (!cfg.system.management.networks.empty()) return ExplicitManagementAccessPreserved(*host, cfg);
  const bool profiled = std::ranges::any_of(cfg.networks, [](const config::NetworkConfig& n) {
    return n.interface.role != "wan" && !n.profile.empty();
  });
  if (!profiled) return UnprofiledManagementAccessPreserved(*host, cfg);
  auto policies = config::ResolveFirewallProfilePolicies(cfg.firewall.profile_policies);
  if (!policies) return false;
  return SomeNetworkCarries(*host, cfg, [&](const config::NetworkConfig& network) {
    if (network.profile.empty()) return true;
    auto policy = policies->find(network.profile);
    return policy != policies->end() && policy->second.router_access == kFullRouterAccess;
  });
}

bool UnprofiledManagementAccessPreserved(std::string_view host, const config::Config& cfg) {
  return SomeNetworkCarries(host, cfg, [](const config::NetworkConfig&) { return true; });
}

bool ExplicitManagementAccessPreserved(std::string_view host, const config::Config& cfg) {
  const std::vector<ManagementAccessInterface> interfaces = ExplicitManagementAccessInterfaces(cfg);
  if (interfaces.empty()) return false;
  const std::optional<netaddr::Addr> addr = SpecificAddress(host);
  if (!addr) return true;
  return std::ranges::any_of(interfaces, [&](const ManagementAccessInterface& iface) {
    return std::ranges::any_of(
        iface.addresses, [&](const std::string& text) { return PrefixHasAddress(text, *addr); });
  });
}

std::vector<ManagementAccessInterface> ExplicitManagementAccessInterfaces(
    const config::Config& cfg) {
  ManagementGroupMap groups;
  for (const auto& group : cfg.interface_groups) {
    if (!group.id.empty()) groups[group.id] = group.interfaces;
  }
  std::vector<ManagementAccessInterface> out;
  std::set<std::string, std::less<>> names;
  for (const auto& selector : cfg.system.management.networks) {
    RecoveryIDSet expanding;
    for (const auto& id : ExpandManagementSelector(selector, groups, expanding)) {
      auto iface = ManagementInterfaceFor(id, cfg);
      if (!iface || iface->name.empty() || !names.insert(iface->name).second) continue;
      out.push_back(std::move(*iface));
    }
  }
  return out;
}

std::vector<std::string> ExpandManagementSelector(std::string_view selector,
                                                  const ManagementGroupMap& groups,
                                                  RecoveryIDSet& expanding) {
  selector = base::TrimSpace(selector);
  if (selector.empty()) return {};
  auto group = groups.find(selector);
  if (group == groups.end()) return {std::string(selector)};
  if (!expanding.insert(group->first).second) return {};
  std::vector<std::string> out;
  for (const auto& member : group->second) {
    std::vector<std::string> expanded = ExpandManagementSelector(member, groups, expanding);
    std::ranges::move(expanded, std::back_inserter(out));
  }
  expanding.erase(group->first);
  return out;
}

}  // namespace corvane::service
