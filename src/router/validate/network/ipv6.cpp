/*
 * Validates the IPv6 section: the delegation settings, the DNS servers and the assignment of
 * sub-prefixes to internal networks. ValidateIPv6 stops early for a disabled section and otherwise
 * runs every check, so one pass can report several independent problems. The helpers share nothing
 * but the Result; duplicate tracking lives in local sets and maps for the length of one list.
 * Messages come out in the order of the checks.
 */
#include "router/validate/network/ipv6.h"

#include <map>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "router/validate/names.h"
#include "router/validate/network/routing_selectors.h"

namespace corvane::validate {
namespace {

void CheckPrefixHint(const config::DHCPv6PDConfig& pd, Result& result) {
  if (pd.prefix_hint.empty()) return;
  auto hint = netaddr::ParsePrefix(pd.prefix_hint);
  if (!hint.has_value()) {
    result.AddErrorMessage("ipv6.prefix_delegation.prefix_hint must be a valid IPv6 prefix");
    return;
  }
  if (hint->Addr().Is4()) {
    result.AddErrorMessage("ipv6.prefix_delegation.prefix_hint must be an IPv6 prefix");
  }
  // Masking clears the bits after the prefix length, so 2001:db8::1/56 becomes 2001:db8::/56 and
  // differs from the hint.
  if (hint->Masked() != *hint) {
    result.AddErrorMessage("ipv6.prefix_delegation.prefix_hint must have host bits set to zero");
  }
  // Zero counts as not set here and is not compared with the hint.
  if (pd.prefix_length != 0 && pd.prefix_length != hint->Bits()) {
    result.AddErrorMessage(
        "ipv6.prefix_delegation.prefix_hint prefix length must match "
        "ipv6.prefix_delegation.prefix_length");
  }
}

void CheckDNSServers(const std::vector<std::string>& servers, Result& result) {
  IdSet seen;
  for (size_t i = 0; i < servers.size(); ++i) {
    const std::string path = IndexPath("ipv6.prefix_delegation.dns_servers", i);
    auto addr = netaddr::ParseAddr(servers[i]);
    if (!addr.has_value()) {
      result.AddErrorFragment(path, " must be a valid IPv6 address");
      continue;
    }
    if (addr->Is4()) result.AddErrorFragment(path, " must be an IPv6 address");
    if (addr->IsUnspecified() || addr->IsMulticast()) {
      result.AddErrorFragment(path, " must be a usable DNS server address");
    }
    // Compares the address's standard text, so different spellings of one address collide.
    // Addresses that were refused above are recorded too, and repeating one adds a duplicate
    // error.
    if (!seen.insert(addr->String()).second) {
      result.AddErrorFragment(path, " duplicates another IPv6 DNS server");
    }
  }
}

void CheckLANPrefixNetwork(const std::string& path, const std::string& network_id,
                           const IdMap<std::string>& roles, IdSet& seen, Result& result) {
  // Returns before the id is recorded, so several entries without a network are each reported as
  // required, not as duplicates.
  if (network_id.empty()) {
    result.AddErrorFragment(path, ".network_id is required");
    return;
  }
  auto role = roles.find(network_id);
  if (role == roles.end()) {
    result.AddErrorFragment(path, ".network_id must reference a configured LAN/OPT network id");
  } else if (role->second == "wan") {
    result.AddErrorFragment(path, ".network_id must not reference a WAN network");
  } else if (role->second != "lan" && role->second != "opt") {
    result.AddErrorFragment(path, ".network_id must reference a LAN/OPT network id");
  }
  // Runs even after a role error, so an unknown id listed twice gives both messages for the second
  // entry.
  if (!seen.insert(network_id).second) {
    result.AddErrorFragment(path, ".network_id duplicates another IPv6 LAN prefix");
  }
}

void CheckLANPrefixes(const std::vector<config::IPv6LANPrefixConfig>& prefixes,
                      const IdMap<std::string>& roles, Result& result) {
  IdSet networks;
  // Maps each prefix id to the network that used it first. Only ids from 0 to 255 are entered.
  std::map<int64_t, std::string> prefix_owners;
  int enabled = 0;
  for (size_t i = 0; i < prefixes.size(); ++i) {
    const config::IPv6LANPrefixConfig& lan = prefixes[i];
    const std::string path = IndexPath("ipv6.lan_prefixes", i);
    CheckLANPrefixNetwork(path, lan.network_id, roles, networks, result);
    if (lan.prefix_id >= 0 && lan.prefix_id <= 255) {
      // `emplace` leaves an existing entry alone, so if three entries use id 1, the second and the
      // third both name the network of the first.
      auto [owner, added] = prefix_owners.emplace(lan.prefix_id, lan.network_id);
      if (!added) {
        result.AddErrorMessage(base::Sprintf(
            "%s.prefix_id duplicates IPv6 LAN prefix for network %q", path, owner->second));
      }
    } else {
      result.AddErrorFragment(path, ".prefix_id must be between 0 and 255");
    }
    // The checks above cover disabled entries as well, so a disabled entry still occupies its
    // network and prefix id. The rules below concern only enabled ones.
    if (!lan.enabled) continue;
    ++enabled;
    if (lan.slaac && !lan.router_advertisements) {
      result.AddErrorFragment(path, ".router_advertisements must be true when slaac is true");
    }
    // Cannot occur together with the error above, which needs slaac to be on.
    if (!lan.slaac && !lan.dhcpv6 && !lan.router_advertisements) {
      result.AddWarningFragment(
          path, " is enabled but SLAAC, DHCPv6, and router advertisements are all disabled");
    }
  }
  // An empty list is an error, while a list with every entry disabled gives only a warning.
  if (prefixes.empty()) {
    result.AddErrorMessage("ipv6.enabled requires at least one LAN/OPT prefix assignment");
  } else if (enabled == 0) {
    result.AddWarningMessage("ipv6.lan_prefixes are configured but none are enabled");
  }
}

}  // namespace

void ValidateIPv6(const IdMap<std::string>& roles, const IdMap<std::string>& interface_owners,
                  const config::Config& normalized, Result& result) {
  const config::IPv6Config& ipv6 = normalized.ipv6;
  const config::DHCPv6PDConfig& pd = ipv6.prefix_delegation;
  if (!ipv6.enabled) {
    if (!ipv6.mode.empty() || !ipv6.wan_interface.empty() || pd.enabled || pd.prefix_length != 0 ||
        !pd.prefix_hint.empty() || !pd.dns_servers.empty() || !ipv6.lan_prefixes.empty()) {
      result.AddWarningMessage("ipv6 fields are ignored unless ipv6.enabled is true");
    }
    return;
  }
  result.Check("ipv6.mode", OneOf(ipv6.mode, {"dhcpv6-pd"}));
  result.Check("ipv6.wan_interface",
               ValidateWANInterfaceSelector(ipv6.wan_interface, roles, interface_owners));
  // The delegation requirements are tied to this mode, so a wrong mode does not also bring
  // complaints about delegation being off or its length.
  if (ipv6.mode == "dhcpv6-pd") {
    if (!pd.enabled) {
      result.AddErrorMessage(
          "ipv6.prefix_delegation.enabled must be true when ipv6.mode is dhcpv6-pd");
    }
    // An unset length of 0 is refused here, although CheckPrefixHint lets it pass.
    if (pd.prefix_length < 48 || pd.prefix_length > 64) {
      result.AddErrorMessage("ipv6.prefix_delegation.prefix_length must be between 48 and 64");
    }
  }
  // The hint, DNS servers and LAN prefixes are checked whatever the mode is and whether or not
  // delegation is enabled.
  CheckPrefixHint(pd, result);
  CheckDNSServers(pd.dns_servers, result);
  CheckLANPrefixes(ipv6.lan_prefixes, roles, result);
}

}  // namespace corvane::validate
