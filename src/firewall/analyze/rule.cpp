/*
 * Resolves configured rules into the interface, protocol, address and port sets that cover tests
 * compare. BuildRuleTables comes first and parses networks, WireGuard interfaces and aliases into
 * lookup tables; NormalizeRule then takes one rule at a time and looks its texts up in them. The
 * tables are only read after that, and selectors are handed out as shared pointers, so rules
 * naming the same id point to one Selector that stays alive as long as a rule holds it. Passing
 * the same ParsedSelectors map from rule to rule extends that sharing to plain addresses.
 */
#include "firewall/analyze/rule.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace corvane::analyze {
namespace {

std::string JoinComma(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += values[i];
  }
  return out;
}

// The sort has to come first, because std::unique drops only neighbouring duplicates.
void SortUnique(std::vector<std::string>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

void AppendOnce(std::vector<std::string>& names, std::string_view name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

// The interface of the network or WireGuard interface that `selector` names, if any.
void AppendNetworkInterface(std::vector<std::string>& names, std::string_view selector,
                            const SelectorTable& networks) {
  auto it = networks.find(base::TrimSpace(selector));
  // A network without an interface name adds nothing, which leaves that side of the rule
  // unrestricted.
  if (it != networks.end() && !it->second.interface.empty()) {
    AppendOnce(names, it->second.interface);
  }
}

// `raw` is built from the known names alone, so two sets with different `unknown` entries can have
// the same `raw`; a comparison has to look at both.
InterfaceSet NewInterfaceSet(const std::vector<std::string>& names,
                             std::vector<std::string> unknown) {
  InterfaceSet set;
  for (const auto& name : names) {
    std::string_view trimmed = base::TrimSpace(name);
    if (!trimmed.empty()) set.names.emplace_back(trimmed);
  }
  SortUnique(set.names);
  SortUnique(unknown);
  set.unknown = std::move(unknown);
  // A set holding only unknown entries has no names and an empty `raw`, yet it is still a
  // restriction and must not become `any`.
  set.any = set.names.empty() && set.unknown.empty();
  set.raw = JoinComma(set.names);
  return set;
}

struct InterfaceLists {
  std::vector<std::string> input;
  std::vector<std::string> output;
  std::vector<std::string> input_unknown;
  std::vector<std::string> output_unknown;
};

// Entries of `interfaces`, or the single `interface`, resolved to interface names; entries
// that resolve to none are kept apart as unknown restrictions.
void ConfiguredInterfaces(const SelectorTable& networks, const config::FirewallRule& rule,
                          std::vector<std::string>& names, std::vector<std::string>& unknown) {
  // A copy, so that the single field can be added to it; that field counts only when the list is
  // empty.
  std::vector<std::string> entries = rule.interfaces;
  if (entries.empty() && !rule.interface.empty()) entries.push_back(rule.interface);
  for (const auto& entry : entries) {
    std::string_view trimmed = base::TrimSpace(entry);
    if (trimmed.empty()) continue;
    auto it = networks.find(trimmed);
    // An entry that names a network with no interface name falls through to `unknown` too, so it
    // keeps restricting the rule instead of vanishing.
    if (it != networks.end() && !it->second.interface.empty()) {
      AppendOnce(names, it->second.interface);
    } else {
      unknown.emplace_back(trimmed);
    }
  }
}

// Configured interfaces go to the output side for "out" and to the input side for every other
// direction, "forward" included.
InterfaceLists RuleInterfaces(const SelectorTable& networks, const config::FirewallRule& rule) {
  InterfaceLists lists;
  const bool out = rule.direction == "out";
  ConfiguredInterfaces(networks, rule, out ? lists.output : lists.input,
                       out ? lists.output_unknown : lists.input_unknown);
  // Only a side without any configured restriction is filled from the addresses. With interface
  // "guests", which resolves to nothing, and source "iot", the input stays limited to "guests"; a
  // fill would add the interface of "iot" to a rule that never named it.
  const bool input_open = lists.input.empty() && lists.input_unknown.empty();
  const bool output_open = lists.output.empty() && lists.output_unknown.empty();
  if ((rule.direction == "in" || rule.direction == "forward") && input_open) {
    AppendNetworkInterface(lists.input, rule.source, networks);
  }
  if ((rule.direction == "out" || rule.direction == "forward") && output_open) {
    AppendNetworkInterface(lists.output, rule.destination, networks);
  }
  return lists;
}

// The pair is written in ascending order, as ProtocolSet requires. Other words pass through
// unchanged, case included, so "TCP" and "tcp" remain different protocols.
ProtocolSet ParseProtocols(const std::string& protocol) {
  if (protocol.empty() || protocol == "all") return {"all"};
  if (protocol == "tcp_udp") return {"tcp", "udp"};
  return {protocol};
}

// An alias is replaced in place by its ports: {"22", "web"} with "web" holding 80 and 443 gives
// {"22", "80", "443"}. The expansion goes one level deep, and other entries are passed on
// untrimmed for ParsePorts to handle.
std::vector<std::string> ResolvePortValues(const std::vector<std::string>& ports,
                                           const RuleTables& tables) {
  std::vector<std::string> out;
  out.reserve(ports.size());
  for (const auto& entry : ports) {
    auto it = tables.port_aliases.find(base::TrimSpace(entry));
    if (it == tables.port_aliases.end()) {
      out.push_back(entry);
    } else {
      out.insert(out.end(), it->second.begin(), it->second.end());
    }
  }
  return out;
}

// Table ids win over reading the text as an address. The tables hold no empty id, so an empty text
// always reaches the parser, which turns it into `any`.
std::shared_ptr<const Selector> ResolveSelector(std::string_view text, const RuleTables& tables,
                                                ParsedSelectors& parsed) {
  std::string_view trimmed = base::TrimSpace(text);
  auto it = tables.selectors.find(trimmed);
  if (it != tables.selectors.end()) return it->second;
  // One lookup both finds and reserves the slot. The new slot holds a null pointer until the parse
  // below fills it.
  auto [entry, added] = parsed.try_emplace(std::string(trimmed));
  if (added) {
    entry->second = std::make_shared<const Selector>(ParseSelectorValues({entry->first}));
  }
  return entry->second;
}

// A whole number in decimal, with an optional leading '+'.
bool ParsePortNumber(std::string_view text, int& out) {
  if (!text.empty() && text.front() == '-') return false;
  auto value = base::ParseInt(text);
  // The upper bound only keeps the cast to int in range; the limits for real ports are checked in
  // ParsePortEntry.
  if (!value || *value < 0 || *value > 1'000'000) return false;
  out = static_cast<int>(*value);
  return true;
}

// Splits at the first '-', and at the first ':' only when there is no '-'. "80-" has an empty
// second half and becomes 80 to 80, while "-5" has an empty first half and is invalid.
PortRange ParsePortEntry(std::string_view entry) {
  size_t split = entry.find('-');
  if (split == std::string_view::npos) split = entry.find(':');
  std::string_view first = entry.substr(0, split);
  std::string_view second = split == std::string_view::npos ? "" : entry.substr(split + 1);
  PortRange range;
  if (!ParsePortNumber(base::TrimSpace(first), range.start)) return {};
  second = base::TrimSpace(second);
  if (second.empty()) {
    range.end = range.start;
  } else if (!ParsePortNumber(second, range.end)) {
    // `range.start` is already set here, so a fresh value is returned to keep both ends at -1.
    return {};
  }
  // Bounding the start from below and the end from above is enough once the end is known not to
  // precede the start.
  if (range.start < 1 || range.end < range.start || range.end > 65535) return {};
  return range;
}

}  // namespace

SelectorTable NetworkSelectors(const config::Config& normalized) {
  SelectorTable table;
  for (const auto& network : normalized.networks) {
    if (network.id.empty()) continue;
    table[network.id] = {network.cidr, network.interface.name};
  }
  for (const auto& wg : normalized.vpn.wireguard.interfaces) {
    if (wg.id.empty()) continue;
    for (const auto& address : wg.addresses) {
      auto prefix = netaddr::ParsePrefix(base::TrimSpace(address));
      // If no address parses, the id gets no entry, and rules that name it as their interface
      // carry it as unknown.
      if (!prefix) continue;
      table[wg.id] = {prefix->Masked().String(), wg.name};
      break;
    }
  }
  return table;
}

RuleTables BuildRuleTables(const config::Config& normalized) {
  RuleTables tables;
  tables.networks = NetworkSelectors(normalized);
  const config::FirewallAliases& aliases = normalized.firewall.aliases;
  for (const auto& alias : aliases.addresses) {
    if (alias.id.empty()) continue;
    std::vector<std::string> values = alias.values;
    values.insert(values.end(), alias.resolved_values.begin(), alias.resolved_values.end());
    tables.address_aliases[alias.id] = std::move(values);
  }
  for (const auto& alias : aliases.ports) {
    if (!alias.id.empty()) tables.port_aliases[alias.id] = alias.ports;
  }
  // Parsed once here so that a large alias costs the same for one rule as for thousands.
  for (const auto& [id, values] : tables.address_aliases) {
    tables.selectors[id] = std::make_shared<const Selector>(ParseSelectorValues(values));
  }
  for (const auto& [id, network] : tables.networks) {
    // Runs after the alias loop so that a network replaces an alias of the same id. An empty
    // `cidr` parses to `any`.
    tables.selectors[id] = std::make_shared<const Selector>(ParseSelectorValues({network.cidr}));
  }
  return tables;
}

PortSet ParsePorts(const std::vector<std::string>& values) {
  PortSet set;
  if (values.empty()) return set;
  set.raw = JoinComma(values);
  for (const auto& value : values) {
    std::string_view entry = base::TrimSpace(value);
    if (entry.empty()) continue;
    // An invalid entry keeps its place as -1, -1. Dropping it could leave the list empty and turn
    // a rule with only bad ports into one that matches every port.
    set.ranges.push_back(ParsePortEntry(entry));
  }
  // Still empty only when all entries were blank; `raw` is then not necessarily empty, as {"", "
  // "} gives ", ".
  set.any = set.ranges.empty();
  return set;
}

// The map lasts for this call only; the selectors parsed into it live on through the shared
// pointers in the result.
NormalizedRule NormalizeRule(size_t index, const RuleTables& tables,
                             const config::FirewallRule& rule) {
  ParsedSelectors parsed;
  return NormalizeRule(index, tables, rule, parsed);
}

NormalizedRule NormalizeRule(size_t index, const RuleTables& tables,
                             const config::FirewallRule& rule, ParsedSelectors& parsed) {
  NormalizedRule out;
  out.index = index;
  out.rule = rule;
  InterfaceLists lists = RuleInterfaces(tables.networks, rule);
  out.input_interface = NewInterfaceSet(lists.input, std::move(lists.input_unknown));
  out.output_interface = NewInterfaceSet(lists.output, std::move(lists.output_unknown));
  out.protocols = ParseProtocols(rule.protocol);
  out.source = ResolveSelector(rule.source, tables, parsed);
  out.destination = ResolveSelector(rule.destination, tables, parsed);
  out.ports = ParsePorts(ResolvePortValues(rule.ports, tables));
  out.schedule = std::string(base::TrimSpace(rule.schedule));
  return out;
}

}  // namespace corvane::analyze
