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
  if (!domain.empty()) {
    if (auto ok = CheckLineValue("domain", domain); !ok) {
      return std::unexpected(SettingsError(ok.error()));
    }
    AppendLine(out, {"domain=", domain});
    AppendLine(out, {"expand-hosts"});
    AppendLine(out, {"local=/", domain, "/"});
  }
  if (auto ok = ZoneLines(config, out); !ok) return ok;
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

std::expected<Instance, base::Error> RenderInstance(
    const std::vector<const config::NetworkConfig*>& networks, const RenderInputs& inputs,
    Instance instance) {
  std::string blocks;
  std::string dhcp_hosts;
  std::vector<std::string> interfaces;
  interfaces.reserve(networks.size());
  for (const config::NetworkConfig* network : networks) {
    if (auto ok = NetworkBlock(*network, inputs, blocks, dhcp_hosts); !ok) {
      return std::unexpected(ok.error());
    }
    interfaces.push_back(network->interface.name);
  }
  if (!inputs.shared_tail) return std::unexpected(inputs.shared_tail.error());
  if (!inputs.hosts) return std::unexpected(inputs.hosts.error());

  const InstanceFiles files = FilesOf(instance.config_path);
  const std::string& upstream = instance.vrf_name.empty() ? inputs.upstream : inputs.vrf_upstream;
  std::string out;
  out.reserve(kFixedHeadBytes + instance.pid_path.size() + instance.lease_path.size() +
              instance.log_path.size() + files.blocked.size() + files.hosts_dir.size() +
              files.dhcp_hosts_dir.size() + upstream.size() + inputs.shared_head.size() +
              (inputs.filter ? inputs.filter->head.size() : 0) + blocks.size() +
              inputs.shared_tail->size());
  AppendLine(out, {"# Generated by Vantel Router. Do not edit by hand."});
  for (std::string_view fixed : {"domain-needed", "bogus-priv", "no-hosts", "bind-dynamic",
                                 "except-interface=lo", "dhcp-authoritative"}) {
    AppendLine(out, {fixed});
  }
  AppendLine(out, {"pid-file=", instance.pid_path});
  AppendLine(out, {"dhcp-leasefile=", instance.lease_path});
  // Read again while dnsmasq runs: the hosts directory on change, the DHCP hosts directory
  // on an added file and on SIGHUP.
  AppendLine(out, {"hostsdir=", files.hosts_dir});
  AppendLine(out, {"dhcp-hostsdir=", files.dhcp_hosts_dir});
  if (inputs.filtering) {
    AppendLine(out, {"log-queries=extra"});
    AppendLine(out, {"log-async=25"});
    AppendLine(out, {"log-facility=", instance.log_path});
  }
  out += upstream;
  out += inputs.shared_head;
  if (inputs.filter) {
    // The block list, read at start from a file of its own, which a second instance can
    // read as well.
    out += inputs.filter->head;
    if (!inputs.blocked.empty()) AppendLine(out, {"conf-file=", files.blocked});
  }
  if (inputs.enable_ra) AppendLine(out, {"enable-ra"});
  out += blocks;
  out += *inputs.shared_tail;

  std::ranges::sort(interfaces);
  instance.enabled = true;
  instance.config = std::move(out);
  instance.blocked = inputs.blocked;
  instance.hosts = *inputs.hosts;
  instance.dhcp_hosts = std::move(dhcp_hosts);
  instance.interfaces = std::move(interfaces);
  return instance;
}

}  // namespace corvane::dnsmasq::detail
