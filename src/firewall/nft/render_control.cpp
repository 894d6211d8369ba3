// Control traffic the router needs on its own links (DHCP and DHCPv6 replies, essential
// ICMPv6), the management API, and the counted drops of probes arriving on WAN.
#include <optional>

#include "base/format.h"
#include "base/netaddr/hostport.h"
#include "firewall/nft/detail/builder.h"

namespace corvane::nft::detail {
namespace {

// One line per `format`, each with the set of `names` in place of its "%s".
base::Status AppendForSet(std::string& out, const std::vector<Ident>& names,
                          std::initializer_list<std::string_view> formats) {
  // Without names nothing is written and that is no error, so a router with no WAN simply lacks
  // the WAN lines.
  if (names.empty()) return {};
  auto set = QuotedSet(names);
  if (!set) return std::unexpected(set.error());
  for (std::string_view format : formats) {
    // Each format must contain "%s" once; the +2 skips it.
    size_t at = format.find("%s");
    std::string line(format.substr(0, at));
    line.append(*set).append(format.substr(at + 2));
    AppendRule(out, line);
  }
  return {};
}

}  // namespace

base::Status Builder::RenderWANDHCPClientAllows(std::string& out) const {
  std::vector<Ident> names;
  for (size_t i = 0; i < cfg->networks.size(); ++i) {
    const auto& n = cfg->networks[i];
    // Mode counts here as well as role: with eth0 on DHCP and ppp0 on PPPoE the set is just
    // "eth0".
    if (n.interface.role != "wan" || n.interface.mode != "dhcp" || n.interface.name.empty()) {
      continue;
    }
    // The path keeps the index in the config, not the position in the set, so an error points at
    // the right network.
    names.push_back({n.interface.name, base::Sprintf("networks[%d].interface.name", i)});
  }
  return AppendForSet(
      out, names,
      {R"(iifname %s udp sport 67 udp dport 68 counter accept comment "allow WAN DHCP client replies")"});
}

// Goes by role whatever the IPv4 mode, so a PPPoE link is included. WAN accepts router
// advertisements, which come from upstream.
base::Status Builder::RenderWANIPv6ControlAllows(std::string& out) const {
  if (!cfg->ipv6.enabled) return {};
  return AppendForSet(
      out, InterfacesByRole(*cfg, {"wan"}),
      {R"(iifname %s udp sport 547 udp dport 546 counter accept comment "allow WAN DHCPv6 client replies")",
       "iifname %s icmpv6 type { destination-unreachable, packet-too-big, time-exceeded, "
       "parameter-problem, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } counter "
       R"(accept comment "allow essential WAN ICMPv6 control")"});
}

// The LAN side accepts router solicitations instead, because here the hosts ask and the router
// answers. Neighbour discovery is needed on both sides to resolve link addresses.
base::Status Builder::RenderLANIPv6ControlAllows(std::string& out) const {
  if (!cfg->ipv6.enabled) return {};
  return AppendForSet(
      out, InterfacesByRole(*cfg, {"lan", "opt"}),
      {"iifname %s icmpv6 type { destination-unreachable, packet-too-big, time-exceeded, "
       "parameter-problem, nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } counter "
       R"(accept comment "allow LAN/OPT essential ICMPv6 control")"});
}

base::Status Builder::RenderManagementAPIAllows(std::string& out) const {
  auto split = netaddr::SplitHostPort(cfg->system.management_listen);
  if (!split || split->port.empty()) return {};
  if (IsLoopbackHost(split->host)) return {};
  std::optional<netaddr::Addr> address;
  if (auto parsed = netaddr::ParseAddr(split->host); parsed && !parsed->IsUnspecified()) {
    address = *parsed;
  }
  auto names = ManagementAPIInterfaces(address);
  // Leaving here comes before the port check, so a bad port is reported only when a rule would be
  // written.
  if (names.empty()) return {};
  // nft reads "010" as octal: the port is written as its decimal number, and only a
  // single port opens the API.
  auto port = PortText(split->port, "system.management_listen");
  // The error quotes the port as configured, whether the conversion failed or gave a range such as
  // "8000-8100".
  if (!port || port->find('-') != std::string::npos) {
    return std::unexpected(Unwritable("system.management_listen", split->port));
  }
  auto set = QuotedSet(names);
  if (!set) return std::unexpected(set.error());
  AppendRule(out, "iifname " + *set + " tcp dport " + *port +
                      R"( counter accept comment "allow management API")");
  return {};
}

// The first matching verdict ends the chain, so an accept for one of these ports on WAN, such as
// the management API on 8443, takes effect only if it stands before these lines.
base::Status Builder::RenderWANPrivacyProbeCounters(std::string& out) const {
  return AppendForSet(
      out, InterfacesByRole(*cfg, {"wan"}),
      {R"(iifname %s tcp dport { 22, 23, 80, 443, 8080, 8443, 9443 } counter drop comment "wan-privacy remote-management probe")",
       R"(iifname %s tcp dport { 7547, 4567 } counter drop comment "wan-privacy cwmp probe")",
       R"(iifname %s udp dport { 1900, 5351 } counter drop comment "wan-privacy upnp-natpmp probe")",
       R"(iifname %s udp dport 53 counter drop comment "wan-privacy unsolicited DNS probe")",
       R"(iifname %s tcp dport 53 counter drop comment "wan-privacy unsolicited DNS probe")",
       R"(iifname %s udp dport 123 counter drop comment "wan-privacy unsolicited NTP probe")"});
}

}  // namespace corvane::nft::detail
