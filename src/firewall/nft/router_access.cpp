// Which interfaces may reach the router itself: router-access names of networks, the
// internal networks with their profiles, and the interfaces of the management API.
#include <utility>

#include "base/text.h"
#include "firewall/nft/detail/builder.h"

namespace corvane::nft::detail {
namespace {

// Works out on which interface names the router itself can be reached, from the roles, profiles
// and addresses in cfg. InternalNetworks gathers the candidates, EffectivePolicy finds the policy
// of each and InterfacesByRouterAccess filters by it; the constant below is the policy when a
// profile is empty or unknown. ManagementAPIInterfaces picks one of three strategies for the
// management API, and a given listen address narrows the result to interfaces that carry it. The
// builder methods are const and read cfg and profile_policies, so both must be filled first.
const config::FirewallProfilePolicy kStandardPolicy{.id = "standard",
                                                    .description = "Unprofiled LAN/OPT network",
                                                    .inherits = "",
                                                    .router_access = "full",
                                                    .inter_network = "deny",
                                                    .wan_access = "default"};

// True when `text` parses as a prefix whose address part is exactly `address` (family,
// bytes and zone; an IPv4 address never equals its IPv4-mapped form).
bool PrefixHasAddress(std::string_view text, const netaddr::Addr& address) {
  auto prefix = netaddr::ParsePrefix(base::TrimSpace(text));
  return prefix && prefix->Addr() == address;
}

bool AnyPrefixHasAddress(const std::vector<std::string>& texts, const netaddr::Addr& address) {
  for (const auto& text : texts) {
    if (PrefixHasAddress(text, address)) return true;
  }
  return false;
}

}  // namespace

// Resolves no names: apart from localhost in any letter case, a host name gives false whatever
// address it stands for.
bool IsLoopbackHost(std::string_view host) {
  if (base::AsciiEqualFold(host, "localhost")) return true;
  auto addr = netaddr::ParseAddr(host);
  return addr && addr->IsLoopback();
}

std::vector<Ident> Builder::RouterAccessInterfacesByRole(
    std::initializer_list<std::string_view> roles) const {
  std::vector<Ident> out;
  for (size_t i = 0; i < cfg->networks.size(); ++i) {
    const auto& n = cfg->networks[i];
    bool wanted = false;
    for (auto role : roles) wanted = wanted || n.interface.role == role;
    if (wanted) AppendUnique(out, RouterAccessInterfacesForNetwork(n, i));
  }
  return out;
}

// Networks come first, then enabled WireGuard interfaces, each in configuration order. The index
// passed along is the position in its own list, so it restarts at 0 for WireGuard.
std::vector<NetworkRef> Builder::InternalNetworks() const {
  std::vector<NetworkRef> out;
  for (size_t i = 0; i < cfg->networks.size(); ++i) {
    const auto& n = cfg->networks[i];
    if ((n.interface.role == "lan" || n.interface.role == "opt") && !n.interface.name.empty()) {
      out.push_back(NetworkRefFor(n, i));
    }
  }
  const auto& wgs = cfg->vpn.wireguard.interfaces;
  for (size_t i = 0; i < wgs.size(); ++i) {
    if (wgs[i].enabled && !wgs[i].name.empty()) out.push_back(WireGuardRefFor(wgs[i], i));
  }
  return out;
}

// Returns a reference to the constant above or into profile_policies, so it must not outlive a
// change to that map.
const config::FirewallProfilePolicy& Builder::EffectivePolicy(std::string_view profile) const {
  if (profile.empty()) return kStandardPolicy;
  auto it = profile_policies.find(profile);
  return it == profile_policies.end() ? kStandardPolicy : it->second;
}

// The policy is chosen by the entry's profile, but the names added are its router_interfaces,
// which can differ from entry.interface.
std::vector<Ident> Builder::InterfacesByRouterAccess(std::string_view access) const {
  std::vector<Ident> out;
  for (const auto& entry : InternalNetworks()) {
    if (entry.interface.text.empty()) continue;
    if (EffectivePolicy(entry.profile.text).router_access == access) {
      AppendUnique(out, entry.router_interfaces);
    }
  }
  return out;
}

// A name match with another address does not end the search, so several entries may share one
// interface name.
bool Builder::InterfaceHasListenAddress(std::string_view name,
                                        const netaddr::Addr& address) const {
  for (const auto& n : cfg->networks) {
    if (n.interface.name == name && PrefixHasAddress(n.interface.address, address)) return true;
  }
  for (const auto& wg : cfg->vpn.wireguard.interfaces) {
    if (wg.enabled && wg.name == name && AnyPrefixHasAddress(wg.addresses, address)) return true;
  }
  return false;
}

// Explicitly configured networks win over profile mode, which wins over the plain role rule.
// Without an address the result is not narrowed by address.
std::vector<Ident> Builder::ManagementAPIInterfaces(
    const std::optional<netaddr::Addr>& address) const {
  if (!cfg->system.management.networks.empty()) return ExplicitManagementAPIInterfaces(address);
  if (ProfileMode()) return ProfileManagementAPIInterfaces(address);
  return UnprofiledManagementAPIInterfaces(address);
}

std::vector<Ident> Builder::ExplicitManagementAPIInterfaces(
    const std::optional<netaddr::Addr>& address) const {
  // Validation refuses a WAN selector without allow_wan; an unvalidated document must not
  // open the API on WAN either.
  std::vector<std::string_view> wan_names;
  if (!cfg->system.management.allow_wan) {
    for (const auto& n : cfg->networks) {
      if (n.interface.role == "wan" && !n.interface.name.empty()) wan_names.push_back(n.interface.name);
    }
  }
  std::vector<Ident> names;
  for (const auto& selector : cfg->system.management.networks) {
    // One selector may stand for several interfaces, so the WAN check is made on each resolved
    // name and not on the selector text.
    for (const auto& name : InterfaceNamesForSelector(selector)) {
      bool wan = false;
      for (auto w : wan_names) wan = wan || w == name.text;
      if (!wan) AppendUnique(names, {name});
    }
  }
  if (!address) return names;
  std::vector<Ident> out;
  for (auto& name : names) {
    if (InterfaceHasListenAddress(name.text, *address)) out.push_back(std::move(name));
  }
  return out;
}

// Without an address this gives every interface with full router access; with one, just the first
// owner of that address, networks before WireGuard.
std::vector<Ident> Builder::ProfileManagementAPIInterfaces(
    const std::optional<netaddr::Addr>& address) const {
  auto full = InterfacesByRouterAccess("full");
  if (full.empty() || !address) return full;
  for (size_t i = 0; i < cfg->networks.size(); ++i) {
    const auto& n = cfg->networks[i];
    if (n.interface.role == "wan" || n.interface.name.empty()) continue;
    if (EffectivePolicy(n.profile).router_access != "full") continue;
    if (PrefixHasAddress(n.interface.address, *address)) {
      return {NetworkRefFor(n, i).interface};
    }
  }
  const auto& wgs = cfg->vpn.wireguard.interfaces;
  for (size_t i = 0; i < wgs.size(); ++i) {
    const auto& wg = wgs[i];
    if (!wg.enabled || wg.name.empty()) continue;
    // A WireGuard interface without a profile is judged by the "vpn" policy here, whereas a
    // network without one gets the standard policy.
    if (EffectivePolicy(wg.profile.empty() ? "vpn" : wg.profile).router_access != "full") continue;
    if (AnyPrefixHasAddress(wg.addresses, *address)) return {WireGuardRefFor(wg, i).interface};
  }
  return {};
}

// With an address, a network of any role but wan can match, and WireGuard interfaces are not
// searched.
std::vector<Ident> Builder::UnprofiledManagementAPIInterfaces(
    const std::optional<netaddr::Addr>& address) const {
  if (!address) return InterfacesByRole(*cfg, {"lan", "opt"});
  for (size_t i = 0; i < cfg->networks.size(); ++i) {
    const auto& n = cfg->networks[i];
    if (n.interface.role == "wan" || n.interface.name.empty()) continue;
    if (PrefixHasAddress(n.interface.address, *address)) return {NetworkRefFor(n, i).interface};
  }
  return {};
}

}  // namespace corvane::nft::detail
