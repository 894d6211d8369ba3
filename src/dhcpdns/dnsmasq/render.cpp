/*
 * Turns a router configuration into the Artifact that describes its dnsmasq processes. Control
 * runs through RenderFrom: it picks the networks to serve, groups them by VRF, has
 * detail::RenderGroup turn each group into one or more instances, and repeats one primary
 * instance's fields at the top level. The public entry points differ only in where the normalised
 * configuration and the domain lists come from. An error at any step drops the whole result. File
 * paths and ids derive from a stem or from DnsmasqTag, so equal input gives equal names.
 */
#include "dhcpdns/dnsmasq/render.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "config/config.h"
#include "config/normalize.h"
#include "dhcpdns/dnsmasq/detail/instance.h"

namespace corvane::dnsmasq {
namespace {

// Also returned when router advertisements alone are wanted but no network can be served.
constexpr std::string_view kNoNetworkError =
    "DNS service records or security filtering require at least one bindable LAN/OPT network";

// The pointers refer into the configuration's own networks vector, so a group must not outlive
// that configuration or see the vector change.
struct InstanceGroup {
  Instance instance;
  std::vector<const config::NetworkConfig*> networks;
};

// The id and the stem are separate because the default id "default" never appears in a file name:
// its stem "vantel-dnsmasq" gives "/run/vantel-router/dnsmasq/vantel-dnsmasq.conf". The log goes
// under kLogDir instead, and the instance stays disabled with no text.
Instance InstanceWithStem(std::string id, std::string_view stem) {
  Instance instance;
  instance.id = std::move(id);
  std::string run = std::string(kRunDir) + "/" + std::string(stem);
  instance.config_path = run + ".conf";
  instance.pid_path = run + ".pid";
  instance.lease_path = run + ".leases";
  instance.log_path = std::string(kLogDir) + "/" + std::string(stem) + ".log";
  return instance;
}

// A null network_id asks whether advertisements are wanted on any network, even one that is not
// configured; otherwise only prefixes naming that id count.
bool RouterAdvertisementsWanted(const config::IPv6Config& ipv6, const std::string* network_id) {
  if (!ipv6.enabled || ipv6.mode != "dhcpv6-pd") return false;
  return std::ranges::any_of(ipv6.lan_prefixes, [&](const config::IPv6LANPrefixConfig& p) {
    return p.enabled && p.router_advertisements &&
           (network_id == nullptr || p.network_id == *network_id);
  });
}

// Records and zones count only while enabled, whereas one host entry, upstream server or a domain
// is enough by itself.
bool DNSServiceConfigured(const config::Config& config) {
  const config::DNSConfig& dns = config.dns;
  auto enabled = [](const auto& item) { return item.enabled; };
  return !dns.domain.empty() || !dns.upstream_servers.empty() || !dns.hosts.empty() ||
         std::ranges::any_of(dns.records, enabled) || std::ranges::any_of(dns.zones, enabled) ||
         dns.security.enabled || dns.shield.enabled || config::NAT64DNS64Enabled(config.nat.nat64);
}

std::vector<const config::NetworkConfig*> ServingNetworks(const config::Config& config) {
  // DNS is wanted for the whole configuration, not per network: once it is, each LAN/OPT network
  // with a name and an address is served, even with DHCP off.
  const bool dns_wanted = DNSServiceConfigured(config);
  std::vector<const config::NetworkConfig*> served;
  for (const config::NetworkConfig& network : config.networks) {
    const config::InterfaceConfig& iface = network.interface;
    if (iface.role != "lan" && iface.role != "opt") continue;
    if (iface.name.empty() || iface.address.empty()) continue;
    if (network.dhcp.enabled || network.dhcp.relay.enabled || dns_wanted ||
        RouterAdvertisementsWanted(config.ipv6, &network.id)) {
      // Keeps the address of the configuration's element, so the loop variable has to stay a
      // reference.
      served.push_back(&network);
    }
  }
  return served;
}

// Groups in byte order of their keys: the default group ("0|default") first, then the
// VRF groups by instance id; each keeps its networks in configuration order.
std::vector<InstanceGroup> InstanceGroups(const std::vector<const config::NetworkConfig*>& served) {
  std::map<std::string, InstanceGroup> groups;
  for (const config::NetworkConfig* network : served) {
    const auto& vrf = network->interface.vrf;
    // A VRF name of blanks alone counts as no VRF, and its network joins the default group.
    Instance instance = vrf && !base::TrimSpace(vrf->name).empty()
                            ? VRFInstance(vrf->name, vrf->table)
                            : DefaultInstance();
    // The table is part of the id, so blue/100 and blue/200 are separate groups. Order is by
    // bytes, not by number: "1|vrf-blue-1000" comes before "1|vrf-blue-200".
    std::string key = (instance.vrf_name.empty() ? "0|" : "1|") + instance.id;
    auto [it, created] = groups.try_emplace(std::move(key));
    // Only the first network of a key supplies the instance; later ones just join its list.
    if (created) it->second.instance = std::move(instance);
    it->second.networks.push_back(network);
  }
  std::vector<InstanceGroup> ordered;
  ordered.reserve(groups.size());
  for (auto& [key, group] : groups) ordered.push_back(std::move(group));
  return ordered;
}

// enabled stays false, but the default paths are filled in, so the result still names the default
// instance's files.
Artifact DisabledArtifact() {
  Instance def = DefaultInstance();
  Artifact artifact;
  artifact.config_path = def.config_path;
  artifact.pid_path = def.pid_path;
  artifact.lease_path = def.lease_path;
  return artifact;
}

}  // namespace

// For "/run/vantel-router/dnsmasq/vantel-dnsmasq.conf" the block list is
// "/run/vantel-router/dnsmasq/vantel-dnsmasq.blocked" and the hosts directory
// "/run/vantel-router-dnsmasq/vantel-dnsmasq.hosts.d". A path without ".conf" is used whole, and
// one without a slash is its own name.
InstanceFiles FilesOf(std::string_view config_path, std::string_view share_dir) {
  std::string_view stem = config_path;
  if (stem.ends_with(".conf")) stem.remove_suffix(5);
  const size_t slash = stem.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? stem : stem.substr(slash + 1);
  std::string shared = std::string(share_dir) + "/" + std::string(name);
  return InstanceFiles{.blocked = std::string(stem) + ".blocked",
                       .hosts_dir = shared + ".hosts.d",
                       .dhcp_hosts_dir = shared + ".dhcp-hosts.d"};
}

Instance DefaultInstance() {
  return InstanceWithStem(std::string(kDefaultInstanceID), "vantel-dnsmasq");
}

Instance VRFInstance(std::string_view vrf_name, int64_t table) {
  std::string id = "vrf-";
  // The tag goes into file names too, so a '/' in the VRF name has to be encoded; the unencoded
  // name is kept in vrf_name.
  id += DnsmasqTag(vrf_name);
  id += "-";
  id += std::to_string(table);
  Instance instance = InstanceWithStem(id, "vantel-dnsmasq-" + id);
  instance.vrf_name = std::string(vrf_name);
  instance.vrf_table = table;
  return instance;
}

// '_' is escaped because it introduces the escapes: "a.b" gives "a_x2eb", while a literal "a_x2eb"
// gives "a_x5fx2eb".
std::string DnsmasqTag(std::string_view text) {
  if (text.empty()) return "network";
  std::string tag;
  tag.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (base::IsAsciiAlnum(c) || c == '-') {
      tag.push_back(c);
      ++i;
      continue;
    }
    char32_t cp = static_cast<unsigned char>(c);
    size_t size = 1;
    if (cp >= 0x80) {
      utf8proc_int32_t decoded = 0;
      utf8proc_ssize_t n =
          utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                           static_cast<utf8proc_ssize_t>(text.size() - i), &decoded);
      if (n > 0 && decoded >= 0) {
        cp = static_cast<char32_t>(decoded);
        size = static_cast<size_t>(n);
      } else {
        // size is still 1, so only this byte is skipped and decoding resumes at the next one; a
        // cut sequence of two bytes gives two "_ufffd".
        cp = 0xFFFD;
      }
    }
    if (cp == '.') {
      tag += "_x2e";
    } else if (cp == '_') {
      tag += "_x5f";
    } else {
      // The longest escape, "_u10ffff", takes 8 characters and a terminator, well within the
      // buffer.
      char buf[16];
      std::snprintf(buf, sizeof buf, "_u%04x", static_cast<unsigned>(cp));
      tag += buf;
    }
    i += size;
  }
  return tag;
}

