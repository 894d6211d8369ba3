// Networks, interface groups and device identities, and the single-field rules of
// their records that other packages apply again.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "config/detail/rules.h"
#include "config/detail/sections.h"
#include "config/normalize.h"

namespace corvane::config {
namespace {

using Alias = std::pair<std::string_view, std::string_view>;

// Keys must be lower-case because MapAlias compares them with lower-cased text. Canonical words
// such as "mac" need no row, since an unmatched word is returned as it is. A size larger than the
// number of rows would compile and leave pairs of empty texts at the end.
constexpr std::array<Alias, 17> kBindingTypeAliases{{
    {"ip", "ipv4"},
    {"ipv4-address", "ipv4"},
    {"ipv4_address", "ipv4"},
    {"ipv6-address", "ipv6"},
    {"ipv6_address", "ipv6"},
    {"host", "hostname"},
    {"host-name", "hostname"},
    {"host_name", "hostname"},
    {"clientid", "client_id"},
    {"client-id", "client_id"},
    {"dhcp-client-id", "client_id"},
    {"dhcp_client_id", "client_id"},
    {"mac_address", "mac"},
    {"hardware_address", "mac"},
    {"lease", "static_lease"},
    {"static-lease", "static_lease"},
    {"static_lease_id", "static_lease"},
}};

// The row with the empty key gives a binding without a stated trust the word "trusted".
constexpr std::array<Alias, 8> kTrustAliases{{
    {"", "trusted"},
    {"trust", "trusted"},
    {"trusted", "trusted"},
    {"pinned", "trusted"},
    {"confirmed", "trusted"},
    {"hint", "hint"},
    {"weak", "hint"},
    {"observed", "hint"},
}};

// Maps once, without following chains: " Hardware_Address " becomes "hardware_address", then
// "mac". A target must therefore not be an alias of a different word, or normalising a second time
// would change the result again.
template <size_t N>
std::string MapAlias(std::string_view text, const std::array<Alias, N>& aliases) {
  std::string word = base::TrimLower(text);
  for (const auto& [from, to] : aliases) {
    if (word == from) return std::string(to);
  }
  return word;
}

void NormalizeBridge(BridgeConfig& bridge) {
  detail::TrimList(bridge.members);
  for (auto& vlan : bridge.vlans) {
    detail::TrimList(vlan.tagged);
    detail::TrimList(vlan.untagged);
    detail::TrimList(vlan.pvid);
  }
}

// Cleans texts only; mtu, mss_clamp and the numbers inside the optional records pass unchanged.
void NormalizeInterface(InterfaceConfig& iface) {
  detail::Trim(iface.name);
  detail::Trim(iface.role);
  detail::Trim(iface.mode);
  detail::Trim(iface.address);
  detail::Trim(iface.gateway);
  if (iface.bridge) NormalizeBridge(*iface.bridge);
  if (iface.bond) {
    detail::TrimList(iface.bond->members);
    detail::Lower(iface.bond->mode);
  }
  if (iface.vrf) detail::Trim(iface.vrf->name);
  if (iface.pppoe) {
    detail::Trim(iface.pppoe->parent);
    detail::Trim(iface.pppoe->username);
    // The password is trimmed like the other texts, so white space at its ends is not kept.
    detail::Trim(iface.pppoe->password);
    detail::Trim(iface.pppoe->service_name);
    detail::Trim(iface.pppoe->ac_name);
  }
  if (iface.vlan) detail::Trim(iface.vlan->parent);
}

// Runs regardless of the enabled flags, so a server or relay that is switched off holds canonical
// texts too.
void NormalizeDHCP(DHCPConfig& dhcp) {
  detail::Trim(dhcp.range_start);
  detail::Trim(dhcp.range_end);
  detail::Trim(dhcp.dns_server);
  detail::TrimList(dhcp.relay.servers);
  detail::Trim(dhcp.relay.reply_interface);
  for (auto& option : dhcp.options) {
    detail::Trim(option.id);
    option.option = NormalizeDHCPOption(option.option);
    detail::TrimList(option.values);
  }
  for (auto& lease : dhcp.static_leases) {
    detail::Trim(lease.id);
    // Lower-cased so that one hardware address has one spelling when leases are compared.
    detail::Lower(lease.mac);
    detail::Trim(lease.ip);
    detail::Trim(lease.hostname);
  }
}

}  // namespace

std::string NormalizeDHCPOption(std::string_view option) { return base::TrimLower(option); }

std::string NormalizeDNSNetworkPolicyMode(std::string_view mode) {
  std::string word = base::TrimLower(mode);
  // Tested after trimming, so "   " gives "router" just as "" does; an unknown word is returned
  // for others to judge.
  if (word.empty()) return "router";
  return word;
}

std::string NormalizeDeviceIdentityBindingType(std::string_view type) {
  return MapAlias(type, kBindingTypeAliases);
}

std::string NormalizeDeviceIdentityTrust(std::string_view trust) {
  return MapAlias(trust, kTrustAliases);
}

namespace detail {

// Changes each network in place and neither drops, merges nor reorders any. Look-ups where the
// first network in the list wins rely on that order.
void NormalizeNetworks(Config& config) {
  for (auto& network : config.networks) {
    Trim(network.id);
    NormalizeInterface(network.interface);
    Trim(network.cidr);
    Lower(network.profile);
    NormalizeDHCP(network.dhcp);
    // The mode rule returns a new string instead of editing in place, because it is also a public
    // operation on a single value.
    network.dns_policy.mode = NormalizeDNSNetworkPolicyMode(network.dns_policy.mode);
    TrimList(network.dns_policy.servers);
    TrimLabels(network.labels);
  }
}

void NormalizeInterfaceGroups(Config& config) {
  for (auto& group : config.interface_groups) {
    Trim(group.id);
    Trim(group.description);
    TrimList(group.interfaces);
  }
}

// Cleans devices and their bindings without comparing them, so two bindings that become equal,
// such as "ip" and "ipv4" with the same value, both remain.
void NormalizeDevices(Config& config) {
  for (auto& device : config.devices) {
    Trim(device.id);
    Trim(device.name);
    Trim(device.description);
    for (auto& binding : device.bindings) {
      binding.type = NormalizeDeviceIdentityBindingType(binding.type);
      // Only trimmed, whatever the type: a MAC address held as a binding value keeps its letter
      // case, unlike the mac of a static lease.
      Trim(binding.value);
      Trim(binding.network_id);
      binding.trust = NormalizeDeviceIdentityTrust(binding.trust);
    }
    TrimList(device.tags);
    Trim(device.notes);
  }
}

}  // namespace detail
}  // namespace corvane::config
