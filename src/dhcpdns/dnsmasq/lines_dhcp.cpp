// A network's block: interface and listen address, DHCP range and options, static leases,
// device policies, relay and router advertisements.
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/netaddr/mac.h"
#include "base/text.h"
#include "config/dns_rules.h"
#include "config/normalize.h"
#include "dhcpdns/dnsmasq/detail/instance.h"

namespace corvane::dnsmasq::detail {
namespace {

// Turns one network's settings into dnsmasq lines, appended to the texts the caller passes in.
// NetworkBlock drives it: it parses the gateway from the interface address, writes the listening
// lines, then runs the DHCP, relay and router advertisement steps, each reading the shared
// RenderInputs and stopping at the first error. Text already appended stays there on failure, so
// the caller has to drop it, as GroupOf does. Policy tags tie the outputs together: the DHCP hosts
// lines set a tag on a device and the option lines match on it.
constexpr std::array<std::string_view, 6> kDHCPOptions = {
    "mtu", "wpad", "netbios-ns", "tftp-server", "bootfile-name", "domain-search"};
// dnsmasq knows no option by the name wpad; it is written by number.
constexpr std::string_view kWPADOptionNumber = "252";

// Both parts come from the interface address: the host address as written, not the network's, and
// the mask in dotted form.
struct Gateway {
  std::string address;
  std::string mask;
};

std::expected<Gateway, base::Error> GatewayAndMask(const config::NetworkConfig& network) {
  auto prefix = netaddr::ParsePrefix(network.interface.address);
  if (!prefix) {
    return std::unexpected(
        base::Errorf("parse interface address for network %s: %w", network.id, prefix.error()));
  }
  // The mask arithmetic below is for 32 bits, so an IPv6 interface address is refused before it.
  if (!prefix->Addr().Is4()) {
    return std::unexpected(base::Errorf(
        "network %s uses IPv6 DHCP/DNS gateway, which is not supported yet", network.id));
  }
  const int bits = prefix->Bits();
  // A /0 prefix is handled apart because shifting a 32-bit value by 32 is undefined in C++.
  // Otherwise the low host bits are cleared: /20 shifts by 12, giving 0xfffff000, printed as
  // 255.255.240.0.
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return Gateway{prefix->Addr().String(),
                 base::Sprintf("%d.%d.%d.%d", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff,
                               mask & 0xff)};
}

base::Error NetworkError(const config::NetworkConfig& network, const base::Error& cause) {
  return base::Errorf("render network %s: %w", network.id, cause);
}

std::string Joined(const std::vector<std::string>& values) {
  std::string text;
  for (const std::string& value : values) {
    if (!text.empty()) text.push_back(',');
    text += value;
  }
  return text;
}

// The first source that yields something wins: the servers of a custom policy, then the network's
// own DHCP setting, then the gateway. A custom policy whose server list comes out empty falls
// through to the later two, so the result always has at least one entry.
std::vector<std::string> NetworkDNSServers(const config::NetworkConfig& network,
                                           const Gateway& gateway) {
  if (config::NormalizeDNSNetworkPolicyMode(network.dns_policy.mode) == "custom") {
    std::vector<std::string> servers = config::TrimmedStrings(network.dns_policy.servers);
    if (!servers.empty()) return servers;
  }
  if (!network.dhcp.dns_server.empty()) return {network.dhcp.dns_server};
  return {gateway.address};
}

bool NTPServesNetwork(const config::NTPConfig& ntp, const config::NetworkConfig& network) {
  if (!ntp.enabled) return false;
  // An empty interface list means every network, not none.
  if (ntp.interfaces.empty()) return true;
  return std::ranges::any_of(ntp.interfaces, [&](const std::string& entry) {
    const std::string_view name = base::TrimSpace(entry);
    // Entries may name a network by its ID or by its interface name.
    return name == network.id || name == network.interface.name;
  });
}

// Writes one extra option, limited to clients that carry the network's tag. The option name must
// be in kDHCPOptions after normalising, so nothing outside that list reaches the config text.
base::Status OptionLine(const config::DHCPOption& option, std::string_view tag, std::string& out) {
  const std::string name = config::NormalizeDHCPOption(option.option);
  if (std::ranges::find(kDHCPOptions, name) == kDHCPOptions.end()) {
    return std::unexpected(base::Errorf("unsupported DHCP option %q", option.option));
  }
  const std::vector<std::string> values = config::TrimmedStrings(option.values);
  for (const std::string& value : values) {
    // A comma separates values in dnsmasq, so one inside a value would split it in two, and a line
    // break would start a new directive. The explicit length of 4 keeps the NUL in the set;
    // without it the literal would end there.
    if (value.find_first_of(std::string_view(",\r\n\0", 4)) != std::string::npos) {
      return std::unexpected(base::Errorf("option value %q contains unsafe characters", value));
    }
  }
  if (values.empty()) return std::unexpected(base::Error("option requires at least one value"));
  if (name == "wpad") {
    AppendLine(out, {"dhcp-option=tag:", tag, ",", kWPADOptionNumber, ",", Joined(values)});
  } else {
    AppendLine(out, {"dhcp-option=tag:", tag, ",option:", name, ",", Joined(values)});
  }
  return {};
}

// Builds a line of the form MAC, policy tags, hostname, IP address, infinite, with the tags and
// hostname left out when there are none. The MAC is recorded in `leased`, so that DHCPLines does
// not write a second line for the same device.
base::Status StaticLeaseLine(const config::StaticLease& lease, const NetworkPolicies* policies,
                             std::set<std::string, std::less<>>& leased, std::string& out) {
  for (auto [field, value] : {std::pair{"MAC address", std::string_view(lease.mac)},
                              std::pair{"hostname", std::string_view(lease.hostname)},
                              std::pair{"IP address", std::string_view(lease.ip)}}) {
    if (auto ok = CheckLineValue(field, value); !ok) return ok;
  }
  std::string line = lease.mac;
  // The line keeps the MAC as configured; the normalised form serves for lookups, because
  // tags_by_mac is keyed by it.
  std::string mac = NormalizedMAC(lease.mac);
  if (policies != nullptr && !mac.empty()) {
    if (auto it = policies->tags_by_mac.find(mac); it != policies->tags_by_mac.end()) {
      for (const std::string& tag : it->second) line += ",set:" + tag;
    }
  }
  if (!lease.hostname.empty()) line += "," + lease.hostname;
  AppendLine(out, {line, ",", lease.ip, ",infinite"});
  // An unparseable MAC is inserted as an empty string, which does no harm: BuildPolicies never
  // stores an empty key, so it matches nothing later.
  leased.insert(std::move(mac));
  return {};
}

// Gives the devices of each policy their own DNS servers. BuildPolicies has already dropped custom
// policies without servers, so the joined list is not empty here.
base::Status PolicyOptionLines(const NetworkPolicies& policies, const Gateway& gateway,
                               std::string& out) {
  for (const config::DNSDevicePolicy* policy : policies.policies) {
    std::vector<std::string> servers;
    if (config::NormalizeDNSNetworkPolicyMode(policy->mode) == "custom") {
      servers = config::TrimmedStrings(policy->servers);
    } else {
      servers = {gateway.address};
    }
    for (const std::string& server : servers) {
      if (auto ok = CheckLineValue("server", server); !ok) {
        return std::unexpected(
            base::Errorf("render DNS device policy %s: %w", policy->id, ok.error()));
      }
    }
    // This tag must be built exactly as in BuildPolicies, from "device_" and the policy ID. If the
    // two differ, the hosts lines set a tag that no option matches.
    AppendLine(out, {"dhcp-option=tag:", DnsmasqTag("device_" + policy->id), ",option:dns-server,",
                     Joined(servers)});
  }
  return {};
}

// Options go to `out`, while the per-device lines go to `dhcp_hosts`, which becomes a text of its
// own. The range line sets the network's tag on clients served from it, and the options that
// follow select on that tag.
base::Status DHCPLines(const config::NetworkConfig& network, const RenderInputs& inputs,
                       const Gateway& gateway, std::string& out, std::string& dhcp_hosts) {
  const config::Config& config = *inputs.config;
  const config::DHCPConfig& dhcp = network.dhcp;
  const std::string tag = DnsmasqTag(network.id);
  for (auto [field, value] : {std::pair{"DHCP range start", std::string_view(dhcp.range_start)},
                              std::pair{"DHCP range end", std::string_view(dhcp.range_end)}}) {
    if (auto ok = CheckLineValue(field, value); !ok)
      return std::unexpected(NetworkError(network, ok.error()));
  }
  AppendLine(out, {base::Sprintf("dhcp-range=set:%s,%s,%s,%s,12h", tag, dhcp.range_start,
                                 dhcp.range_end, gateway.mask)});
  AppendLine(out, {"dhcp-option=tag:", tag, ",option:router,", gateway.address});
  const std::vector<std::string> servers = NetworkDNSServers(network, gateway);
  for (const std::string& server : servers) {
    if (auto ok = CheckLineValue("DNS server", server); !ok) {
      return std::unexpected(NetworkError(network, ok.error()));
    }
  }
  AppendLine(out, {"dhcp-option=tag:", tag, ",option:dns-server,", Joined(servers)});

  const auto found = inputs.policies_by_network.find(network.id);
  // Null means that no device policy applies to this network; the steps below then skip their
  // policy work.
  const NetworkPolicies* policies =
      found == inputs.policies_by_network.end() ? nullptr : &found->second;
  if (policies != nullptr) {
    if (auto ok = PolicyOptionLines(*policies, gateway, out); !ok) return ok;
  }
  if (NTPServesNetwork(config.services.ntp, network)) {
    AppendLine(out, {"dhcp-option=tag:", tag, ",option:ntp-server,", gateway.address});
  }
  // The domain is not checked again, since BuildSharedHead fails on a bad one before any network
  // is rendered.
  if (!config.dns.domain.empty()) {
    AppendLine(out, {"dhcp-option=tag:", tag, ",option:domain-name,", config.dns.domain});
  }
  for (const config::DHCPOption& option : dhcp.options) {
    if (!option.enabled) continue;
    if (auto ok = OptionLine(option, tag, out); !ok) {
      return std::unexpected(base::Errorf("render DHCP option %s on network %s: %w", option.id,
                                          network.id, ok.error()));
    }
  }
  std::set<std::string, std::less<>> leased;
  for (const config::StaticLease& lease : dhcp.static_leases) {
    if (auto ok = StaticLeaseLine(lease, policies, leased, dhcp_hosts); !ok) {
      return std::unexpected(base::Errorf("render static lease %s on network %s: %w", lease.id,
                                          network.id, ok.error()));
    }
  }
  // Devices with a policy but no static lease get a line of MAC and tags alone, so they take an
  // address from the range yet still match their policy's options. This has to run after the
  // static leases, which fill `leased`.
  if (policies != nullptr) {
    for (const auto& [mac, tags] : policies->tags_by_mac) {
      if (leased.contains(mac)) continue;
      std::string line = mac;
      for (const std::string& t : tags) line += ",set:" + t;
      AppendLine(dhcp_hosts, {line});
    }
  }
  return {};
}

base::Status RelayLines(const config::NetworkConfig& network, const RenderInputs& inputs,
                        const Gateway& gateway, std::string& out) {
  const config::DHCPRelay& relay = network.dhcp.relay;
  std::string reply(base::TrimSpace(relay.reply_interface));
  if (!reply.empty()) {
    // The reply interface may be given as a network ID or an interface name; both lead to the
    // interface name. A value that matches no network is kept as written.
    if (auto it = inputs.network_by_key.find(reply); it != inputs.network_by_key.end()) {
      reply = inputs.config->networks[it->second].interface.name;
    }
  }
  // Blank entries are skipped, so the lines written are counted instead of testing the list: a
  // list of blanks alone is an error too.
  size_t written = 0;
  for (const std::string& raw : relay.servers) {
    const std::string_view server = base::TrimSpace(raw);
    if (server.empty()) continue;
    auto addr = netaddr::ParseAddr(server);
    if (!addr || !addr->Is4()) {
      return std::unexpected(base::Errorf("server %q must be an IPv4 literal address", server));
    }
    if (reply.empty()) {
      AppendLine(out, {"dhcp-relay=", gateway.address, ",", server});
    } else {
      if (auto ok = CheckLineValue("reply interface", reply); !ok) return ok;
      AppendLine(out, {"dhcp-relay=", gateway.address, ",", server, ",", reply});
    }
    ++written;
  }
  if (written == 0) return std::unexpected(base::Error("at least one relay server is required"));
  return {};
}

// These conditions mirror RouterAdvertisementsEnabled, which decides on the enable-ra line. Change
// both together, or ranges may be written without it.
base::Status RouterAdvertisementLines(const config::NetworkConfig& network,
                                      const config::Config& config, std::string& out) {
  const config::IPv6Config& ipv6 = config.ipv6;
  if (!ipv6.enabled || ipv6.mode != "dhcpv6-pd") return {};
  // The suffix keeps the IPv6 tag apart from the network's DHCP tag, so that neither family's
  // options apply to the other.
  const std::string tag = DnsmasqTag(network.id + "_v6");
  for (const config::IPv6LANPrefixConfig& prefix : ipv6.lan_prefixes) {
    if (prefix.network_id != network.id || !prefix.enabled || !prefix.router_advertisements) {
      continue;
    }
    // DHCPv6 takes precedence when both switches are on; with neither, clients learn the router
    // but no way to form an address.
    const std::string_view mode = prefix.dhcpv6  ? "ra-stateless"
                                  : prefix.slaac ? "slaac"
                                                 : "ra-only";
    AppendLine(out, {base::Sprintf("dhcp-range=set:%s,::,constructor:%s,%s,64,12h", tag,
                                   network.interface.name, mode)});
    const std::vector<std::string>& dns = ipv6.prefix_delegation.dns_servers;
    if (!dns.empty()) {
      std::string servers;
      for (const std::string& entry : config::TrimmedStrings(dns)) {
        std::string_view server = entry;
        // Brackets are stripped and then put back, so "fd00::1" and "[fd00::1]" both end up as
        // "[fd00::1]", the form dnsmasq expects in option6 values.
        if (server.starts_with('[')) server.remove_prefix(1);
        if (server.ends_with(']')) server.remove_suffix(1);
        if (auto ok = CheckLineValue("DNS server", server); !ok) {
          return std::unexpected(base::Errorf(
              "render IPv6 router advertisements for network %s: %w", network.id, ok.error()));
        }
        if (!servers.empty()) servers.push_back(',');
        servers.push_back('[');
        servers.append(server);
        servers.push_back(']');
      }
      AppendLine(out, {"dhcp-option=tag:", tag, ",option6:dns-server,", servers});
    }
    if (!config.dns.domain.empty()) {
      AppendLine(out, {"dhcp-option=tag:", tag, ",option6:domain-search,", config.dns.domain});
    }
  }
  return {};
}

}  // namespace

// Gives one spelling per address so that MACs can be compared and used as keys. Text that does not
// parse gives an empty string, which callers must test for or tolerate.
std::string NormalizedMAC(std::string_view text) {
  auto bytes = netaddr::ParseMAC(base::TrimSpace(text));
  if (!bytes) return {};
  return netaddr::FormatMAC(*bytes);
}

base::Status NetworkBlock(const config::NetworkConfig& network, const RenderInputs& inputs,
                          NetworkOut out) {
  auto gateway = GatewayAndMask(network);
  if (!gateway) return std::unexpected(gateway.error());
  if (auto ok = CheckLineValue("interface name", network.interface.name); !ok) {
    return std::unexpected(NetworkError(network, ok.error()));
  }
  AppendLine(out.dns, {"interface=", network.interface.name});
  AppendLine(out.dns, {"listen-address=", gateway->address});
  // The caller asks for a single text by passing the same string twice, so comparing addresses
  // tells the two cases apart. Only a separate DHCP text needs its own interface line, and only if
  // this network has DHCP or a relay.
  const bool split = &out.dns != &out.dhcp;
  if (split && (network.dhcp.enabled || network.dhcp.relay.enabled)) {
    AppendLine(out.dhcp, {"interface=", network.interface.name});
  }
  if (network.dhcp.enabled) {
    if (auto ok = DHCPLines(network, inputs, *gateway, out.dhcp, out.dhcp_hosts); !ok) return ok;
  }
  if (network.dhcp.relay.enabled) {
    if (auto ok = RelayLines(network, inputs, *gateway, out.dhcp); !ok) {
      return std::unexpected(
          base::Errorf("render DHCP relay for network %s: %w", network.id, ok.error()));
    }
  }
  // Router advertisements belong to the DNS text even when DHCP is split off, matching the
  // enable-ra line that DNSText writes.
  return RouterAdvertisementLines(network, *inputs.config, out.dns);
}

std::expected<std::string, base::Error> LeaseSubnet(const config::NetworkConfig& network) {
  auto prefix = netaddr::ParsePrefix(network.interface.address);
  if (!prefix) {
    return std::unexpected(
        base::Errorf("parse interface address for network %s: %w", network.id, prefix.error()));
  }
  return prefix->Masked().String();
}

}  // namespace corvane::dnsmasq::detail