namespace {

// `config` is normalised; the domain lists are read from `lists`, normalised entry by entry.
std::expected<Artifact, base::Error> RenderFrom(const config::Config& config,
                                                const config::DNSConfig& lists) {
  const std::vector<const config::NetworkConfig*> served = ServingNetworks(config);
  if (served.empty()) {
    // Serving nothing is an error only if something was asked for. This is settled before
    // BuildInputs, so a configuration that wants nothing cannot fail there.
    if (DNSServiceConfigured(config) || RouterAdvertisementsWanted(config.ipv6, nullptr)) {
      return std::unexpected(base::Error(std::string(kNoNetworkError)));
    }
    return DisabledArtifact();
  }

  // Built once and shared by all groups.
  auto inputs = detail::BuildInputs(config, lists);
  if (!inputs) return std::unexpected(inputs.error());

  std::vector<InstanceGroup> groups = InstanceGroups(served);
  Artifact artifact;
  artifact.instances.reserve(groups.size());
  for (InstanceGroup& group : groups) {
    // The default group can come back as two instances, "default" and "dhcp", hence the inner
    // loop.
    auto rendered = detail::RenderGroup(group.networks, *inputs, std::move(group.instance));
    if (!rendered) return std::unexpected(rendered.error());
    for (Instance& instance : *rendered) artifact.instances.push_back(std::move(instance));
  }

  auto primary = std::ranges::find(artifact.instances, kDefaultInstanceID, &Instance::id);
  // With VRF groups alone, the first instance in id order stands in.
  if (primary == artifact.instances.end()) primary = artifact.instances.begin();
  artifact.enabled = true;
  artifact.config = primary->config;
  artifact.config_path = primary->config_path;
  artifact.pid_path = primary->pid_path;
  artifact.lease_path = primary->lease_path;
  artifact.interfaces = primary->interfaces;
  return artifact;
}

}  // namespace

std::expected<Artifact, base::Error> Render(const config::Config& input) {
  // The domain lists are read from `input`: copying them would cost more than the render.
  return RenderFrom(config::NormalizeWithoutDomainLists(input), input.dns);
}

std::expected<Artifact, base::Error> RenderNormalized(const config::Config& normalized) {
  return RenderFrom(normalized, normalized.dns);
}

std::expected<Artifact, base::Error> RenderNormalized(const config::Config& normalized,
                                                      const config::DNSConfig& lists) {
  return RenderFrom(normalized, lists);
}

}  // namespace corvane::dnsmasq
