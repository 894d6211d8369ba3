/*
 * Turns the configured list of monitored names into a sorted list of interface names and into a
 * bracketed list of home prefixes. Both entry points start from the same names, so an empty
 * setting means the LAN for each. The words lan, opt and wan pick networks by role, and other
 * names are compared with ids and interface names. ResolveInterfaces stops at the first name that
 * fails the line check, while HomeNetExpression reports no errors and drops what does not parse.
 */
#include "ids/suricata/detail/monitor.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/line_value.h"
#include "base/netaddr/ip.h"
#include "base/text.h"

namespace corvane::suricata::detail {
namespace {

// The monitored names; an empty list means the LANs.
std::vector<std::string> MonitoredNames(const config::Config& config) {
  const std::vector<std::string>& names = config.security.intrusion.interfaces;
  if (names.empty()) return {"lan"};
  return names;
}

bool Matches(const config::NetworkConfig& network, std::string_view name) {
  return network.id == name || network.interface.name == name;
}

bool Matches(const config::WireGuardInterface& wg, std::string_view name) {
  return wg.id == name || wg.name == name;
}

// The YAML takes each name on a line of its own.
base::Status Add(std::string_view subject, const std::string& name, std::vector<std::string>& out,
                 std::set<std::string>& seen) {
  if (name.empty()) return {};
  if (auto ok = base::CheckLineValue(subject, name); !ok) return ok;
  // The set only detects repeats, so an interface reached through two configured names is listed
  // once.
  if (seen.insert(name).second) out.push_back(name);
  return {};
}

// Seen from the WAN, home is everything behind it: the networks of any other role and the
// addresses of enabled tunnels. The WAN's own prefix is left out.
void AddWANPrefixes(const config::Config& config, std::vector<std::string>& candidates) {
  for (const config::NetworkConfig& network : config.networks) {
    if (network.interface.role != "wan") candidates.push_back(network.cidr);
  }
  for (const config::WireGuardInterface& wg : config.vpn.wireguard.interfaces) {
    if (wg.enabled) candidates.insert(candidates.end(), wg.addresses.begin(), wg.addresses.end());
  }
}

void AddNetworkPrefixes(const config::Config& config, std::string_view name,
                        std::vector<std::string>& candidates) {
  if (name == "lan" || name == "opt") {
    for (const config::NetworkConfig& network : config.networks) {
      if (network.interface.role == name) candidates.push_back(network.cidr);
    }
    return;
  }
  if (name == "wan") return AddWANPrefixes(config, candidates);
  // Either word stands for every enabled tunnel and skips the comparison with networks.
  const bool vpn_word = name == "vpn" || name == "wireguard";
  if (!vpn_word) {
    for (const config::NetworkConfig& network : config.networks) {
      if (!Matches(network, name)) continue;
      if (network.interface.role == "wan") {
        AddWANPrefixes(config, candidates);
      } else {
        candidates.push_back(network.cidr);
      }
    }
  }
  for (const config::WireGuardInterface& wg : config.vpn.wireguard.interfaces) {
    if (!wg.enabled || !(vpn_word || Matches(wg, name))) continue;
    candidates.insert(candidates.end(), wg.addresses.begin(), wg.addresses.end());
  }
}

}  // namespace

std::expected<std::vector<std::string>, base::Error> ResolveInterfaces(
    const config::Config& config) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& name : MonitoredNames(config)) {
    const bool role_word = name == "lan" || name == "opt" || name == "wan";
    bool matched = false;
    for (const config::NetworkConfig& network : config.networks) {
      if (role_word ? network.interface.role != name : !Matches(network, name)) continue;
      matched = true;
      if (auto ok = Add(base::Sprintf("network %s interface name", network.id),
                        network.interface.name, out, seen);
          !ok) {
        return std::unexpected(ok.error());
      }
    }
    // WireGuard is searched only when no network matched, and a role word stops here even if no
    // network has that role.
    if (role_word || matched) continue;
    for (const config::WireGuardInterface& wg : config.vpn.wireguard.interfaces) {
      if (!Matches(wg, name)) continue;
      if (auto ok = Add(base::Sprintf("WireGuard interface %s name", wg.id), wg.name, out, seen);
          !ok) {
        return std::unexpected(ok.error());
      }
    }
  }
  // Sorting makes the result independent of the order of networks and names in the configuration.
  std::ranges::sort(out);
  return out;
}

std::string HomeNetExpression(const config::Config& config) {
  std::vector<std::string> candidates;
  for (const std::string& name : MonitoredNames(config)) {
    AddNetworkPrefixes(config, base::TrimSpace(name), candidates);
  }
  std::set<std::string> prefixes;
  for (const std::string& candidate : candidates) {
    auto prefix = netaddr::ParsePrefix(candidate);
    if (prefix) prefixes.insert(prefix->Masked().String());
  }
  if (prefixes.empty()) return "any";
  std::string out = "[";
  for (const std::string& prefix : prefixes) {
    // The opening bracket counts as one character, so a longer string already holds a prefix and
    // needs a comma.
    if (out.size() > 1) out += ",";
    out += prefix;
  }
  return out + "]";
}

}  // namespace corvane::suricata::detail
