/*
 * Checks port forwards in stored order and appends errors to a shared Result, so a forward with
 * one bad field still has its other fields checked. Parsed values are handed on: the external port
 * range goes to the WireGuard and binding checks, and the target address goes to the checks that
 * compare IP families. What has to be remembered between forwards lives in Section, so a port
 * overlap between two forwards is reported on the later one and names the earlier. The field
 * checks must come before the binding check, which needs their outcomes.
 */
#include "router/validate/nat/port_forwards.h"

#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include "base/format.h"
#include "router/validate/addresses.h"
#include "router/validate/detail/checks.h"
#include "router/validate/detail/first_overlap.h"
#include "router/validate/detail/list_steps.h"
#include "router/validate/detail/overlap_limit.h"
#include "router/validate/names.h"
#include "router/validate/nat/detail/nat_targets.h"
#include "router/validate/ports.h"

namespace corvane::validate {
namespace {

// The external port ranges recorded for a (WAN, protocol, external address) key, numbered in
// forward order, with the paths of the forwards that recorded them.
struct PortForwardBindings {
  // Find and Record work with numbers, and a number here is an index into paths, so the two must
  // grow together.
  detail::FirstOverlap ports;
  std::vector<std::string> paths;
};

using BindingKey = std::tuple<std::string, std::string_view, std::string>;
using Bindings = std::map<BindingKey, PortForwardBindings>;

// State of one validation call. The target index is built once and then stays constant, while ids
// and bindings fill up as the forwards are visited.
struct Section {
  explicit Section(const Lookup& lookup) : targets(lookup) {}

