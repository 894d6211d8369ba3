// DNS policies of networks and devices (which resolvers their clients may use) and the TCP
// MSS clamp on WAN interfaces.
#include <set>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "config/normalize.h"
#include "firewall/nft/detail/builder.h"

namespace corvane::nft::detail {
namespace {

// The configured text is normalised before the comparison, so the renderers below agree on which
// policies count as custom.
bool Custom(std::string_view mode) { return config::NormalizeDNSNetworkPolicyMode(mode) == "custom"; }

// The servers that are plain addresses, as "ip daddr 192.0.2.53" with their family.
std::expected<std::vector<SelectorVariant>, base::Error> ServerMatches(
    const std::vector<std::string>& servers, std::string_view path) {
  std::vector<SelectorVariant> out;
  for (size_t i = 0; i < servers.size(); ++i) {
    std::string family = FamilyForAddress(servers[i]);
    // An entry with no address family is passed over without an error, so the result can be empty.
    // The path keeps the entry's own index, which stays right after a skip.
    if (family.empty()) continue;
    auto address = AddressText(servers[i], base::Sprintf("%s[%d]", path, i));
    if (!address) return std::unexpected(address.error());
    out.push_back({family + " daddr " + *address, family});
  }
  return out;
}

// A device policy's network interface, when the policy takes part.
const Ident* DevicePolicyInterface(const Builder& b, const config::DNSDevicePolicy& policy) {
  // Null means that the policy writes nothing: it is disabled, has no resolved addresses, or
  // points to a network that is unknown or has no interface name. The pointer refers into the
  // builder's own map and must not outlive it.
  if (!policy.enabled || policy.resolved_ips.empty()) return nullptr;
  auto it = b.networks.find(policy.network_id);
  if (it == b.networks.end() || it->second.interface.text.empty()) return nullptr;
  return &it->second.interface;
}

// Appends the UDP line and then the TCP line of `format`, whose "%s" is the protocol.
void AppendUDPThenTCP(std::string& out, std::string_view format) {
  // Only the first "%s" is replaced. The callers place it before the comment, so the same
  // characters inside a policy id stay as they are.
  size_t at = format.find("%s");
  for (std::string_view protocol : {"udp", "tcp"}) {
    std::string line(format.substr(0, at));
    line.append(protocol).append(format.substr(at + 2));
    AppendRule(out, line);
  }
}

}  // namespace

std::expected<std::vector<SelectorVariant>, base::Error> DNSDevicePolicySourceVariants(
    const std::vector<std::string>& addresses, std::string_view path) {
  std::vector<SelectorVariant> out;
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < addresses.size(); ++i) {
    std::string_view entry = base::TrimSpace(addresses[i]);
    if (entry.empty()) continue;
    SelectorVariant v;
    if (auto addr = netaddr::ParseAddr(entry)) {
      auto text = AddressText(entry, base::Sprintf("%s[%d]", path, i));
      if (!text) return std::unexpected(text.error());
      v.family = addr->Is4() ? "ip" : "ip6";
      v.expression = v.family + " saddr " + *text;
    } else if (auto prefix = netaddr::ParsePrefix(entry)) {
      v.family = prefix->Addr().Is4() ? "ip" : "ip6";
      // Masking clears the host bits, so a prefix written with a host address selects its whole
      // network.
      v.expression = v.family + " saddr " + prefix->Masked().String();
    } else {
      // Text that is neither an address nor a prefix is skipped without an error. Callers must be
      // ready for an empty result and must not turn it into a rule without a source match, which
      // would cover the whole interface.
      continue;
    }
    if (seen.insert(v.expression).second) out.push_back(std::move(v));
  }
  return out;
}

