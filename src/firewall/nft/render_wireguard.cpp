// WireGuard: handshakes arriving on WAN, and each enabled peer's tunnel addresses towards
// the networks listed for it, with the way back from internal networks.
#include <set>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "firewall/nft/detail/builder.h"

namespace corvane::nft::detail {
namespace {

bool MeansEverything(std::string_view entry) {
  return entry.empty() || entry == "any" || entry == "0.0.0.0/0" || entry == "::/0";
}

// The one match of a selector; an empty one when it has none or several.
SelectorVariant SingleVariant(const Builder& b, std::string_view kind, std::string_view selector) {
  auto variants = b.SelectorExpressionVariants(kind, selector);
  return variants.size() == 1 ? variants.front() : SelectorVariant{};
}

}  // namespace

base::Status Builder::RenderWireGuardHandshakeAllows(std::string& out) const {
  std::vector<Ident> wan = InterfacesByRole(*cfg, {"wan"});
  if (wan.empty()) return {};
  std::vector<Ident> ports;
  std::set<int64_t> seen;
  const auto& wgs = cfg->vpn.wireguard.interfaces;
  for (size_t i = 0; i < wgs.size(); ++i) {
    if (!wgs[i].enabled || wgs[i].listen_port <= 0 || !seen.insert(wgs[i].listen_port).second) {
      continue;
    }
    ports.push_back({std::to_string(wgs[i].listen_port),
                     base::Sprintf("vpn.wireguard.interfaces[%d].listen_port", i)});
  }
  if (ports.empty()) return {};
  auto set = QuotedSet(wan);
  if (!set) return std::unexpected(set.error());
  auto port_set = PortSetText(ports);
  if (!port_set) return std::unexpected(port_set.error());
  AppendRule(out, "iifname " + *set + " udp dport " + *port_set +
                      R"( counter accept comment "allow WireGuard handshakes")");
  return {};
}

WireGuardDestination Builder::WireGuardDestinationFor(std::string_view entry) const {
  entry = base::TrimSpace(entry);
  WireGuardDestination d;
  d.destination = entry;
  if (MeansEverything(entry)) {
    d.any = true;
    return d;
  }
  if (auto it = networks.find(entry); it != networks.end()) {
    const NetworkRef& ref = it->second;
    return {.destination = ref.cidr,
            .out_interface = ref.interface.text.empty() ? nullptr : &ref.interface,
            .role = ref.role,
            .any = false};
  }
  return d;
}

base::Status Builder::RenderWireGuardForwardAllows(std::string& out) const {
  const auto& wgs = cfg->vpn.wireguard.interfaces;
  for (size_t i = 0; i < wgs.size(); ++i) {
    const auto& wg = wgs[i];
    if (!wg.enabled || wg.name.empty()) continue;
    std::string path = base::Sprintf("vpn.wireguard.interfaces[%d]", i);
    auto w = QuotedValue(wg.name, path + ".name");
    if (!w) return std::unexpected(w.error());
    for (size_t j = 0; j < wg.peers.size(); ++j) {
      const auto& peer = wg.peers[j];
      if (!peer.enabled || peer.allowed_ips.empty() || peer.allowed_networks.empty()) continue;
      std::string peer_path = base::Sprintf("%s.peers[%d]", path, j);
      // Interface and peer ids together reach past nft's comment limit; Comment cuts them.
      auto interface_id = QuotedValue(wg.id, path + ".id");
      if (!interface_id) return std::unexpected(interface_id.error());
      auto comment = Comment("wireguard peer " + wg.id + "/", peer.id, peer_path + ".id");
      if (!comment) return std::unexpected(comment.error());
      // The destinations are the same for every allowed IP of the peer.
      struct Target {
        std::string destination;  // match of the forward line
        std::string family;       // of that match
        std::string oif;          // quoted out interface, or empty
        std::string back_source;  // match of the return line
        bool returns = false;
        bool usable = true;
      };
      std::vector<Target> targets;
      for (const auto& entry : peer.allowed_networks) {
        WireGuardDestination d = WireGuardDestinationFor(entry);
        SelectorVariant match = SingleVariant(*this, "destination", d.destination);
        Target t;
        t.destination = match.expression;
        t.family = match.family;
        if (!d.any && d.out_interface == nullptr && t.destination.empty()) {
          t.usable = false;
          targets.push_back(std::move(t));
          continue;
        }
        if (d.out_interface != nullptr) {
          auto quoted = QuotedValue(d.out_interface->text, d.out_interface->path);
          if (!quoted) return std::unexpected(quoted.error());
          t.oif = std::move(*quoted);
          t.returns = !d.any && d.role != "wan";
          t.back_source = SelectorExpression("source", d.destination);
        }
        targets.push_back(std::move(t));
      }
      for (const auto& allowed : peer.allowed_ips) {
        std::string_view a = base::TrimSpace(allowed);
        SelectorVariant source_match = SingleVariant(*this, "source", a);
        const std::string& source = source_match.expression;
        // An allowed IP that matches nothing must not widen the line to every source.
        if (source.empty() && !MeansEverything(a)) continue;
        std::string back_destination = SelectorExpression("destination", a);
        for (const Target& t : targets) {
          // nft refuses a line that matches IPv4 and IPv6 addresses at once, and with it
          // the whole table; such a pair could never match a packet anyway.
          if (!t.usable || !FamiliesAgree(source_match.family, t.family)) continue;
          std::string line = "iifname " + *w;
          if (!source.empty()) line += " " + source;
          if (!t.oif.empty()) line += " oifname " + t.oif;
          if (!t.destination.empty()) line += " " + t.destination;
          AppendRule(out, line + " counter accept comment " + *comment);
          if (!t.returns) continue;
          line = "iifname " + t.oif + " oifname " + *w;
          if (!t.back_source.empty()) line += " " + t.back_source;
          if (!back_destination.empty()) line += " " + back_destination;
          AppendRule(out, line + " counter accept comment " + *comment);
        }
      }
    }
  }
  return {};
}

}  // namespace corvane::nft::detail