  const detail::NATTargetIndex targets;
  IdSet ids;
  Bindings bindings;
};

// The span points at static arrays, so BindingKey can keep the views after this returns. tcp_udp
// expands to two entries so that it meets both tcp and udp forwards; an unknown word yields an
// empty span.
std::span<const std::string_view> Protocols(std::string_view protocol) {
  static constexpr std::string_view kTCP[] = {"tcp"};
  static constexpr std::string_view kUDP[] = {"udp"};
  static constexpr std::string_view kBoth[] = {"tcp", "udp"};
  if (protocol == "tcp") return kTCP;
  if (protocol == "udp") return kUDP;
  if (protocol == "tcp_udp") return kBoth;
  return {};
}

void CheckWireGuardPorts(const Lookup& lookup, const config::PortForwardRule& rule,
                         const PortRange& range, const std::string& path, Result& result) {
  // WireGuard listens on UDP, so a tcp forward with the same port number does not collide.
  if (rule.protocol != "udp" && rule.protocol != "tcp_udp") return;
  const auto& ports = lookup.wireguard_listen_ports;
  size_t listed = 0;
  // Starts at the first listen port not below the range and stops past its end: for 51000-52000 a
  // listener on 51820 is found without visiting ports below 51000.
  for (auto it = ports.lower_bound(range.start); it != ports.end() && it->first <= range.end;
       ++it) {
    // The count is compared before it is raised, so at most kOverlapsNamed interfaces are named;
    // one more adds a single summary and ends the loop.
    if (listed++ == detail::kOverlapsNamed) {
      detail::AddOverlapsNotListed(path + ".external_port", "WireGuard listen ports", result);
      break;
    }
    result.AddErrorMessage(base::Sprintf(
        "%s.external_port overlaps WireGuard interface %q listen_port", path, it->second));
  }
}

// Returns nullopt only when the text does not parse. A target that fails a later test is still
// returned, so callers can compare families; they must skip that comparison on nullopt.
std::optional<netaddr::Addr> CheckTarget(const detail::NATTargetIndex& targets,
                                         const config::PortForwardRule& rule,
                                         const std::string& path, Result& result) {
  auto target = netaddr::ParseAddr(rule.internal_target);
  if (!target.has_value()) {
    result.AddErrorFragment(path, ".internal_target must be a valid IP address");
    return std::nullopt;
  }
  if (rule.family == "ipv4" && !target->Is4()) {
    result.AddErrorFragment(path, ".internal_target must be IPv4 when family is ipv4");
  }
  if (rule.family == "ipv6" && target->Is4()) {
    result.AddErrorFragment(path, ".internal_target must be IPv6 when family is ipv6");
  }
  if (!UsableUnicastAddress(*target)) {
    result.AddErrorFragment(path, ".internal_target must be a usable unicast address");
  }
  // Runs even after an error above, so a loopback target collects two: not usable unicast, and
  // outside the known prefixes.
  detail::CheckNATInternalAddress(*target, "internal_target", path, targets, result);
  return *target;
}

void CheckExternalAddress(const config::PortForwardRule& rule,
                          const std::optional<netaddr::Addr>& target, const std::string& path,
                          Result& result) {
  // Empty is accepted here; whether an address is required depends on reflection and 1:1 NAT,
  // judged in CheckReflection and CheckBindings.
  if (rule.external_address.empty()) return;
  auto external = netaddr::ParseAddr(rule.external_address);
  if (!external.has_value()) {
    result.AddErrorFragment(path, ".external_address must be a valid IP address");
    return;
  }
  if (!UsableUnicastAddress(*external)) {
    result.AddErrorFragment(path, ".external_address must be a usable unicast address");
  }
  if (rule.family == "ipv4" && !external->Is4()) {
    result.AddErrorFragment(path, ".external_address must be IPv4 when family is ipv4");
  }
  if (rule.family == "ipv6" && external->Is4()) {
    result.AddErrorFragment(path, ".external_address must be IPv6 when family is ipv6");
  }
  // Compares the addresses themselves, whatever the family word says: an IPv6 external address
  // with family ipv4 and an IPv4 target gets two errors.
  if (target.has_value() && !detail::SameFamily(*target, *external)) {
    result.AddErrorFragment(path,
                            ".external_address must use the same IP family as internal_target");
  }
}

void CheckReflection(const Lookup& lookup, const config::PortForwardRule& rule,
                     const std::optional<netaddr::Addr>& target, const std::string& path,
                     Result& result) {
  if (!rule.reflection || !rule.external_address.empty()) return;
  // Without a parsed target there is no family to compare, so any static WAN address satisfies
  // reflection.
  auto wan = lookup.interface_addresses.find(rule.wan_interface);
  if (wan == lookup.interface_addresses.end() ||
      (target.has_value() && !detail::SameFamily(wan->second, *target))) {
    result.AddErrorFragment(path,
                            ".external_address is required for reflection unless the selected "
                            "WAN network has a static address in the same IP family");
  }
}

// The address the forward listens on, as the binding key spells it: the configured one (in
// canonical form when it parses, so that two spellings of one address share a key), else the
// WAN's static address when its family fits the target, else "".
std::string EffectiveExternalAddress(const Lookup& lookup, const config::PortForwardRule& rule,
                                     const std::optional<netaddr::Addr>& target) {
  if (!rule.external_address.empty()) {
    // Text that does not parse still forms a key, so two forwards with the same bad address and
    // port are reported as overlapping too.
    auto parsed = netaddr::ParseAddr(rule.external_address);
    return parsed.has_value() ? parsed->String() : rule.external_address;
  }
  auto wan = lookup.interface_addresses.find(rule.wan_interface);
  if (wan == lookup.interface_addresses.end()) return "";
  if (target.has_value() && !detail::SameFamily(wan->second, *target)) return "";
  return wan->second.String();
}

void CheckBindings(const Lookup& lookup, const OneToOneNATRegistry& one_to_one,
                   const config::PortForwardRule& rule, const std::optional<netaddr::Addr>& target,
                   const PortRange& range, const std::string& path, Bindings& bindings,
                   Result& result) {
  std::string address = EffectiveExternalAddress(lookup, rule, target);
  // A known address conflicts only with a claim on exactly that address. With none known, any 1:1
  // claim on the WAN is an error. The registry sorts by WAN id first, so lower_bound reaches that
  // WAN's first claim, and the id comparison rejects an entry belonging to a later WAN.
  if (!address.empty()) {
    if (auto owner = one_to_one.find({rule.wan_interface, address}); owner != one_to_one.end()) {
      result.AddErrorMessage(
          base::Sprintf("%s.external_address overlaps %s on the same WAN", path, owner->second));
    }
  } else if (auto first = one_to_one.lower_bound({rule.wan_interface, ""});
             first != one_to_one.end() && first->first.first == rule.wan_interface) {
    result.AddErrorMessage(
        base::Sprintf("%s.external_address is required when 1:1 NAT %s exists on the same WAN",
                      path, first->second));
  }
  for (std::string_view protocol : Protocols(rule.protocol)) {
    auto& recorded = bindings[BindingKey{rule.wan_interface, protocol, address}];
    const std::vector<detail::BitBlock> blocks = detail::PortBlocks(range.start, range.end);
    // A range may split into several blocks, each with its own earliest hit. The lowest number
    // wins, so the error names the earliest forward that overlaps any part of the range.
    std::optional<uint32_t> first;
    for (const detail::BitBlock& block : blocks) {
      auto found = recorded.ports.Find(block);
      if (found && (!first || *found < *first)) first = found;
    }
    if (first) {
      result.AddErrorMessage(
          base::Sprintf("%s.external_port overlaps %s on the same WAN/protocol binding", path,
                        recorded.paths[*first]));
    }
    // Taken before push_back, so the number equals the index this path is about to get. Recording
    // follows the search, or the forward would overlap itself, and happens even after a conflict,
    // so later forwards can be matched against this one.
    const auto number = static_cast<uint32_t>(recorded.paths.size());
    for (const detail::BitBlock& block : blocks) recorded.ports.Record(block, number);
    recorded.paths.push_back(path);
  }
}

void CheckForward(const Lookup& lookup, const OneToOneNATRegistry& one_to_one,
                  const config::PortForwardRule& rule, const std::string& path, Section& section,
                  Result& result) {
  detail::CheckListID(rule.id, path, "duplicate port forward rule id %q", section.ids, result);
  detail::CheckFamily(rule.family, path, result);
  const bool wan = detail::CheckWANReference(rule.wan_interface, "wan_interface", path,
                                             lookup.network_roles, result);
  const bool protocol_ok =
      result.Check(path + ".protocol", OneOf(rule.protocol, {"tcp", "udp", "tcp_udp"}));
  auto external = ParsePortSpec(rule.external_port);
  if (!external.has_value()) result.AddError(path + ".external_port", external.error());
  if (auto internal = ParsePortSpec(rule.internal_port); !internal.has_value()) {
    result.AddError(path + ".internal_port", internal.error());
  }
  if (external.has_value()) CheckWireGuardPorts(lookup, rule, *external, path, result);
  const std::optional<netaddr::Addr> target = CheckTarget(section.targets, rule, path, result);
  CheckExternalAddress(rule, target, path, result);
  CheckReflection(lookup, rule, target, path, result);
  // A forward that is disabled or has a bad protocol, port or WAN is neither compared nor
  // recorded, so it cannot cause errors on later forwards.
  if (rule.enabled && protocol_ok && external.has_value() && wan) {
    CheckBindings(lookup, one_to_one, rule, target, *external, path, section.bindings, result);
  }
}

}  // namespace

void ValidatePortForwards(const Lookup& lookup, const OneToOneNATRegistry& one_to_one,
                          const std::vector<config::PortForwardRule>& forwards, Result& result) {
  // The index walks every network: not for a document without forwards.
  if (forwards.empty()) return;
  // Shared by the whole loop; a new Section per forward would forget earlier ids and port ranges.
  Section section(lookup);
  for (size_t i = 0; i < forwards.size(); ++i) {
    CheckForward(lookup, one_to_one, forwards[i], IndexPath("nat.forwards", i), section, result);
  }
}

}  // namespace corvane::validate
