// Match expressions of user rules: interface, address, schedule and protocol matches and
// their family-consistent combinations.
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "firewall/nft/detail/builder.h"
#include "firewall/nft/detail/text.h"

namespace corvane::nft::detail {

// Names are compared by text alone. The first one stays with its path, so a later error about that
// name points to where it was first listed.
void AppendUnique(std::vector<Ident>& out, const std::vector<Ident>& more) {
  for (const auto& name : more) {
    bool listed = false;
    for (const auto& have : out) listed = listed || have.text == name.text;
    if (!listed) out.push_back(name);
  }
}

// A group with members wins over a network of the same name; an empty group falls through to the
// network. An unknown selector gives no names.
std::vector<Ident> Builder::InterfaceNamesForSelector(std::string_view selector) const {
  selector = base::TrimSpace(selector);
  if (selector.empty()) return {};
  if (auto group = interface_groups.find(selector);
      group != interface_groups.end() && !group->second.empty()) {
    return group->second;
  }
  if (const NetworkRef* network = NetworkForSelector(selector)) return {network->interface};
  return {};
}

// The single `interface` counts only while the `interfaces` list is empty. Selectors that overlap,
// such as a group and one of its networks, add a shared name once.
std::vector<Ident> Builder::RuleInterfaceNames(const config::FirewallRule& rule) const {
  std::vector<Ident> names;
  if (!rule.interfaces.empty()) {
    for (const auto& selector : rule.interfaces) {
      AppendUnique(names, InterfaceNamesForSelector(selector));
    }
  } else if (!rule.interface.empty()) {
    AppendUnique(names, InterfaceNamesForSelector(rule.interface));
  }
  return names;
}

// The pointer leads into `networks`, so it must not outlive that entry. A network without an
// interface name counts as not found.
const NetworkRef* Builder::NetworkForSelector(std::string_view selector) const {
  auto it = networks.find(base::TrimSpace(selector));
  if (it == networks.end() || it->second.interface.text.empty()) return nullptr;
  return &it->second;
}

// One variant per address family the selector covers. The results {{}} and {} differ: the first is
// a single variant with no expression and no family, which restricts nothing; the second has no
// variant, so the rule gets no line.
std::vector<SelectorVariant> Builder::SelectorExpressionVariants(std::string_view kind,
                                                                 std::string_view selector) const {
  std::string_view direction = kind == "destination" ? "daddr" : "saddr";
  if (selector.empty() || selector == "any") return {{}};
  // IPv4 and IPv6 members live in separate sets and need separate expressions, so an alias with
  // both gives two variants, "ip saddr @..." and "ip6 saddr @...". An alias without members gives
  // none, which keeps the rule from matching everything.
  if (auto alias = address_aliases.find(selector); alias != address_aliases.end()) {
    std::vector<SelectorVariant> out;
    if (!alias->second.v4.empty()) {
      out.push_back({base::Sprintf("ip %s @%s", direction, alias->second.set_v4), "ip"});
    }
    if (!alias->second.v6.empty()) {
      out.push_back({base::Sprintf("ip6 %s @%s", direction, alias->second.set_v6), "ip6"});
    }
    return out;
  }
  std::string_view text = selector;
  if (auto network = networks.find(selector); network != networks.end()) {
    text = network->second.cidr;
  }
  if (text.empty() || text == "0.0.0.0/0" || text == "::/0") return {{}};
  if (auto addr = netaddr::ParseAddr(text)) {
    std::string family = addr->Is4() ? "ip" : "ip6";
    return {{family + " " + std::string(direction) + " " + addr->String(), family}};
  }
  if (auto prefix = netaddr::ParsePrefix(text)) {
    std::string family = prefix->Addr().Is4() ? "ip" : "ip6";
    return {{family + " " + std::string(direction) + " " + prefix->String(), family}};
  }
  return {{}};
}

// An alias with both families gives an empty text, as no single expression covers them.
std::string Builder::SelectorExpression(std::string_view kind, std::string_view selector) const {
  auto variants = SelectorExpressionVariants(kind, selector);
  return variants.size() == 1 ? variants.front().expression : "";
}

// Ports from an alias keep their own paths, while a literal gets its place in the rule's list.
// With path firewall.rules[2].ports, a literal after one alias is reported as
// firewall.rules[2].ports[1], however many ports the alias held.
std::vector<Ident> Builder::ExpandPorts(const std::vector<std::string>& ports,
                                        std::string_view path) const {
  std::vector<Ident> out;
  for (size_t i = 0; i < ports.size(); ++i) {
    if (auto alias = port_aliases.find(ports[i]); alias != port_aliases.end()) {
      out.insert(out.end(), alias->second.begin(), alias->second.end());
      continue;
    }
    out.push_back({ports[i], base::Sprintf("%s[%d]", path, i)});
  }
  return out;
}

std::expected<std::string, base::Error> Builder::RulePortSet(const std::vector<std::string>& ports,
                                                             std::string_view path) const {
  return PortSetText(ExpandPorts(ports, path));
}

// No schedule means one alternative without conditions; an unknown schedule means no alternatives,
// and RuleExpressionVariants then writes no line for the rule.
ScheduleAlternatives Builder::ScheduleVariants(std::string_view schedule) const {
  schedule = base::TrimSpace(schedule);
  if (schedule.empty()) return {{}};
  auto it = schedules.find(schedule);
  if (it == schedules.end()) return {};
  return it->second;
}

// A denied rule r1 with logging gives a log statement with the prefix "vantel r1 ", then drop. The
// log part must come first, since a verdict ends the evaluation of the rule. Action "log" has no
// verdict, and an unknown action gives an empty text.
std::expected<std::string, base::Error> RuleAction(const config::FirewallRule& rule,
                                                   std::string_view id_path) {
  std::string_view verdict;
  if (rule.action == "allow") {
    verdict = "accept";
  } else if (rule.action == "deny") {
    verdict = "drop";
  } else if (rule.action == "reject") {
    verdict = "reject";
  } else if (rule.action != "log") {
    return "";
  }
  if (!rule.log && rule.action != "log") return std::string(verdict);
  // Called for its check only; the written text is quoted below together with the prefix. Rules
  // that do not log skip the check.
  auto id = QuotedValue(rule.id, id_path);
  if (!id) return std::unexpected(id.error());
  // ParseLogLine finds entries by this prefix, so the two must change together. The closing blank
  // parts the id from the packet fields the kernel adds.
  std::string out = "log prefix " + Quote("vantel " + rule.id + " ");
  if (rule.action != "log") out.append(" ").append(verdict);
  return out;
}

// Gives one token list per agreeing source and destination pair and schedule alternative. A source
// alias with both families, any destination, tcp and two alternatives make 2 × 2 = 4 lists. The
// lists hold no verdict.
std::expected<std::vector<std::vector<std::string>>, base::Error> Builder::RuleExpressionVariants(
    const config::FirewallRule& rule, size_t index, std::string_view direction,
    std::string_view protocol) const {
  auto sources = SelectorExpressionVariants("source", rule.source);
  auto destinations = SelectorExpressionVariants("destination", rule.destination);
  ScheduleAlternatives schedule = ScheduleVariants(rule.schedule);
  std::string_view protocol_family = ProtocolFamily(protocol);
  // Points into `sources` and `destinations`, which must stay unchanged until the lists are built.
  struct Combination {
    const SelectorVariant* source;
    const SelectorVariant* destination;
  };
  std::vector<Combination> combinations;
  for (const auto& s : sources) {
    for (const auto& d : destinations) {
      // All three pairs are compared, because a source without a family cannot reveal a clash
      // between destination and protocol.
      if (!FamiliesAgree(s.family, d.family) || !FamiliesAgree(s.family, protocol_family) ||
          !FamiliesAgree(d.family, protocol_family)) {
        continue;
      }
      combinations.push_back({&s, &d});
    }
  }
  if (combinations.empty() || schedule.empty()) return {};

  // Only now, with a line to write, are the written values checked.
  std::vector<std::string> head;
  std::vector<Ident> names = RuleInterfaceNames(rule);
  if (!names.empty()) {
    auto set = QuotedSet(names);
    if (!set) return std::unexpected(set.error());
    head.push_back((direction == "out" ? "oifname " : "iifname ") + *set);
  }
  // A selector that names no network adds nothing and still succeeds; its address expression is
  // handled apart from this.
  auto network_match = [&](std::string_view word, std::string_view selector) -> base::Status {
    const NetworkRef* network = NetworkForSelector(selector);
    if (network == nullptr) return {};
    auto quoted = QuotedValue(network->interface.text, network->interface.path);
    if (!quoted) return std::unexpected(quoted.error());
    head.push_back(std::string(word) + " " + *quoted);
    return {};
  };
  base::Status status;
  // Interface names given by the rule replace the one derived from a network on the same side.
  // They match the incoming side for "forward", so there the destination's network still adds its
  // oifname.
  if (names.empty() && (direction == "in" || direction == "forward")) {
    status = network_match("iifname", rule.source);
  }
  if (status && (direction == "forward" || (direction == "out" && names.empty()))) {
    status = network_match("oifname", rule.destination);
  }
  if (!status) return std::unexpected(status.error());

  std::string protocol_match;
  if (protocol == "tcp" || protocol == "udp") {
    // "tcp dport" already implies the protocol, so the l4proto match is needed only without ports.
    if (rule.ports.empty()) {
      protocol_match = "meta l4proto " + std::string(protocol);
    } else {
      auto ports = RulePortSet(rule.ports, base::Sprintf("firewall.rules[%d].ports", index));
      if (!ports) return std::unexpected(ports.error());
      protocol_match = std::string(protocol) + " dport " + *ports;
    }
  } else if (!protocol_family.empty()) {
    protocol_match = protocol == "icmp" ? "ip protocol icmp" : "ip6 nexthdr icmpv6";
  }

  std::vector<std::vector<std::string>> out;
  for (const auto& c : combinations) {
    for (const auto& alternative : schedule) {
      std::vector<std::string> tokens = head;
      tokens.insert(tokens.end(), alternative.begin(), alternative.end());
      for (std::string_view e : {std::string_view(c.source->expression),
                                 std::string_view(c.destination->expression),
                                 std::string_view(protocol_match)}) {
        if (!e.empty()) tokens.emplace_back(e);
      }
      // Statements run from left to right, so the counter stands last to count only packets that
      // passed every match.
      tokens.emplace_back("counter");
      out.push_back(std::move(tokens));
    }
  }
  return out;
}

// True as soon as one network outside the wan role has a profile, or one enabled WireGuard
// interface has a name.
bool Builder::ProfileMode() const {
  for (const auto& n : cfg->networks) {
    if (n.interface.role != "wan" && !n.profile.empty()) return true;
  }
  for (const auto& wg : cfg->vpn.wireguard.interfaces) {
    if (wg.enabled && !wg.name.empty()) return true;
  }
  return false;
}

}  // namespace corvane::nft::detail
