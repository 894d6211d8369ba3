// One instance's text: the fixed options, the upstream block and the lines every instance
// shares, around the instance's own network blocks.
#include <algorithm>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/dns_rules.h"
#include "config/normalize.h"
#include "dhcpdns/dnsmasq/detail/instance.h"
#include "dhcpdns/dnsmasq/turnover.h"

namespace corvane::dnsmasq::detail {
namespace {

constexpr std::string_view kLocalResolver = "server=127.0.0.1#5335";
constexpr std::string_view kVRFResolverComment =
    "# VRF DNS forwarding requires a VRF egress resolver path; local records remain served.";
// The fixed lines of every instance with room to spare, the paths and blocks aside.
constexpr size_t kFixedHeadBytes = 256;
constexpr std::string_view kSystemResolverComment = "# using system resolver from resolv.conf";

base::Error SettingsError(const base::Error& cause) {
  return base::Errorf("render DNS settings: %w", cause);
}

base::Status BuildUpstream(const config::Config& config, RenderInputs& inputs) {
  if (inputs.local_resolver) {
    AppendLine(inputs.upstream, {"no-resolv"});
    AppendLine(inputs.upstream, {kLocalResolver});
    AppendLine(inputs.vrf_upstream, {"no-resolv"});
    AppendLine(inputs.vrf_upstream, {kVRFResolverComment});
    return {};
  }
  if (config::DNSUsesSystemResolver(config.dns)) {
    inputs.upstream = std::string(kSystemResolverComment) + "\n";
  } else {
    inputs.upstream = "no-resolv\n";
    for (const std::string& server : config::DNSPlainUpstreamServers(config.dns)) {
      if (auto ok = CheckLineValue("upstream server", server); !ok) {
        return std::unexpected(SettingsError(ok.error()));
      }
      AppendLine(inputs.upstream, {"server=", server});
    }
  }
  inputs.vrf_upstream = inputs.upstream;
  return {};
}

void BuildPolicies(const config::Config& config, RenderInputs& inputs) {
  for (const config::DNSDevicePolicy& policy : config.dns.device_policies) {
    if (!policy.enabled || policy.resolved_macs.empty()) continue;
    // A custom policy without a server writes nothing, not even its tag.
    if (config::NormalizeDNSNetworkPolicyMode(policy.mode) == "custom" &&
        config::TrimmedStrings(policy.servers).empty()) {
      continue;
    }
    NetworkPolicies& entry = inputs.policies_by_network[policy.network_id];
    entry.policies.push_back(&policy);
    const std::string tag = DnsmasqTag("device_" + policy.id);
    for (const std::string& mac : policy.resolved_macs) {
      std::string normalized = NormalizedMAC(mac);
      if (normalized.empty()) continue;
      auto& tags = entry.tags_by_mac[normalized];
      if (std::ranges::find(tags, tag) == tags.end()) tags.push_back(tag);
    }
  }
  for (auto& [network, entry] : inputs.policies_by_network) {
    for (auto& [mac, tags] : entry.tags_by_mac) std::ranges::sort(tags);
  }
}

bool RouterAdvertisementsEnabled(const config::IPv6Config& ipv6) {
  return ipv6.enabled && ipv6.mode == "dhcpv6-pd" &&
         std::ranges::any_of(ipv6.lan_prefixes, [](const config::IPv6LANPrefixConfig& p) {
           return p.enabled && p.router_advertisements;
         });
}

base::Status BuildSharedHead(const config::Config& config, const config::DNSConfig& lists,
                             RenderInputs& inputs) {
  const std::string& domain = config.dns.domain;
  std::string& out = inputs.shared_head;
  std::string& split = inputs.split_head;
  if (!domain.empty()) {
    if (auto ok = CheckLineValue("domain", domain); !ok) {
      return std::unexpected(SettingsError(ok.error()));
    }
    for (std::string* head : {&out, &split}) {
      AppendLine(*head, {"domain=", domain});
      AppendLine(*head, {"expand-hosts"});
    }
    AppendLine(out, {"local=/", domain, "/"});
  }
  std::string zones;
  if (auto ok = ZoneLines(config, zones); !ok) return ok;
  out += zones;
  split += zones;
  if (inputs.filtering) {
    auto filter = SecurityLines(config, lists);
    if (!filter) return std::unexpected(filter.error());
    inputs.filter = std::make_shared<const FilterLines>(std::move(*filter));
    if (!inputs.filter->blocked.empty()) {
      inputs.blocked = base::SharedText(std::make_shared<const BlockedText>(inputs.filter));
    }
  }
  inputs.enable_ra = RouterAdvertisementsEnabled(config.ipv6);
  return {};
}

std::expected<std::string, base::Error> BuildSharedTail(const config::Config& config) {
  std::string out;
  if (auto ok = DNSRecordLines(config, out); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<base::SharedText, base::Error> BuildHosts(const config::Config& config) {
  std::string out;
  if (auto ok = HostsLines(config, out); !ok) return std::unexpected(ok.error());
  return base::SharedText(std::move(out));
}

}  // namespace

void AppendLine(std::string& out, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) out.append(piece);
  out.push_back('\n');
}

std::expected<RenderInputs, base::Error> BuildInputs(const config::Config& config,
                                                     const config::DNSConfig& lists) {
  RenderInputs inputs;
  inputs.config = &config;
  inputs.filtering = config.dns.security.enabled || config.dns.shield.enabled;
  inputs.local_resolver =
      config.dns.privacy.transport == "dot" || config::NAT64DNS64Enabled(config.nat.nat64);
  if (auto ok = BuildUpstream(config, inputs); !ok) return std::unexpected(ok.error());
  if (auto ok = BuildSharedHead(config, lists, inputs); !ok) return std::unexpected(ok.error());
  inputs.shared_tail = BuildSharedTail(config);
  inputs.hosts = BuildHosts(config);
  BuildPolicies(config, inputs);
  for (size_t i = 0; i < config.networks.size(); ++i) {
    const config::NetworkConfig& network = config.networks[i];
    if (!network.id.empty()) inputs.network_by_key.try_emplace(network.id, i);
    if (!network.interface.name.empty())
      inputs.network_by_key.try_emplace(network.interface.name, i);
  }
  return inputs;
}

namespace {

// What one text serves: DNS and DHCP both, or one of them beside an instance for the other.
enum class Role { kBoth, kDNS, kDHCP };

// What every text of a group is made from.
struct GroupLines {
  std::string dns;   // per network: interface, listen address, router advertisements
  std::string dhcp;  // its DHCP and relay lines (after the interface line when split)
  std::string dhcp_hosts;
  std::vector<std::string> interfaces;       // of every network
  std::vector<std::string> dhcp_interfaces;  // of the networks with DHCP or a relay
  std::vector<std::string> lease_subnets;    // of the networks with DHCP
};

std::expected<GroupLines, base::Error> GroupOf(
    const std::vector<const config::NetworkConfig*>& networks, const RenderInputs& inputs,
    bool split) {
  GroupLines g;
  g.interfaces.reserve(networks.size());
  for (const config::NetworkConfig* network : networks) {
    if (auto ok = NetworkBlock(*network, inputs, {g.dns, split ? g.dhcp : g.dns, g.dhcp_hosts});
        !ok) {
      return std::unexpected(ok.error());
    }
    g.interfaces.push_back(network->interface.name);
    if (network->dhcp.enabled || network->dhcp.relay.enabled) {
      g.dhcp_interfaces.push_back(network->interface.name);
    }
    if (split && network->dhcp.enabled) {
      auto subnet = LeaseSubnet(*network);
      if (!subnet) return std::unexpected(subnet.error());
      g.lease_subnets.push_back(std::move(*subnet));
    }
  }
  std::ranges::sort(g.interfaces);
  std::ranges::sort(g.dhcp_interfaces);
  return g;
}

// The fixed lines and the instance's own files.
void HeadLines(Role role, const Instance& instance, const InstanceFiles& files, bool ra,
               std::string& out) {
  AppendLine(out, {"# Generated by Vantel Router. Do not edit by hand."});
  // Plain names of the DNS instance go to the DHCP one, which knows its leases' names.
  if (role != Role::kDNS) AppendLine(out, {"domain-needed"});
  for (std::string_view fixed : {"bogus-priv", "no-hosts", "bind-dynamic"}) {
    AppendLine(out, {fixed});
  }
  if (role == Role::kDHCP) {
    AppendLine(out, {"dhcp-authoritative"});
    // Its DNS is for the DNS instance on this host alone, and never forwards.
    AppendLine(out, {"port=", std::to_string(kDHCPNamesPort)});
    AppendLine(out, {"listen-address=127.0.0.1"});
    AppendLine(out, {"no-resolv"});
  } else {
    AppendLine(out, {"except-interface=lo"});
    if (role == Role::kBoth) AppendLine(out, {"dhcp-authoritative"});
  }
  AppendLine(out, {"pid-file=", instance.pid_path});
  if (role != Role::kDNS) {
    AppendLine(out, {"dhcp-leasefile=", instance.lease_path});
  } else if (ra) {
    AppendLine(out, {"leasefile-ro"});  // router advertisements alone lease nothing
  }
  // Read again while dnsmasq runs: the hosts directory on change, the DHCP hosts directory
  // on an added file and on SIGHUP.
  AppendLine(out, {"hostsdir=", files.hosts_dir});
  if (role != Role::kDNS) AppendLine(out, {"dhcp-hostsdir=", files.dhcp_hosts_dir});
}

// Where the DNS instance asks for its DHCP instance's names: plain names, the DNS domain's
// and the reverse names of the leased subnets.
void NamesLines(const config::Config& config, const GroupLines& g, std::string& out) {
  const std::string names = "127.0.0.1#" + std::to_string(kDHCPNamesPort);
  AppendLine(out, {"server=//", names});
  if (!config.dns.domain.empty()) AppendLine(out, {"server=/", config.dns.domain, "/", names});
  for (const std::string& subnet : g.lease_subnets) {
    AppendLine(out, {"rev-server=", subnet, ",", names});
  }
}

std::string DNSText(Role role, const Instance& instance, const RenderInputs& inputs,
                    const GroupLines& g) {
  const InstanceFiles files = FilesOf(instance.config_path);
  const std::string& upstream = instance.vrf_name.empty() ? inputs.upstream : inputs.vrf_upstream;
  const std::string& head = role == Role::kDNS ? inputs.split_head : inputs.shared_head;
  std::string out;
  out.reserve(kFixedHeadBytes + instance.pid_path.size() + instance.lease_path.size() +
              instance.log_path.size() + files.blocked.size() + files.hosts_dir.size() +
              files.dhcp_hosts_dir.size() + upstream.size() + head.size() +
              (inputs.filter ? inputs.filter->head.size() : 0) + g.dns.size() +
              (role == Role::kBoth ? g.dhcp.size() : 0) + inputs.shared_tail->size());
  HeadLines(role, instance, files, inputs.enable_ra, out);
  if (inputs.filtering) {
    AppendLine(out, {"log-queries=extra"});
    AppendLine(out, {"log-async=25"});
    AppendLine(out, {"log-facility=", instance.log_path});
  }
  out += upstream;
  out += head;
  if (role == Role::kDNS) NamesLines(*inputs.config, g, out);
  if (inputs.filter) {
    // The block list, read at start from a file of its own, which a second instance can
    // read as well.
    out += inputs.filter->head;
    if (role == Role::kDNS) {
      // Its DHCP instance's answers hold the LAN's own addresses.
      if (!inputs.config->dns.domain.empty()) {
        AppendLine(out, {"rebind-domain-ok=/", inputs.config->dns.domain, "/"});
      }
      AppendLine(out, {"rebind-domain-ok=//"});
    }
    if (!inputs.blocked.empty()) AppendLine(out, {"conf-file=", files.blocked});
  }
  if (inputs.enable_ra) AppendLine(out, {"enable-ra"});
  out += g.dns;
  out += *inputs.shared_tail;
  return out;
}

std::string DHCPText(const Instance& instance, const RenderInputs& inputs, const GroupLines& g) {
  const InstanceFiles files = FilesOf(instance.config_path);
  std::string out;
  HeadLines(Role::kDHCP, instance, files, false, out);
  const std::string& domain = inputs.config->dns.domain;
  if (!domain.empty()) {
    AppendLine(out, {"domain=", domain});
    AppendLine(out, {"expand-hosts"});
    AppendLine(out, {"local=/", domain, "/"});
  }
  out += g.dhcp;
  return out;
}

Instance Rendered(Instance instance, std::string text, const RenderInputs& inputs,
                  std::vector<std::string> interfaces) {
  instance.enabled = true;
  instance.config = std::move(text);
  instance.hosts = *inputs.hosts;
  instance.interfaces = std::move(interfaces);
  return instance;
}

}  // namespace

Instance DHCPInstanceOf(const Instance& dns) {
  std::string stem = dns.config_path.substr(0, dns.config_path.size() - 5);  // ".conf"
  Instance dhcp;
  dhcp.id = std::string(kDHCPInstanceID);
  dhcp.config_path = stem + "-" + dhcp.id + ".conf";
  dhcp.pid_path = stem + "-" + dhcp.id + ".pid";
  dhcp.lease_path = dns.lease_path;  // the leases stay where a single instance kept them
  return dhcp;
}

std::expected<std::vector<Instance>, base::Error> RenderGroup(
    const std::vector<const config::NetworkConfig*>& networks, const RenderInputs& inputs,
    Instance instance) {
  const bool split =
      instance.id == kDefaultInstanceID &&
      std::ranges::any_of(networks, [](const config::NetworkConfig* n) {
        return n->dhcp.enabled || n->dhcp.relay.enabled;
      });
  auto g = GroupOf(networks, inputs, split);
  if (!g) return std::unexpected(g.error());
  if (!inputs.shared_tail) return std::unexpected(inputs.shared_tail.error());
  if (!inputs.hosts) return std::unexpected(inputs.hosts.error());
  std::vector<Instance> out;
  if (!split) {
    std::string text = DNSText(Role::kBoth, instance, inputs, *g);
    Instance both = Rendered(std::move(instance), std::move(text), inputs, g->interfaces);
    both.blocked = inputs.blocked;
    both.dhcp_hosts = std::move(g->dhcp_hosts);
    out.push_back(std::move(both));
    return out;
  }
  Instance dhcp = DHCPInstanceOf(instance);
  std::string dhcp_text = DHCPText(dhcp, inputs, *g);
  std::string dns_text = DNSText(Role::kDNS, instance, inputs, *g);
  Instance dns = Rendered(std::move(instance), std::move(dns_text), inputs, g->interfaces);
  dns.blocked = inputs.blocked;
  out.push_back(std::move(dns));
  dhcp = Rendered(std::move(dhcp), std::move(dhcp_text), inputs, g->dhcp_interfaces);
  dhcp.dhcp_hosts = std::move(g->dhcp_hosts);
  out.push_back(std::move(dhcp));
  return out;
}

}  // namespace corvane::dnsmasq::detail