base::Status Builder::RenderMSSClamp(std::string& out) const {
  for (size_t i = 0; i < cfg->networks.size(); ++i) {
    const auto& n = cfg->networks[i];
    // Zero or a negative value means that no clamp is wanted, which is different from a value too
    // large to write.
    if (n.interface.role != "wan" || n.interface.name.empty() || n.interface.mss_clamp <= 0) {
      continue;
    }
    // The MSS option is a 16-bit field. A value such as 65536 fails the render instead of leaving
    // the link without its clamp.
    if (n.interface.mss_clamp > 65535) {
      return std::unexpected(Unwritable(base::Sprintf("networks[%d].interface.mss_clamp", i),
                                        std::to_string(n.interface.mss_clamp)));
    }
    auto name = QuotedValue(n.interface.name, base::Sprintf("networks[%d].interface.name", i));
    if (!name) return std::unexpected(name.error());
    auto comment = Comment("mss-clamp ", n.id, base::Sprintf("networks[%d].id", i));
    if (!comment) return std::unexpected(comment.error());
    // TCP announces its MSS in SYN segments, so later packets need no match. The rule has no
    // verdict, and the packet goes on to the following rules. The number is written as configured
    // and not derived from the MTU: a 1492-byte PPPoE link needs 1492 - 40 = 1452 for IPv4.
    AppendRule(out, base::Sprintf("oifname %s tcp flags syn tcp option maxseg size set %d counter comment %s",
                                  *name, n.interface.mss_clamp, *comment));
  }
  return {};
}

// Lets the clients of a custom network reach their own resolvers through the router. Each server
// gets a UDP and a TCP line, so two servers give four lines, all with the network's one comment.
base::Status Builder::RenderDNSPolicyForwardAllows(std::string& out) const {
  for (size_t i = 0; i < cfg->networks.size(); ++i) {
    const auto& n = cfg->networks[i];
    if ((n.interface.role != "lan" && n.interface.role != "opt") || n.interface.name.empty() ||
        !Custom(n.dns_policy.mode)) {
      continue;
    }
    auto servers = ServerMatches(n.dns_policy.servers,
                                 base::Sprintf("networks[%d].dns_policy.servers", i));
    if (!servers) return std::unexpected(servers.error());
    // Leaving before the name and id are quoted means that a network with no usable server cannot
    // fail the render over them here.
    if (servers->empty()) continue;
    auto name = QuotedValue(n.interface.name, base::Sprintf("networks[%d].interface.name", i));
    if (!name) return std::unexpected(name.error());
    auto comment = Comment("dns-policy ", n.id, base::Sprintf("networks[%d].id", i), " custom resolver");
    if (!comment) return std::unexpected(comment.error());
    for (const auto& server : *servers) {
      AppendUDPThenTCP(out, "iifname " + *name + " " + server.expression +
                                " %s dport { 53, 853 } counter accept comment " + *comment);
    }
  }
  return {};
}

// The counterpart of the forward accepts: clients of custom networks may not use the router's
// resolver. All such networks share one UDP and one TCP line, and a network may add several
// interfaces. The server lists are not consulted here.
base::Status Builder::RenderDNSPolicyRouterBlocks(std::string& out) const {
  std::vector<Ident> names;
  for (size_t i = 0; i < cfg->networks.size(); ++i) {
    const auto& n = cfg->networks[i];
    if ((n.interface.role != "lan" && n.interface.role != "opt") || n.interface.name.empty() ||
        !Custom(n.dns_policy.mode)) {
      continue;
    }
    auto more = RouterAccessInterfacesForNetwork(n, i);
    names.insert(names.end(), more.begin(), more.end());
  }
  // A set needs at least one element, so with no custom network the pair is left out.
  if (names.empty()) return {};
  auto set = QuotedSet(names);
  if (!set) return std::unexpected(set.error());
  AppendUDPThenTCP(out, "iifname " + *set +
                            R"( %s dport 53 counter drop comment "dns-policy custom resolver blocks router DNS")");
  return {};
}

namespace {

// Calls `row` for each device policy with an interface and source addresses, with its
// quoted interface name, path and source variants: the router-access and forward-drop
// rows differ only in what they write.
template <typename Row>
base::Status ForEachDevicePolicyWithSources(const Builder& b, Row&& row) {
  const auto& policies = b.cfg->dns.device_policies;
  for (size_t i = 0; i < policies.size(); ++i) {
    const auto& p = policies[i];
    const Ident* interface = DevicePolicyInterface(b, p);
    if (interface == nullptr) continue;
    std::string path = base::Sprintf("dns.device_policies[%d]", i);
    auto sources = DNSDevicePolicySourceVariants(p.resolved_ips, path + ".resolved_ips");
    if (!sources) return std::unexpected(sources.error());
    // Without sources there is no row to write, so the interface name is not quoted and cannot
    // cause an error.
    if (sources->empty()) continue;
    auto name = QuotedValue(interface->text, interface->path);
    if (!name) return std::unexpected(name.error());
    // The first error ends the walk. Rows of earlier policies may already be in the caller's
    // output, which is then incomplete.
    if (auto done = row(p, *name, path, *sources); !done) return done;
  }
  return {};
}

}  // namespace

