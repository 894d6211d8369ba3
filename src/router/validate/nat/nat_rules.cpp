/*
 * Runs each rule of a NAT section through a checker for its kind, which appends messages to a
 * shared Result and often carries on after a failure, so that one rule can report several faults.
 * Parsed values travel on as optionals or as an effective family, and a step whose input failed to
 * parse is skipped. State that spans rules is passed in by the callers: id sets, the external
 * addresses claimed by 1:1 rules and the NPTv6 prefixes recorded per interface. The 1:1 rules must
 * run before the port forwards, which receive their claims.
 */
#include "router/validate/nat/nat_rules.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/format.h"
#include "router/validate/addresses.h"
#include "router/validate/coverage.h"
#include "router/validate/detail/first_overlap.h"
#include "router/validate/detail/list_steps.h"
#include "router/validate/names.h"
#include "router/validate/nat/detail/nat_targets.h"
#include "router/validate/nat/nat_addresses.h"
#include "router/validate/network/routing_selectors.h"
#include "router/validate/ports.h"

namespace corvane::validate {
namespace {

// What the outbound rules are judged against.
struct OutboundInputs {
  const Lookup& lookup;
  const FirewallAliasSets& aliases;
  const IdSet& schedule_ids;
};

// Exact lower-case match. An empty protocol and "all" both give false, so port lists are refused
// with either.
bool IsPortProtocol(std::string_view protocol) {
  return protocol == "tcp" || protocol == "udp" || protocol == "tcp_udp";
}

// `mode` and, for snat, `to_address`. Returns the effective family: `family` as written, or
// the family of a usable snat address when none is written.
std::string CheckModeAndAddress(const config::OutboundNATRule& rule, const std::string& path,
                                Result& result) {
  result.Check(path + ".mode", OneOf(rule.mode, {"masquerade", "snat", "bypass"}));
  const std::string& family = rule.family;
  if (rule.mode != "snat") {
    if (!rule.to_address.empty()) {
      result.AddWarningFragment(path, ".to_address is ignored unless mode is snat");
    }
    return family;
  }
  if (rule.to_address.empty()) {
    result.AddErrorFragment(path, ".to_address is required when mode is snat");
    return family;
  }
  auto addr = netaddr::ParseAddr(rule.to_address);
  if (!addr.has_value()) {
    result.AddErrorFragment(path, ".to_address must be a valid IP address");
  } else if (!UsableUnicastAddress(*addr)) {
    result.AddErrorFragment(path, ".to_address must be a usable unicast address");
  } else if (family == "ipv4" && !addr->Is4()) {
    result.AddErrorFragment(path, ".to_address must be IPv4 when family is ipv4");
  } else if (family == "ipv6" && addr->Is4()) {
    result.AddErrorFragment(path, ".to_address must be IPv6 when family is ipv6");
  } else if (family.empty()) {
    // With no family written, 2001:db8::1 makes the rule "ipv6", and the selector, identity and
    // protocol checks then hold it to that family.
    return addr->Is4() ? "ipv4" : "ipv6";
  }
  return family;
}

// `source` (required) or `destination`: a selector that can stand for the effective family.
void CheckSelector(std::string_view value, std::string_view key, const std::string& family,
                   const OutboundInputs& in, const std::string& path, Result& result) {
  if (value.empty()) {
    if (key == "source") result.AddErrorFragment(path, ".source is required");
    return;
  }
  // An address selector id passes; asked of its parts, which spares copying every network
  // id into one set for a few rules.
  if (!IsAddressSelector(in.lookup, in.aliases.address_alias_ids, value) &&
      !result.Check(base::Sprintf("%s.%s", path, key), ValidateAddressSelector(value))) {
    return;
  }
  // An empty family means that neither the rule nor a snat address fixed one, so selectors of both
  // families are accepted.
  if (!family.empty() &&
      !SelectorSupportsNATFamily(value, family, in.lookup.internal_prefixes,
                                 in.lookup.wireguard_selectors, in.aliases.alias_prefixes)) {
    result.AddErrorMessage(
        base::Sprintf("%s.%s must contain %s addresses for outbound NAT", path, key, family));
  }
}

// Narrower than a selector: the value must be an address alias id, so a network id such as "lan"
// is refused here although source accepts it. An alias without prefixes passes while the family is
// open and fails once one is set.
void CheckIdentity(std::string_view identity, const std::string& family, const OutboundInputs& in,
                   const std::string& path, Result& result) {
  if (identity.empty()) return;
  if (!in.aliases.address_alias_ids.contains(identity)) {
    result.AddErrorFragment(path,
                            ".identity must reference a configured firewall address alias id");
    return;
  }
  if (family.empty()) return;
  const bool want_ipv4 = family != "ipv6";
  auto prefixes = in.aliases.alias_prefixes.find(identity);
  // One prefix of the family is enough, so a mixed alias serves both. An alias with no entry in
  // the map counts like one with an empty list.
  const bool has_family = prefixes != in.aliases.alias_prefixes.end() &&
                          std::ranges::any_of(prefixes->second, [&](const netaddr::Prefix& prefix) {
                            return prefix.Addr().Is4() == want_ipv4;
                          });
  if (!has_family) {
    result.AddErrorMessage(base::Sprintf(
        "%s.identity address alias must contain %s prefixes for outbound NAT", path, family));
  }
}

void CheckPortList(const std::vector<std::string>& entries, std::string_view key,
                   const IdSet& port_alias_ids, const std::string& path, Result& result) {
  for (size_t j = 0; j < entries.size(); ++j) {
    if (auto status = ValidatePortSelector(entries[j], port_alias_ids); !status) {
      result.AddErrorMessage(base::Sprintf("%s.%s[%d] %s", path, key, j, status.error().Text()));
    }
  }
}

void CheckProtocolAndPorts(const config::OutboundNATRule& rule, const std::string& family,
                           const IdSet& port_alias_ids, const std::string& path, Result& result) {
  // OneOf reports an empty value as missing, so this guard is what keeps protocol optional.
  if (!rule.protocol.empty()) {
    result.Check(path + ".protocol",
                 OneOf(rule.protocol, {"all", "tcp", "udp", "tcp_udp", "icmp", "icmpv6"}));
  }
  // `family` is the effective one: icmp is also refused when an IPv6 snat address set it. With no
  // family known, both ICMP words pass.
  if (rule.protocol == "icmp" && family == "ipv6") {
    result.AddErrorFragment(path, ".protocol icmp is IPv4-only; use icmpv6 for IPv6");
  }
  if (rule.protocol == "icmpv6" && family == "ipv4") {
    result.AddErrorFragment(path, ".protocol icmpv6 is IPv6-only");
  }
  const bool port_protocol = IsPortProtocol(rule.protocol);
  if (!rule.ports.empty() && !port_protocol) {
    result.AddErrorFragment(path, ".ports require protocol tcp, udp, or tcp_udp");
  }
  if (!rule.source_ports.empty() && !port_protocol) {
    result.AddErrorFragment(path, ".source_ports require protocol tcp, udp, or tcp_udp");
  }
  // The entries are checked even when the protocol rules ports out, so a rule can get both kinds
  // of message.
  CheckPortList(rule.source_ports, "source_ports", port_alias_ids, path, result);
  CheckPortList(rule.ports, "ports", port_alias_ids, path, result);
}

// CheckModeAndAddress has to run before the selector, identity and protocol checks, since they
// judge against the family it returns. CheckFamily looks at the written word instead.
void CheckOutbound(const config::OutboundNATRule& rule, const std::string& path,
                   const OutboundInputs& in, IdSet& ids, Result& result) {
  detail::CheckListID(rule.id, path, "duplicate outbound NAT rule id %q", ids, result);
  detail::CheckFamily(rule.family, path, result);
  const std::string family = CheckModeAndAddress(rule, path, result);
  CheckSelector(rule.source, "source", family, in, path, result);
  CheckIdentity(rule.identity, family, in, path, result);
  CheckSelector(rule.destination, "destination", family, in, path, result);
  CheckProtocolAndPorts(rule, family, in.aliases.port_alias_ids, path, result);
  if (!rule.schedule.empty() && !in.schedule_ids.contains(rule.schedule)) {
    result.AddErrorFragment(path, ".schedule must reference a configured firewall schedule id");
  }
  detail::CheckWANReference(rule.interface, "interface", path, in.lookup.network_roles, result);
}

// The family word of a 1:1 rule against one of its addresses that passed.
void CheckAddressFamily(const std::optional<netaddr::Addr>& addr, std::string_view key,
                        std::string_view family, const std::string& path, Result& result) {
  if (!addr.has_value()) return;
  if (family == "ipv4" && !addr->Is4()) {
    result.AddErrorMessage(base::Sprintf("%s.%s must be IPv4 when family is ipv4", path, key));
  }
  if (family == "ipv6" && addr->Is4()) {
    result.AddErrorMessage(base::Sprintf("%s.%s must be IPv6 when family is ipv6", path, key));
  }
}

// Checks the two addresses apart, then against each other, and last claims the external one. A
// disabled rule gets the same address checks but claims nothing, so it cannot clash with an
// enabled rule.
void CheckOneToOne(const Lookup& lookup, const detail::NATTargetIndex& targets,
                   const config::OneToOneNATRule& rule, const std::string& path, IdSet& ids,
                   OneToOneNATRegistry& registry, Result& result) {
  detail::CheckListID(rule.id, path, "duplicate 1:1 NAT rule id %q", ids, result);
  detail::CheckFamily(rule.family, path, result);
  const bool wan =
      detail::CheckWANReference(rule.interface, "interface", path, lookup.network_roles, result);
  auto external =
      ValidateOneToOneNATAddress(rule.external_address, path + ".external_address", result);
  auto internal =
      ValidateOneToOneNATAddress(rule.internal_address, path + ".internal_address", result);
  CheckAddressFamily(external, "external_address", rule.family, path, result);
  CheckAddressFamily(internal, "internal_address", rule.family, path, result);
  if (external && internal && external->Is4() != internal->Is4()) {
    result.AddErrorFragment(path,
                            ".external_address and internal_address must use the same IP family");
  }
  if (auto own = lookup.interface_addresses.find(rule.interface);
      external && own != lookup.interface_addresses.end() && own->second == *external) {
    result.AddErrorFragment(
        path, ".external_address must not be the router interface address for the selected WAN");
  }
  if (internal)
    detail::CheckNATInternalAddress(*internal, "internal_address", path, targets, result);
  if (external && internal && *external == *internal) {
    result.AddErrorFragment(path, ".external_address must be different from internal_address");
  }
  // A bad internal address does not block the claim: the external one is still taken on that WAN.
  // Requiring `wan` keeps other interfaces out of the registry.
  if (!rule.enabled || !wan || !external) return;
  // The key holds the parsed address written back as text, not the configured string. try_emplace
  // leaves an existing entry alone, so `claim` still gives the earlier rule's path.
  auto [claim, fresh] = registry.try_emplace({rule.interface, external->String()}, path);
  if (!fresh) {
    result.AddErrorMessage(
        base::Sprintf("%s.external_address duplicates %s on the same WAN", path, claim->second));
    // Moves the claim on only after the message has used the old path. Of three equal rules the
    // third therefore names the second, and the returned registry points at the last.
    claim->second = path;
  }
}

// The prefixes enabled NPTv6 rules recorded under one interface, numbered in rule order,
// with the paths of those rules.
struct NPTv6PrefixBindings {
  // The numbers stored here are indexes into `paths`, so the two must grow together.
  detail::FirstOverlap prefixes;
  std::vector<std::string> paths;
};

// The two sides are kept apart: an external prefix is not compared with the internal prefix of
// another rule.
struct NPTv6Bindings {
  NPTv6PrefixBindings external;
  NPTv6PrefixBindings internal;
};

// Reports the first recorded prefix that shares an address with `prefix`, then records it.
void Bind(NPTv6PrefixBindings& bindings, const netaddr::Prefix& prefix, std::string_view key,
          const std::string& path, Result& result) {
  const detail::BitBlock block = detail::PrefixBlock(prefix);
  // Looked up before recording, or the prefix would find itself. fd00:1:0:5::/64 overlaps a
  // recorded fd00:1::/48, as it lies inside it.
  if (auto first = bindings.prefixes.Find(block)) {
    result.AddErrorMessage(
        base::Sprintf("%s.%s overlaps %s on the same WAN", path, key, bindings.paths[*first]));
  }
  // The size before push_back is the index this path is about to get, 0 for the first. An
  // overlapping prefix is recorded as well.
  bindings.prefixes.Record(block, static_cast<uint32_t>(bindings.paths.size()));
  bindings.paths.push_back(path);
}

// The result of the WAN check is not used: a rule with a bad interface is still bound under the
// name as written, even an empty one, and can clash with others using that name.
void CheckNPTv6(const Lookup& lookup, const config::NPTv6Rule& rule, const std::string& path,
                IdSet& ids, std::unordered_map<std::string, NPTv6Bindings>& bindings,
                Result& result) {
  detail::CheckListID(rule.id, path, "duplicate NPTv6 rule id %q", ids, result);
  detail::CheckWANReference(rule.interface, "interface", path, lookup.network_roles, result);
  auto internal = ValidateNPTv6Prefix(rule.internal_prefix, path + ".internal_prefix", result);
  auto external = ValidateNPTv6Prefix(rule.external_prefix, path + ".external_prefix", result);
  // The rest needs both prefixes. One bad prefix ends the rule, so its good one is not recorded
  // either.
  if (!internal || !external) return;
  if (internal->Bits() != external->Bits()) {
    result.AddErrorFragment(path, ".external_prefix prefix length must match internal_prefix");
  }
  if (*internal == *external) {
    result.AddErrorFragment(path, ".external_prefix must be different from internal_prefix");
  }
  if (!rule.enabled) return;
  NPTv6Bindings& on_interface = bindings[rule.interface];
  Bind(on_interface.external, *external, "external_prefix", path, result);
  Bind(on_interface.internal, *internal, "internal_prefix", path, result);
}

}  // namespace

OneToOneNATRegistry ValidateOneToOneNATRules(const Lookup& lookup,
                                             const std::vector<config::OneToOneNATRule>& rules,
                                             Result& result) {
  OneToOneNATRegistry registry;
  // The index walks every network: not for a document without 1:1 rules.
  if (rules.empty()) return registry;
  IdSet ids;
  const detail::NATTargetIndex targets(lookup);
  for (size_t i = 0; i < rules.size(); ++i) {
    CheckOneToOne(lookup, targets, rules[i], IndexPath("nat.one_to_one", i), ids, registry, result);
  }
  return registry;
}

void ValidateNATRules(const Lookup& lookup, const FirewallAliasSets& aliases,
                      const IdSet& schedule_ids, const config::Config& normalized, Result& result) {
  const config::NATConfig& nat = normalized.nat;
  const OutboundInputs inputs{lookup, aliases, schedule_ids};
  IdSet outbound_ids;
  for (size_t i = 0; i < nat.outbound.size(); ++i) {
    CheckOutbound(nat.outbound[i], IndexPath("nat.outbound", i), inputs, outbound_ids, result);
  }
  const OneToOneNATRegistry registry = ValidateOneToOneNATRules(lookup, nat.one_to_one, result);
  ValidatePortForwards(lookup, registry, nat.forwards, result);
  IdSet nptv6_ids;
  // Declared outside the loop because overlaps are sought between rules; the key is the interface
  // name.
  std::unordered_map<std::string, NPTv6Bindings> nptv6_bindings;
  for (size_t i = 0; i < nat.nptv6.size(); ++i) {
    CheckNPTv6(lookup, nat.nptv6[i], IndexPath("nat.nptv6", i), nptv6_ids, nptv6_bindings, result);
  }
  ValidateNAT64(lookup, normalized, result);
}

}  // namespace corvane::validate
