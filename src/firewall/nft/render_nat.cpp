// Outbound NAT: masquerade, source NAT to a fixed address, or a bypass, per entry and
// family-consistent combination of its matches.
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "firewall/nft/detail/builder.h"
#include "firewall/nft/detail/text.h"

namespace corvane::nft::detail {

// Chooses the NAT statement, the family it is bound to and the word that starts the rule's
// comment. An snat address without a recognisable family gives an empty statement, which the
// caller takes as "skip this entry"; an address that has a family but cannot be written is an
// error. A mode other than snat and bypass, the empty one included, means masquerade.
std::expected<OutboundNATAction, base::Error> OutboundNATActionFor(
    const config::OutboundNATRule& rule, std::string_view path) {
  if (rule.mode == "snat") {
    std::string family = FamilyForAddress(rule.to_address);
    if (family.empty()) return OutboundNATAction{};
    auto address = AddressText(rule.to_address, base::Sprintf("%s.to_address", path));
    if (!address) return std::unexpected(address.error());
    return OutboundNATAction{"snat " + family + " to " + *address, family, "nat"};
  }
  // Accept ends the chain for the packet, so a bypass shields its traffic from the NAT lines after
  // it. The order of the entries therefore matters.
  if (rule.mode == "bypass") return OutboundNATAction{"accept", "", "nat-bypass"};
  return OutboundNATAction{"masquerade", "", "nat"};
}

// Returns one token list per line to write: each family-consistent combination of source, identity
// and destination, times each schedule alternative. Two sources with one identity, one destination
// and two schedule alternatives give four lines. An empty result is no error and means that
// nothing can match.
std::expected<std::vector<std::vector<std::string>>, base::Error>
Builder::OutboundNATExpressionVariants(const config::OutboundNATRule& rule, size_t index,
                                       std::string_view protocol,
                                       const NetworkRef& out_interface,
                                       std::string_view statement_family) const {
  auto sources = SelectorExpressionVariants("source", rule.source);
  // Identities are rendered as source matches too, so a line can carry two source expressions, and
  // a packet must meet both.
  auto identities = SelectorExpressionVariants("source", rule.identity);
  auto destinations = SelectorExpressionVariants("destination", rule.destination);
  ScheduleAlternatives schedule = ScheduleVariants(rule.schedule);
  std::string rule_family = NatFamily(rule.family);
  std::string_view protocol_family = ProtocolFamily(protocol);

  struct Combination {
    // Points into the three variant vectors above, which must stay unchanged until the last loop
    // has read them.
    const SelectorVariant* parts[3];
  };
  std::vector<Combination> combinations;
  for (const auto& s : sources) {
    for (const auto& id : identities) {
      for (const auto& d : destinations) {
        // Besides the rule and the statement, the families are compared with each other: an IPv4
        // source and an IPv6 destination can never meet in one packet, even if the rule names no
        // family.
        std::string_view families[] = {s.family, id.family, d.family, protocol_family};
        bool agree = true;
        for (size_t a = 0; a < 4 && agree; ++a) {
          agree = FamiliesAgree(families[a], rule_family) &&
                  FamiliesAgree(families[a], statement_family);
          for (size_t b = a + 1; b < 4 && agree; ++b) {
            agree = FamiliesAgree(families[a], families[b]);
          }
        }
        if (agree) combinations.push_back({{&s, &id, &d}});
      }
    }
  }
  if (combinations.empty() || schedule.empty()) return {};

  // Only now, with a line to write, are the written values checked.
  std::string protocol_match;
  if (protocol == "tcp" || protocol == "udp") {
    std::vector<std::string> parts;
    if (!rule.source_ports.empty()) {
      auto ports = RulePortSet(rule.source_ports, base::Sprintf("nat.outbound[%d].source_ports", index));
      if (!ports) return std::unexpected(ports.error());
      parts.push_back(std::string(protocol) + " sport " + *ports);
    }
    if (!rule.ports.empty()) {
      auto ports = RulePortSet(rule.ports, base::Sprintf("nat.outbound[%d].ports", index));
      if (!ports) return std::unexpected(ports.error());
      parts.push_back(std::string(protocol) + " dport " + *ports);
    }
    // Without ports nothing else would name the protocol, and the line would match other protocols
    // as well.
    if (parts.empty()) parts.push_back("meta l4proto " + std::string(protocol));
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) protocol_match.push_back(' ');
      protocol_match.append(parts[i]);
    }
  } else if (!protocol_family.empty()) {
    protocol_match = protocol == "icmp" ? "ip protocol icmp" : "ip6 nexthdr icmpv6";
  }
  auto oifname = QuotedValue(out_interface.interface.text, out_interface.interface.path);
  if (!oifname) return std::unexpected(oifname.error());
  // The rule's own family comes first. If it has none, an snat to an IPv4 address still limits the
  // line to IPv4.
  std::string_view effective = rule_family.empty() ? statement_family : rule_family;

  std::vector<std::vector<std::string>> out;
  for (const auto& c : combinations) {
    // An nfproto match is added only where no selector and no protocol already fixes the family. A
    // plain tcp rule with snat to an IPv4 address and family-free selectors gets "meta nfproto
    // ipv4".
    bool any_family = !protocol_family.empty();
    for (const auto* part : c.parts) any_family = any_family || !part->family.empty();
    for (const auto& alternative : schedule) {
      std::vector<std::string> tokens = alternative;
      if (!any_family && effective == "ip") tokens.emplace_back("meta nfproto ipv4");
      if (!any_family && effective == "ip6") tokens.emplace_back("meta nfproto ipv6");
      for (const auto* part : c.parts) {
        if (!part->expression.empty()) tokens.push_back(part->expression);
      }
      if (!protocol_match.empty()) tokens.push_back(protocol_match);
      tokens.push_back("oifname " + *oifname);
      out.push_back(std::move(tokens));
    }
  }
  return out;
}

// Appends the lines in the order of the entries. On an error, lines of earlier entries are already
// in out, so the caller must not use the text then.
base::Status Builder::RenderOutboundNAT(std::string& out) const {
  const auto& entries = cfg->nat.outbound;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& rule = entries[i];
    // An entry without a source is skipped instead of being written as a line that matches any
    // source.
    if (rule.interface.empty() || rule.source.empty()) continue;
    auto network = networks.find(rule.interface);
    if (network == networks.end() || network->second.interface.text.empty()) continue;
    std::string path = base::Sprintf("nat.outbound[%d]", i);
    auto action = OutboundNATActionFor(rule, path);
    if (!action) return std::unexpected(action.error());
    if (action->statement.empty()) continue;
    std::string comment;
    for (const auto& pass : ProtocolPasses(rule.protocol)) {
      auto variants =
          OutboundNATExpressionVariants(rule, i, pass, network->second, action->family);
      if (!variants) return std::unexpected(variants.error());
      if (variants->empty()) continue;
      // Quoted once, at the first pass that has lines, and reused by later passes. An id that
      // cannot be written thus fails only an entry that would write something.
      if (comment.empty()) {
        auto quoted = Comment(action->word + " ", rule.id, path + ".id");
        if (!quoted) return std::unexpected(quoted.error());
        comment = std::move(*quoted);
      }
      for (const auto& tokens : *variants) {
        out.append("    ");
        // Each token brings its own trailing blank, so "counter" can follow directly.
        for (const auto& token : tokens) out.append(token).push_back(' ');
        out.append("counter ").append(action->statement).append(" comment ").append(comment);
        out.push_back('\n');
      }
    }
  }
  return {};
}

}  // namespace corvane::nft::detail
