#include "dhcpdns/ipv6pd/render.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/line_value.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "config/config.h"
#include "config/normalize.h"

namespace corvane::ipv6pd {
namespace {

constexpr int64_t kDefaultPrefixLength = 56;
constexpr int64_t kLANPrefixLength = 64;

Artifact DisabledArtifact() {
  Artifact artifact;
  artifact.config_path = std::string(kConfigPath);
  artifact.pid_path = std::string(kPIDPath);
  artifact.hook_path = std::string(kHookPath);
  artifact.status_path = std::string(kStatusPath);
  return artifact;
}

// The first WAN network with an interface name whose id or name is `reference`; no
// fallback to another WAN.
const config::NetworkConfig* ResolveWANNetwork(std::string_view reference,
                                               const config::Config& config) {
  reference = base::TrimSpace(reference);
  for (const config::NetworkConfig& network : config.networks) {
    if (network.interface.role != "wan" || network.interface.name.empty()) continue;
    if (network.id == reference || network.interface.name == reference) return &network;
  }
  return nullptr;
}

std::vector<LANPrefix> ResolveLANPrefixes(const config::Config& config) {
  std::map<std::string_view, const config::NetworkConfig*> by_id;
  for (const config::NetworkConfig& network : config.networks) {
    const std::string& role = network.interface.role;
    if (network.interface.name.empty() || (role != "lan" && role != "opt")) continue;
    by_id[network.id] = &network;  // a later network with the same id wins
  }
  std::vector<LANPrefix> prefixes;
  for (const config::IPv6LANPrefixConfig& entry : config.ipv6.lan_prefixes) {
    if (!entry.enabled || !entry.router_advertisements) continue;
    auto it = by_id.find(entry.network_id);
    if (it == by_id.end()) continue;
    prefixes.push_back({entry.network_id, it->second->interface.name, entry.prefix_id,
                        kLANPrefixLength, entry.slaac, entry.dhcpv6, entry.router_advertisements});
  }
  std::ranges::stable_sort(prefixes, [](const LANPrefix& a, const LANPrefix& b) {
    if (a.interface != b.interface) return a.interface < b.interface;
    return a.prefix_id < b.prefix_id;
  });
  return prefixes;
}

std::string IAPD(std::string_view hint, int64_t length, const std::vector<LANPrefix>& prefixes) {
  std::string out = hint.empty() ? "1/::/" + std::to_string(length) : "1/" + std::string(hint);
  for (const LANPrefix& prefix : prefixes) {
    out += base::Sprintf(" %s/%d/%d", prefix.interface, prefix.prefix_id, prefix.prefix_length);
  }
  return out;
}

// dhcpcd reads one directive per line, and a `script` directive runs a program as root.
base::Status CheckInterfaceNames(const config::NetworkConfig& wan,
                                 const std::vector<LANPrefix>& prefixes) {
  if (auto ok = base::CheckLineValue(base::Sprintf("network %s interface name", wan.id),
                                     wan.interface.name);
      !ok) {
    return ok;
  }
  for (const LANPrefix& prefix : prefixes) {
    if (auto ok = base::CheckLineValue(
            base::Sprintf("network %s interface name", prefix.network_id), prefix.interface);
        !ok) {
      return ok;
    }
  }
  return {};
}

std::unexpected<base::Error> Fail(std::string_view text) {
  return std::unexpected(base::Error(std::string(text)));
}

}  // namespace

std::expected<Artifact, base::Error> Render(const config::Config& input) {
  return RenderNormalized(config::Normalize(input));
}

std::expected<Artifact, base::Error> RenderNormalized(const config::Config& config) {
  const config::IPv6Config& ipv6 = config.ipv6;
  if (!ipv6.enabled) return DisabledArtifact();
  if (ipv6.mode != "dhcpv6-pd") {
    return std::unexpected(base::Errorf("unsupported IPv6 mode %q", ipv6.mode));
  }
  const config::NetworkConfig* wan = ResolveWANNetwork(ipv6.wan_interface, config);
  if (wan == nullptr) return Fail("IPv6 DHCPv6-PD requires a configured WAN interface");
  std::vector<LANPrefix> prefixes = ResolveLANPrefixes(config);
  if (prefixes.empty()) return Fail("IPv6 DHCPv6-PD requires at least one enabled LAN/OPT prefix");
  const config::DHCPv6PDConfig& pd = ipv6.prefix_delegation;
  const int64_t length = pd.prefix_length == 0 ? kDefaultPrefixLength : pd.prefix_length;
  if (length < 48 || length > 64) {
    return Fail("IPv6 DHCPv6-PD prefix length must be between 48 and 64");
  }
  // The hint is written into the ia_pd line as it stands, so it must be a prefix and
  // nothing else.
  if (!pd.prefix_hint.empty()) {
    auto hint = netaddr::ParsePrefix(pd.prefix_hint);
    if (!hint || !hint->Addr().Is6()) {
      return Fail("IPv6 DHCPv6-PD prefix hint must be an IPv6 prefix");
    }
  }
  if (auto ok = CheckInterfaceNames(*wan, prefixes); !ok) return std::unexpected(ok.error());

  Artifact artifact = DisabledArtifact();
  artifact.enabled = true;
  artifact.config =
      "# Generated by Vantel Router. Do not edit by hand.\n"
      "duid\n"
      "persistent\n"
      "option rapid_commit\n"
      "noipv4\n"
      "\n"
      "interface " +
      wan->interface.name + "\n  ipv6rs\n  ia_pd " + IAPD(pd.prefix_hint, length, prefixes) + "\n";
  artifact.wan_interface = wan->interface.name;
  artifact.prefix_length = length;
  artifact.prefix_hint = pd.prefix_hint;
  artifact.lan_prefixes = std::move(prefixes);
  artifact.dns_servers = pd.dns_servers;
  artifact.router_advertiser = "dnsmasq";
  return artifact;
}

std::string Summary(const Artifact& artifact) {
  if (!artifact.enabled) return "stop managed IPv6 DHCPv6-PD runtime";
  std::string interfaces;
  for (const LANPrefix& prefix : artifact.lan_prefixes) {
    if (!interfaces.empty()) interfaces += ", ";
    interfaces += prefix.interface;
  }
  return base::Sprintf("apply IPv6 DHCPv6-PD on %s for %s", artifact.wan_interface, interfaces);
}

}  // namespace corvane::ipv6pd
