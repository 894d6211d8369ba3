// QoS classification: packets entering the router are marked with their class's DSCP value
// in the chain qos_classify, one line per match alternative and family.
#include <utility>

#include "base/format.h"
#include "base/netaddr/mac.h"
#include "base/text.h"
#include "firewall/nft/detail/builder.h"

namespace corvane::nft::detail {
namespace {

// "ether saddr" and the MAC in lower-case colon form; nothing for a value nft cannot match
// as an Ethernet source (not a MAC, or one of 8 or 20 octets).
std::vector<SelectorVariant> MACVariants(std::string_view text) {
  // An empty list means no alternative at all, while the empty family in the result means that the
  // match holds for both families.
  auto bytes = netaddr::ParseMAC(text);
  if (!bytes || bytes->size() != 6) return {};
  return {{"ether saddr " + netaddr::FormatMAC(*bytes), ""}};
}

void Append(std::vector<SelectorVariant>& out, std::vector<SelectorVariant> more) {
  for (auto& v : more) out.push_back(std::move(v));
}

// The view points into the configuration, which must outlive it. The index is kept only for the
// path of an error message.
struct QoSClassRef {
  std::string_view dscp;
  size_t index = 0;
};

}  // namespace

// Accepts ef, cs0 to cs7, and af followed by 1 to 4 and 1 to 3: "af43" passes, "af44" and "EF"
// fail. The length is tested before the characters, so dscp[2] and dscp[3] are not read past the
// end.
std::expected<std::string, base::Error> DSCPText(std::string_view dscp, std::string_view path) {
  auto in = [](char c, char low, char high) { return c >= low && c <= high; };
  bool known = dscp == "ef" ||
               (dscp.size() == 3 && dscp.starts_with("cs") && in(dscp[2], '0', '7')) ||
               (dscp.size() == 4 && dscp.starts_with("af") && in(dscp[2], '1', '4') &&
                in(dscp[3], '1', '3'));
  if (dscp == "le") return "1";  // RFC 8622
  if (!known) return std::unexpected(Unwritable(path, dscp));
  return std::string(dscp);
}

// Has three outcomes: a match for an address or prefix, an error for an address that AddressText
// refuses, and an empty list for text that is neither. The empty list does not fail the render;
// the binding or lease just adds no match.
std::expected<std::vector<SelectorVariant>, base::Error> QoSAddressVariants(std::string_view text,
                                                                            std::string_view path) {
  if (auto addr = netaddr::ParseAddr(text)) {
    std::string family = addr->Is4() ? "ip" : "ip6";
    auto written = AddressText(text, path);
    if (!written) return std::unexpected(written.error());
    return std::vector<SelectorVariant>{{family + " saddr " + *written, family}};
  }
  if (auto prefix = netaddr::ParsePrefix(text)) {
    std::string family = prefix->Addr().Is4() ? "ip" : "ip6";
    return std::vector<SelectorVariant>{{family + " saddr " + prefix->String(), family}};
  }
  return std::vector<SelectorVariant>{};
}

std::expected<SelectorVariant, base::Error> QoSProtocolExpressionVariant(
    std::string_view protocol, const config::QoSRule& rule, std::string_view path) {
  if (protocol == "tcp" || protocol == "udp") {
    if (rule.ports.empty()) return SelectorVariant{"meta l4proto " + std::string(protocol), ""};
    std::vector<Ident> ports;
    for (size_t i = 0; i < rule.ports.size(); ++i) {
      // The path travels with each port, so a bad second port of rule 0 is reported as
      // qos.rules[0].ports[1].
      ports.push_back({rule.ports[i], base::Sprintf("%s.ports[%d]", path, i)});
    }
    auto set = PortSetText(ports);
    if (!set) return std::unexpected(set.error());
    return SelectorVariant{std::string(protocol) + " dport " + *set, ""};
  }
  // This match reads the IPv4 header, so the family is fixed to ip and a combination with an ip6
  // address is dropped later.
  if (protocol == "icmp") return SelectorVariant{"ip protocol icmp", "ip"};
  if (protocol == "icmpv6") return SelectorVariant{"ip6 nexthdr icmpv6", "ip6"};
  // An empty variant adds no expression but still counts as one choice, so the rule is not limited
  // by protocol and its ports are ignored.
  return SelectorVariant{};
}

std::expected<std::vector<SelectorVariant>, base::Error> Builder::QoSStaticLeaseVariants(
    std::string_view lease_id, std::string_view network_id) const {
  std::vector<SelectorVariant> out;
  for (size_t n = 0; n < cfg->networks.size(); ++n) {
    const auto& network = cfg->networks[n];
    // An empty network_id searches all networks. The loops do not stop at the first hit, so a
    // lease id used in two networks yields matches for both, in network order and with the address
    // before the MAC.
    if (!network_id.empty() && network.id != network_id) continue;
    const auto& leases = network.dhcp.static_leases;
    for (size_t l = 0; l < leases.size(); ++l) {
      if (leases[l].id != lease_id) continue;
      auto address = QoSAddressVariants(
          leases[l].ip, base::Sprintf("networks[%d].dhcp.static_leases[%d].ip", n, l));
      if (!address) return std::unexpected(address.error());
      Append(out, std::move(*address));
      Append(out, MACVariants(leases[l].mac));
    }
  }
  return out;
}

std::expected<std::vector<SelectorVariant>, base::Error> Builder::QoSDeviceBindingVariants(
    const config::DeviceIdentityBinding& binding, std::string_view network_id,
    std::string_view path) const {
  std::string_view value = base::TrimSpace(binding.value);
  if (value.empty()) return std::vector<SelectorVariant>{};
  // The family comes from the parsed address, not from the type word: "ipv4" with the value
  // 2001:db8::20 gives an ip6 match.
  if (binding.type == "ipv4" || binding.type == "ipv6") return QoSAddressVariants(value, path);
  if (binding.type == "static_lease") return QoSStaticLeaseVariants(value, network_id);
  if (binding.type == "mac") return MACVariants(value);
  return std::vector<SelectorVariant>{};
}

std::expected<std::vector<SelectorVariant>, base::Error> Builder::QoSDeviceExpressionVariants(
    const config::QoSRule& rule) const {
  std::string_view device_id = base::TrimSpace(rule.device_id);
  // With no device asked for, one empty variant leaves the combinations as they are. An id that is
  // not found returns an empty list at the end instead, which leaves no combination, so the rule
  // is not widened to all devices.
  if (device_id.empty()) return std::vector<SelectorVariant>{{}};
  for (size_t d = 0; d < cfg->devices.size(); ++d) {
    const auto& device = cfg->devices[d];
    if (device.id != device_id) continue;
    std::vector<SelectorVariant> all;
    for (size_t i = 0; i < device.bindings.size(); ++i) {
      const auto& binding = device.bindings[i];
      // A binding is skipped only when both sides name a network and the names differ; if either
      // is empty, it is used.
      if (!binding.network_id.empty() && !rule.network_id.empty() &&
          binding.network_id != rule.network_id) {
        continue;
      }
      auto more = QoSDeviceBindingVariants(binding, rule.network_id,
                                           base::Sprintf("devices[%d].bindings[%d].value", d, i));
      if (!more) return std::unexpected(more.error());
      Append(all, std::move(*more));
    }
    // A MAC can come from a lease and from a binding of its own; without this step its lines would
    // be written twice. Returning here also means that the first device with the id is the one
    // used.
    return DedupeSelectorVariants(all);
  }
  return std::vector<SelectorVariant>{};
}

// Combines each source, device match and destination for one protocol pass. Two sources, three
// device matches and one destination give up to 6 results, in the order of the loops; an empty
// list among them gives none.
std::expected<std::vector<QoSClassifierVariant>, base::Error>
Builder::QoSClassifierExpressionVariants(std::string_view protocol, const config::QoSRule& rule,
                                         size_t index) const {
  const std::string path = base::Sprintf("qos.rules[%d]", index);
  std::string network_match;
  if (const NetworkRef* network = NetworkForSelector(rule.network_id)) {
    auto quoted = QuotedValue(network->interface.text, network->interface.path);
    if (!quoted) return std::unexpected(quoted.error());
    network_match = "iifname " + *quoted;
  }
  auto sources = SelectorExpressionVariants("source", rule.source);
  auto devices = QoSDeviceExpressionVariants(rule);
  if (!devices) return std::unexpected(devices.error());
  auto destinations = SelectorExpressionVariants("destination", rule.destination);
  auto protocol_variant = QoSProtocolExpressionVariant(protocol, rule, path);
  if (!protocol_variant) return std::unexpected(protocol_variant.error());

  std::vector<QoSClassifierVariant> out;
  for (const auto& s : sources) {
    for (const auto& d : *devices) {
      for (const auto& t : destinations) {
        const SelectorVariant* parts[] = {&s, &d, &t, &*protocol_variant};
        QoSClassifierVariant v;
        bool agree = true;
        for (const auto* part : parts) {
          if (!FamiliesAgree(v.family, part->family)) agree = false;
          if (v.family.empty()) v.family = part->family;
        }
        if (!agree) continue;
        if (!network_match.empty()) v.expressions.push_back(network_match);
        for (const auto* part : parts) {
          if (!part->expression.empty()) v.expressions.push_back(part->expression);
        }
        out.push_back(std::move(v));
      }
    }
  }
  return out;
}

base::Status Builder::RenderQoSClassifiers(std::string& out) const {
  Map<QoSClassRef> classes;
  for (size_t i = 0; i < cfg->qos.classes.size(); ++i) {
    const auto& c = cfg->qos.classes[i];
    // A later class with the same id replaces the earlier one, index included. A class without id
    // or DSCP is left out of the lookup.
    if (!c.id.empty() && !c.dscp.empty()) classes.insert_or_assign(c.id, QoSClassRef{c.dscp, i});
  }
  // Collected apart from out, which is touched only after the last rule: an error leaves out
  // unchanged, and with no lines the whole chain is omitted.
  std::string lines;
  const auto& rules = cfg->qos.rules;
  for (size_t i = 0; i < rules.size(); ++i) {
    const auto& rule = rules[i];
    if (!rule.enabled) continue;
    auto class_ref = classes.find(rule.class_id);
    if (class_ref == classes.end()) continue;
    std::string dscp;
    std::string comment;
    for (const auto& pass : ProtocolPasses(rule.protocol)) {
      auto variants = QoSClassifierExpressionVariants(pass, rule, i);
      if (!variants) return std::unexpected(variants.error());
      if (variants->empty()) continue;
      // Runs at most once per rule, on the first pass that has variants. A rule that writes no
      // line therefore cannot fail the render through its ids or its class's DSCP value.
      if (comment.empty()) {
        auto written = DSCPText(class_ref->second.dscp,
                                base::Sprintf("qos.classes[%d].dscp", class_ref->second.index));
        if (!written) return std::unexpected(written.error());
        dscp = std::move(*written);
        const std::string path = base::Sprintf("qos.rules[%d]", i);
        // The quoted result is not used; the call is made for its error, which names class_id.
        // Comment below is given only the path of the rule id.
        auto class_id = QuotedValue(rule.class_id, path + ".class_id");
        if (!class_id) return std::unexpected(class_id.error());
        // Rule and class ids together reach past nft's comment limit; Comment cuts them.
        auto quoted = Comment("qos ", rule.id, path + ".id", " class " + rule.class_id);
        if (!quoted) return std::unexpected(quoted.error());
        comment = std::move(*quoted);
      }
      for (const auto& v : *variants) {
        std::string match;
        for (const auto& e : v.expressions) match.append(e).push_back(' ');
        // The DSCP field is set through either ip or ip6, so a match open to both families needs
        // two lines.
        for (std::string_view family : v.family.empty() ? std::vector<std::string_view>{"ip", "ip6"}
                                                        : std::vector<std::string_view>{v.family}) {
          AppendRule(lines, match + "counter " + std::string(family) + " dscp set " + dscp +
                                " comment " + comment);
        }
      }
    }
  }
  if (lines.empty()) return {};
  out.append("  chain qos_classify {\n");
  // Setting DSCP does not end the evaluation: a packet goes on to the next line, so where several
  // rules match, the last one decides the value. The policy lets packets without a match pass
  // unchanged.
  AppendRule(out, "type filter hook prerouting priority -150; policy accept;");
  out.append(lines).append("  }\n\n");
  return {};
}

}  // namespace corvane::nft::detail
