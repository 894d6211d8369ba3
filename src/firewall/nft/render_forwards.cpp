// Port forwards: destination NAT of a WAN port to an internal host, its forward accept, and
// reflection for clients behind the router that use the external address.
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "firewall/nft/detail/builder.h"

namespace corvane::nft::detail {
namespace {

// The guarded texts of one forward, ready to be written. `wan` is empty when the WAN
// network is unknown (then only the reflection masquerade lines are written).
struct Forward {
  std::string wan;
  // Either "ip" or "ip6". It serves as the match keyword, as the family of the dnat statement and
  // as the check on both addresses.
  std::string family;
  std::string external;     // canonical external address, or empty
  std::string target;       // the internal address
  std::string dnat_target;  // address and port, in brackets for IPv6
  std::string external_port;
  std::string internal_port;
  // Set only together with `external`: the reflection rules put that address after "daddr" without
  // testing it again.
  std::string reflection;  // quoted interface set, or empty
  std::vector<std::string> passes;
  // Place in the config, such as "nat.forwards[2]", from which the paths for errors are built.
  std::string path;
};

// What forward `index` writes; nothing when it writes no line at all.
std::expected<std::optional<Forward>, base::Error> ForwardLines(const Builder& b,
                                                                const config::PortForwardRule& rule,
                                                                size_t index) {
  // The early returns come before any text is checked, so a forward that would write nothing
  // cannot fail the whole render with a bad port or address.
  if (!rule.enabled) return std::nullopt;
  Forward f;
  for (auto& pass : ProtocolPasses(rule.protocol)) {
    // Other protocols are left out because the rules match on "dport", which only makes sense here
    // for tcp and udp.
    if (pass == "tcp" || pass == "udp") f.passes.push_back(std::move(pass));
  }
  const std::string external = b.PortForwardExternalAddress(rule);
  f.family = PortForwardFamily(external, rule);
  // An empty family means that none is known or that rule, target and external address do not fit
  // together.
  if (f.passes.empty() || f.family.empty()) return std::nullopt;
  const NetworkRef* wan = b.NetworkForSelector(rule.wan_interface);
  std::vector<Ident> reflection;
  // Without an external address a reflection rule would have nothing to tell its traffic apart
  // from other connections to the same port, so none is collected.
  if (rule.reflection && !external.empty()) {
    reflection = b.ReflectionSourceInterfaces(rule.internal_target);
  }
  // An unknown WAN alone is no reason to stop: the masquerade lines for reflection need only the
  // internal side.
  if (wan == nullptr && reflection.empty()) return std::nullopt;

  f.path = base::Sprintf("nat.forwards[%d]", index);
  if (wan != nullptr) {
    auto quoted = QuotedValue(wan->interface.text, wan->interface.path);
    if (!quoted) return std::unexpected(quoted.error());
    f.wan = std::move(*quoted);
  }
  if (!external.empty()) {
    auto text = FamilyAddressText(external, f.family, f.path + ".external_address");
    if (!text) return std::unexpected(text.error());
    f.external = std::move(*text);
  }
  auto target = FamilyAddressText(rule.internal_target, f.family, f.path + ".internal_target");
  if (!target) return std::unexpected(target.error());
  f.target = std::move(*target);
  auto external_port = PortText(rule.external_port, f.path + ".external_port");
  if (!external_port) return std::unexpected(external_port.error());
  f.external_port = std::move(*external_port);
  auto internal_port = PortText(rule.internal_port, f.path + ".internal_port");
  if (!internal_port) return std::unexpected(internal_port.error());
  f.internal_port = std::move(*internal_port);
  f.dnat_target = f.family == "ip6" ? "[" + f.target + "]:" + f.internal_port
                                    : f.target + ":" + f.internal_port;
  if (!reflection.empty()) {
    auto set = QuotedSet(reflection);
    if (!set) return std::unexpected(set.error());
    f.reflection = std::move(*set);
  }
  return f;
}

// Calls `write` with each forward that writes lines and the comment function of its id.
template <typename Write>
base::Status EachForward(const Builder& b, Write write) {
  const auto& forwards = b.cfg->nat.forwards;
  // The index counts skipped forwards too, so a path in an error names the position in the config.
  for (size_t i = 0; i < forwards.size(); ++i) {
    auto f = ForwardLines(b, forwards[i], i);
    if (!f) return std::unexpected(f.error());
    // Two levels: an error ends the loop, while an empty optional is a forward without lines and
    // only moves on to the next.
    if (!*f) continue;
    const std::string id_path = (*f)->path + ".id";
    // Captures by reference, so the function is valid only during the `write` call and must not be
    // stored by it.
    auto comment = [&](std::string_view word) { return Comment(word, forwards[i].id, id_path); };
    // The first failure ends the loop. Lines of earlier forwards are already in the caller's text
    // by then, so that text is incomplete when an error comes back.
    if (auto status = write(**f, comment); !status) return status;
  }
  return {};
}

}  // namespace

// Entries may be single addresses or prefixes; blank and unreadable ones count as no match instead
// of failing.
bool SelectorsContainAddress(const std::vector<std::string>& entries,
                             const netaddr::Addr& address) {
  for (const auto& raw : entries) {
    std::string_view entry = base::TrimSpace(raw);
    if (entry.empty()) continue;
    if (auto addr = netaddr::ParseAddr(entry)) {
      if (*addr == address) return true;
      continue;
    }
    auto prefix = netaddr::ParsePrefix(entry);
    if (prefix && prefix->Addr().Is4() == address.Is4() && prefix->Masked().Contains(address)) {
      return true;
    }
  }
  return false;
}

// The rule's own family comes first, then that of the target, then that of the external address.
// Where FamiliesAgree refuses a pair the result is empty, and ForwardLines then writes nothing.
std::string PortForwardFamily(std::string_view external_address,
                              const config::PortForwardRule& rule) {
  const std::string r = NatFamily(rule.family);
  const std::string t = FamilyForAddress(rule.internal_target);
  const std::string e = FamilyForAddress(external_address);
  if (!r.empty()) return FamiliesAgree(r, t) && FamiliesAgree(r, e) ? r : "";
  if (t.empty()) return e;
  return FamiliesAgree(t, e) ? t : "";
}

// An address given in the rule is returned as written. Otherwise the first static network with the
// rule's WAN id and a fitting family supplies it. Any other mode yields an empty string, so the
// forward matches every destination on the WAN interface and gets no reflection.
std::string Builder::PortForwardExternalAddress(const config::PortForwardRule& rule) const {
  if (!rule.external_address.empty()) return rule.external_address;
  const std::string r = NatFamily(rule.family);
  const std::string t = FamilyForAddress(rule.internal_target);
  for (const auto& n : cfg->networks) {
    if (n.id != rule.wan_interface || n.interface.mode != "static") continue;
    auto prefix = netaddr::ParsePrefix(n.interface.address);
    if (!prefix) continue;
    const std::string family = prefix->Addr().Is4() ? "ip" : "ip6";
    // Keeps an IPv6 WAN address from being chosen for an IPv4 target, which would leave the
    // forward without a common family.
    if ((!r.empty() && family != r) || (!t.empty() && family != t)) continue;
    return prefix->Addr().String();
  }
  return "";
}

// Lists what lies behind each internal interface: the prefix of LAN and opt networks, and the
// allowed addresses of enabled WireGuard peers. Networks come before tunnels, each in config
// order, which fixes the order in the rendered sets.
std::vector<ReflectionSource> BuildReflectionSources(const config::Config& cfg) {
  std::vector<ReflectionSource> out;
  for (size_t i = 0; i < cfg.networks.size(); ++i) {
    const auto& n = cfg.networks[i];
    if (n.interface.name.empty() || (n.interface.role != "lan" && n.interface.role != "opt")) {
      continue;
    }
    auto prefix = netaddr::ParsePrefix(n.cidr);
    if (!prefix) continue;
    out.push_back({.interface = {n.interface.name, base::Sprintf("networks[%d].interface.name", i)},
                   .addresses = {},
                   .prefixes = {prefix->Masked()}});
  }
  const auto& wgs = cfg.vpn.wireguard.interfaces;
  for (size_t i = 0; i < wgs.size(); ++i) {
    if (!wgs[i].enabled || wgs[i].name.empty()) continue;
    ReflectionSource source{
        .interface = {wgs[i].name, base::Sprintf("vpn.wireguard.interfaces[%d].name", i)},
        .addresses = {},
        .prefixes = {}};
    for (const auto& peer : wgs[i].peers) {
      if (!peer.enabled) continue;
      for (const auto& raw : peer.allowed_ips) {
        std::string_view entry = base::TrimSpace(raw);
        // A bare address is kept apart from the prefixes and later compared for equality. An entry
        // that is neither is passed over.
        if (auto addr = netaddr::ParseAddr(entry)) {
          source.addresses.push_back(*addr);
        } else if (auto prefix = netaddr::ParsePrefix(entry)) {
          source.prefixes.push_back(prefix->Masked());
        }
      }
    }
    out.push_back(std::move(source));
  }
  return out;
}

std::vector<Ident> Builder::ReflectionSourceInterfaces(std::string_view target) const {
  auto addr = netaddr::ParseAddr(base::TrimSpace(target));
  if (!addr) return {};
  std::vector<Ident> out;
  for (const auto& source : reflection_sources) {
    bool holds = false;
    for (const auto& a : source.addresses) holds = holds || a == *addr;
    // Contains is true only within the address's family.
    for (const auto& p : source.prefixes) holds = holds || p.Contains(*addr);
    // Added once per source, however many of its addresses and prefixes match.
    if (holds) out.push_back(source.interface);
  }
  return out;
}

base::Status Builder::RenderPortForwards(std::string& out) const {
  return EachForward(*this, [&](const Forward& f, auto comment) -> base::Status {
    if (f.wan.empty()) return {};
    // Both comments are made before the first rule is appended, so a bad id leaves no half-written
    // forward behind.
    auto plain = comment("port-forward ");
    if (!plain) return std::unexpected(plain.error());
    std::string match = "iifname " + f.wan;
    if (!f.external.empty()) match += " " + f.family + " daddr " + f.external;
    // Starts out as an empty string, not as an error, and is read only when there is a reflection
    // set.
    std::expected<std::string, base::Error> reflected;
    if (!f.reflection.empty()) {
      reflected = comment("port-forward-reflection ");
      if (!reflected) return std::unexpected(reflected.error());
    }
    for (const auto& pass : f.passes) {
      const std::string tail = " " + pass + " dport " + f.external_port + " counter dnat " +
                               f.family + " to " + f.dnat_target + " comment ";
      AppendRule(out, match + tail + *plain);
      if (f.reflection.empty()) continue;
      AppendRule(out, "iifname " + f.reflection + " " + f.family + " daddr " + f.external + tail +
                          *reflected);
    }
    return {};
  });
}

base::Status Builder::RenderPortForwardAllows(std::string& out) const {
  return EachForward(*this, [&](const Forward& f, auto comment) -> base::Status {
    if (f.wan.empty()) return {};
    auto plain = comment("allow port-forward ");
    if (!plain) return std::unexpected(plain.error());
    std::expected<std::string, base::Error> reflected;
    if (!f.reflection.empty()) {
      reflected = comment("allow port-forward-reflection ");
      if (!reflected) return std::unexpected(reflected.error());
    }
    for (const auto& pass : f.passes) {
      // By the time a packet reaches forward its destination is already rewritten, so the match
      // uses the internal address and port. "ct status dnat" limits the accept to translated
      // connections; a packet sent straight to the target does not match.
      const std::string tail = " ct status dnat " + f.family + " daddr " + f.target + " " + pass +
                               " dport " + f.internal_port + " counter accept comment ";
      AppendRule(out, "iifname " + f.wan + tail + *plain);
      if (!f.reflection.empty()) AppendRule(out, "iifname " + f.reflection + tail + *reflected);
    }
    return {};
  });
}

// Client and target share an internal side here, so without masquerade the target would answer the
// client directly, from an address the client never contacted. With the router as source, replies
// come back through it and are translated. An empty `wan` does not matter here.
base::Status Builder::RenderPortForwardReflectionSNAT(std::string& out) const {
  return EachForward(*this, [&](const Forward& f, auto comment) -> base::Status {
    if (f.reflection.empty()) return {};
    auto quoted = comment("port-forward-reflection-snat ");
    if (!quoted) return std::unexpected(quoted.error());
    for (const auto& pass : f.passes) {
      AppendRule(out, "iifname " + f.reflection + " oifname " + f.reflection + " ct status dnat " +
                          f.family + " daddr " + f.target + " " + pass + " dport " +
                          f.internal_port + " counter masquerade comment " + *quoted);
    }
    return {};
  });
}

}  // namespace corvane::nft::detail
