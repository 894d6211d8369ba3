// Mesh site gateway: explicit accepts from mesh sources to LAN resources, then a drop of
// everything else that arrives on the mesh interface.
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "firewall/nft/detail/builder.h"

namespace corvane::nft::detail {
namespace {

// The result serves both as nft keyword and as the family compared by FamiliesAgree.
std::string FamilyWord(const netaddr::Addr& addr) { return addr.Is4() ? "ip" : "ip6"; }

// Keeps the order of first sight. A device may have the same address by a binding and by a lease,
// and would otherwise get its rules twice.
void AppendAddressUnique(std::vector<netaddr::Addr>& out, const netaddr::Addr& addr) {
  for (const auto& have : out) {
    if (have == addr) return;
  }
  out.push_back(addr);
}

}  // namespace

std::optional<netaddr::Addr> MeshGatewayHostAddress(std::string_view host) {
  host = base::TrimSpace(host);
  if (host.empty()) return std::nullopt;
  if (auto addr = netaddr::ParseAddr(host)) return *addr;
  if (auto prefix = netaddr::ParsePrefix(host); prefix && prefix->IsSingleIP()) {
    return prefix->Addr();
  }
  return std::nullopt;
}

// Drops targets outside the resource's network, so an address from another network never gets an
// accept towards this interface. An unreadable prefix leaves no targets at all.
std::vector<netaddr::Addr> MeshGatewayTargetsInNetwork(const std::vector<netaddr::Addr>& addresses,
                                                       std::string_view cidr) {
  auto prefix = netaddr::ParsePrefix(base::TrimSpace(cidr));
  if (!prefix) return {};
  netaddr::Prefix network = prefix->Masked();
  std::vector<netaddr::Addr> out;
  for (const auto& addr : addresses) {
    if (network.Contains(addr)) out.push_back(addr);
  }
  return out;
}

// Blank and unreadable entries are skipped, so a list of nothing else comes back empty, and the
// caller then writes no accept. It does not widen to every source.
std::expected<std::vector<SelectorVariant>, base::Error> MeshGatewaySourceVariants(
    const std::vector<std::string>& cidrs, std::string_view path) {
  std::vector<SelectorVariant> out;
  for (size_t i = 0; i < cidrs.size(); ++i) {
    std::string_view text = base::TrimSpace(cidrs[i]);
    if (text.empty()) continue;
    if (auto addr = netaddr::ParseAddr(text)) {
      auto written = AddressText(text, base::Sprintf("%s[%d]", path, i));
      if (!written) return std::unexpected(written.error());
      out.push_back({FamilyWord(*addr) + " saddr " + *written, FamilyWord(*addr)});
    } else if (auto prefix = netaddr::ParsePrefix(text)) {
      std::string family = FamilyWord(prefix->Addr());
      out.push_back({family + " saddr " + prefix->Masked().String(), family});
    }
  }
  return DedupeSelectorVariants(out);
}

std::expected<std::vector<SelectorVariant>, base::Error> MeshGatewayProtocolVariants(
    const config::MeshGatewayLANResource& resource, std::string_view path) {
  std::vector<SelectorVariant> out;
  for (const auto& pass : ProtocolPasses(resource.protocol)) {
    if (pass == "tcp" || pass == "udp") {
      // No ports means no rule for this protocol, not a rule for all ports.
      if (resource.ports.empty()) continue;
      std::vector<Ident> ports;
      for (size_t i = 0; i < resource.ports.size(); ++i) {
        ports.push_back({resource.ports[i], base::Sprintf("%s.ports[%d]", path, i)});
      }
      auto set = PortSetText(ports);
      if (!set) return std::unexpected(set.error());
      // The empty family marks a match that works for IPv4 and IPv6 alike; the ICMP variants below
      // are tied to one.
      out.push_back({pass + " dport " + *set, ""});
    } else if (pass == "icmp") {
      out.push_back({"ip protocol icmp", "ip"});
    } else if (pass == "icmpv6") {
      out.push_back({"ip6 nexthdr icmpv6", "ip6"});
    }
  }
  return out;
}

// An empty network id searches all networks. The first lease with the id decides: if its address
// cannot be read the search ends without a result, even if a later network has the same id.
std::optional<netaddr::Addr> Builder::MeshGatewayStaticLeaseAddress(
    std::string_view lease_id, std::string_view network_id) const {
  lease_id = base::TrimSpace(lease_id);
  if (lease_id.empty()) return std::nullopt;
  for (const auto& n : cfg->networks) {
    if (!network_id.empty() && n.id != network_id) continue;
    for (const auto& lease : n.dhcp.static_leases) {
      if (lease.id != lease_id) continue;
      auto addr = netaddr::ParseAddr(base::TrimSpace(lease.ip));
      if (!addr) return std::nullopt;
      return *addr;
    }
  }
  return std::nullopt;
}

// A usable host wins and the device is not consulted. Otherwise the first confirmed and eligible
// device with the id supplies its addresses, from trusted bindings only. No match gives an empty
// list, and so no accept.
std::vector<netaddr::Addr> Builder::MeshGatewayResourceTargetAddresses(
    const config::MeshGatewayLANResource& resource) const {
  if (auto host = MeshGatewayHostAddress(resource.host)) return {*host};
  if (resource.device_id.empty()) return {};
  const config::DeviceIdentity* device = nullptr;
  for (const auto& d : cfg->devices) {
    if (d.id == resource.device_id && d.confirmed && d.policy_eligible) {
      device = &d;
      break;
    }
  }
  if (device == nullptr) return {};
  std::vector<netaddr::Addr> out;
  for (const auto& binding : device->bindings) {
    if (binding.trust != "trusted") continue;
    // Networks conflict only when both sides name one; a binding or a resource without a network
    // fits any.
    if (!binding.network_id.empty() && !resource.network_id.empty() &&
        binding.network_id != resource.network_id) {
      continue;
    }
    if (binding.type == "ipv4" || binding.type == "ipv6") {
      if (auto addr = netaddr::ParseAddr(base::TrimSpace(binding.value))) {
        AppendAddressUnique(out, *addr);
      }
    } else if (binding.type == "static_lease") {
      // The lease is looked up in the network of the resource, not in that of the binding.
      if (auto addr = MeshGatewayStaticLeaseAddress(binding.value, resource.network_id)) {
        AppendAddressUnique(out, *addr);
      }
    }
  }
  return out;
}

// Anything that leaves no target, source or protocol ends here without a line, and the resource
// stays covered by the final drop of the caller. Text that fails its check is an error instead.
base::Status Builder::RenderMeshGatewayResourceForwardAllows(
    const config::MeshGatewayLANResource& resource, size_t index, std::string& out) const {
  const auto& gateway = cfg->mesh.site_gateway;
  auto network = networks.find(resource.network_id);
  // A resource on the mesh interface itself is left out, as it would be mesh to mesh and not mesh
  // to LAN.
  if (network == networks.end() || network->second.interface.text.empty() ||
      network->second.interface.text == gateway.mesh_interface) {
    return {};
  }
  auto targets = MeshGatewayTargetsInNetwork(MeshGatewayResourceTargetAddresses(resource),
                                             network->second.cidr);
  if (targets.empty()) return {};
  std::string path = base::Sprintf("mesh.site_gateway.policy.resources[%d]", index);
  auto sources = MeshGatewaySourceVariants(resource.mesh_source_cidrs, path + ".mesh_source_cidrs");
  if (!sources) return std::unexpected(sources.error());
  if (sources->empty()) return {};
  auto protocols = MeshGatewayProtocolVariants(resource, path);
  if (!protocols) return std::unexpected(protocols.error());
  if (protocols->empty()) return {};

  auto mesh = QuotedValue(gateway.mesh_interface, "mesh.site_gateway.mesh_interface");
  if (!mesh) return std::unexpected(mesh.error());
  auto lan = QuotedValue(network->second.interface.text, network->second.interface.path);
  if (!lan) return std::unexpected(lan.error());
  auto comment = Comment("mesh-gateway resource ", resource.id, path + ".id");
  if (!comment) return std::unexpected(comment.error());
  const std::string head = "iifname " + *mesh + " oifname " + *lan;
  for (const auto& target : targets) {
    const std::string family = FamilyWord(target);
    // Targets lie inside a configured prefix, so they carry no zone.
    const std::string daddr = family + " daddr " + target.String();
    // One rule for each combination whose families fit. With an IPv4 target, one source of each
    // family and the protocols tcp and icmpv6, just the IPv4 source with tcp remains: one line out
    // of four.
    for (const auto& source : *sources) {
      if (!FamiliesAgree(source.family, family)) continue;
      for (const auto& protocol : *protocols) {
        if (!FamiliesAgree(protocol.family, family) ||
            !FamiliesAgree(protocol.family, source.family)) {
          continue;
        }
        std::string line = head;
        if (!source.expression.empty()) line += " " + source.expression;
        line += " " + daddr;
        if (!protocol.expression.empty()) line += " " + protocol.expression;
        AppendRule(out, line + " counter accept comment " + *comment);
      }
    }
  }
  return {};
}

base::Status Builder::RenderMeshGatewayForwardPolicy(std::string& out) const {
  const auto& gateway = cfg->mesh.site_gateway;
  // Without an enabled gateway and an interface name nothing is written, the drop included.
  if (!gateway.enabled || gateway.mesh_interface.empty()) return {};
  // The emergency switch takes away the accepts alone. The drop below is still written, so it
  // closes the mesh interface instead of opening it.
  if (!gateway.emergency_disabled) {
    const auto& resources = gateway.policy.resources;
    // The index is the position in the config, disabled resources counted, so error paths point at
    // the right entry.
    for (size_t i = 0; i < resources.size(); ++i) {
      if (!resources[i].enabled) continue;
      if (auto status = RenderMeshGatewayResourceForwardAllows(resources[i], i, out); !status) {
        return status;
      }
    }
  }
  auto mesh = QuotedValue(gateway.mesh_interface, "mesh.site_gateway.mesh_interface");
  if (!mesh) return std::unexpected(mesh.error());
  auto comment = Comment("mesh-gateway fail-closed ", gateway.router_gateway_id,
                         "mesh.site_gateway.router_gateway_id");
  if (!comment) return std::unexpected(comment.error());
  // Has to stay last: placed before the accepts it would end the chain for every mesh packet. It
  // names no destination, so it catches traffic to any interface.
  AppendRule(out, "iifname " + *mesh + " counter drop comment " + *comment);
  return {};
}

}  // namespace corvane::nft::detail