// A custom policy drops the device's queries to the router; any other mode accepts them. The
// accept can exempt a device from its network's router block only if it stands before that block
// in the chain.
base::Status Builder::RenderDNSDevicePolicyRouterAccess(std::string& out) const {
  return ForEachDevicePolicyWithSources(
      *this, [&](const config::DNSDevicePolicy& p, const std::string& name, const std::string& path,
                 const std::vector<SelectorVariant>& sources) -> base::Status {
        const bool custom = Custom(p.mode);
        auto comment = Comment("dns-device-policy ", p.id, path + ".id",
                               custom ? " blocks router DNS" : " router resolver");
        if (!comment) return std::unexpected(comment.error());
        for (const auto& source : sources) {
          AppendUDPThenTCP(out, "iifname " + name + " " + source.expression +
                                    " %s dport 53 counter " + (custom ? "drop" : "accept") +
                                    " comment " + *comment);
        }
        return {};
      });
}

// Writes one UDP and TCP pair for each source and server of the same family. One IPv4 and one IPv6
// source with two IPv4 servers give two pairs, so four lines.
base::Status Builder::RenderDNSDevicePolicyForwardAllows(std::string& out) const {
  const auto& policies = cfg->dns.device_policies;
  for (size_t i = 0; i < policies.size(); ++i) {
    const auto& p = policies[i];
    const Ident* interface = DevicePolicyInterface(*this, p);
    if (interface == nullptr || !Custom(p.mode)) continue;
    std::string path = base::Sprintf("dns.device_policies[%d]", i);
    auto sources = DNSDevicePolicySourceVariants(p.resolved_ips, path + ".resolved_ips");
    if (!sources) return std::unexpected(sources.error());
    auto servers = ServerMatches(p.servers, path + ".servers");
    if (!servers) return std::unexpected(servers.error());
    std::string name;
    std::string comment;
    for (const auto& source : *sources) {
      for (const auto& server : *servers) {
        // A packet has one IP version, so a rule with an IPv4 source and an IPv6 destination could
        // never match.
        if (server.family != source.family) continue;
        // An empty comment marks that no pair has been found yet. Name and comment are made at the
        // first pair and reused, so a policy without a pair is not checked for them.
        if (comment.empty()) {
          auto quoted = QuotedValue(interface->text, interface->path);
          if (!quoted) return std::unexpected(quoted.error());
          name = std::move(*quoted);
          auto c = Comment("dns-device-policy ", p.id, path + ".id", " custom resolver");
          if (!c) return std::unexpected(c.error());
          comment = std::move(*c);
        }
        AppendUDPThenTCP(out, "iifname " + name + " " + source.expression + " " +
                                  server.expression + " %s dport { 53, 853 } counter accept comment " +
                                  comment);
      }
    }
  }
  return {};
}

// Applies to custom and other modes alike and names no destination. The accepts for a device's
// custom resolvers must therefore stand before these drops, or they would never be reached.
base::Status Builder::RenderDNSDevicePolicyForwardDrops(std::string& out) const {
  return ForEachDevicePolicyWithSources(
      *this, [&](const config::DNSDevicePolicy& p, const std::string& name, const std::string& path,
                 const std::vector<SelectorVariant>& sources) -> base::Status {
        auto comment = Comment("dns-device-policy ", p.id, path + ".id", " blocks other DNS");
        if (!comment) return std::unexpected(comment.error());
        for (const auto& source : sources) {
          AppendUDPThenTCP(out, "iifname " + name + " " + source.expression +
                                    " %s dport { 53, 853 } counter drop comment " + *comment);
        }
        return {};
      });
}

// WireGuard interfaces are kept apart from the networks and are not found by role, so they are
// added here; otherwise tunnel clients would escape the DNS custody rules. Disabled or unnamed
// ones are left out.
std::vector<Ident> Builder::DNSLeakSourceInterfaces() const {
  std::vector<Ident> out = InterfacesByRole(*cfg, {"lan", "opt"});
  const auto& wgs = cfg->vpn.wireguard.interfaces;
  for (size_t i = 0; i < wgs.size(); ++i) {
    if (wgs[i].enabled && !wgs[i].name.empty()) out.push_back(WireGuardRefFor(wgs[i], i).interface);
  }
  return out;
}

}  // namespace corvane::nft::detail
