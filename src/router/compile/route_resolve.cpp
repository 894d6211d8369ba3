/*
 * Turns configured routes into payloads. Text helpers bring addresses and selectors to one
 * spelling, the resolver answers look-ups from maps that its constructor fills once, and the Build
 * functions combine both for an entry. The signature functions then join payload fields into text,
 * so a live and a desired entry match only if both hold the same canonical forms.
 */
#include "router/compile/route_resolve.h"

#include <utility>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"

namespace corvane::compile {
namespace {

// The value under `key`, or nullptr.
const std::string* Find(const base::TextMap<std::string>& map, std::string_view key) {
  // The pointer leads into the map and holds only while that entry stays there.
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

std::string CanonicalRouteDestination(std::string_view text) {
  auto prefix = netaddr::ParsePrefix(text);
  if (!prefix) return std::string(text);
  return prefix->Masked().String();
}

std::string CanonicalIP(std::string_view text) {
  if (text.empty()) return {};  // most routes have no gateway; spare the parse error
  auto addr = netaddr::ParseAddr(text);
  if (!addr) return std::string(text);
  return addr->String();
}

bool PolicySelectorIsDefault(std::string_view text) {
  const std::string s = base::AsciiLower(base::TrimSpace(text));
  return s.empty() || s == "all" || s == "any" || s == "default" || s == "0.0.0.0/0";
}

std::string CanonicalPolicySelector(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  if (PolicySelectorIsDefault(s)) return "all";
  if (auto addr = netaddr::ParseAddr(s)) {
    // The zone goes because a host prefix carries none: fe80::1%eth0 gives fe80::1/128.
    const netaddr::Addr plain = addr->WithZone("");
    return netaddr::PrefixFrom(plain, plain.BitLen()).String();
  }
  if (auto prefix = netaddr::ParsePrefix(s)) return prefix->Masked().String();
  return std::string(s);
}

std::optional<std::string> SingleWireGuardIPv4Prefix(const std::vector<std::string>& addresses) {
  std::optional<netaddr::Prefix> found;
  for (const std::string& text : addresses) {
    auto prefix = netaddr::ParsePrefix(text);
    // Unreadable texts and IPv6 prefixes are passed over and do not count towards the limit of
    // one.
    if (!prefix || !prefix->Addr().Is4()) continue;
    if (found.has_value()) return std::nullopt;
    found = prefix->Masked();
  }
  if (!found.has_value()) return std::nullopt;
  return found->String();
}

RouteResolver::RouteResolver(const config::Config& config) {
  // try_emplace keeps the first network of each key, as the lookups require.
  for (const config::NetworkConfig& n : config.networks) {
    // Testing before inserting lets a later network supply what an earlier one with the same id
    // lacks. An empty value stored here would block it.
    if (!n.cidr.empty()) cidr_by_id_.try_emplace(n.id, n.cidr);
    if (!n.interface.name.empty()) name_by_id_.try_emplace(n.id, n.interface.name);
    // Stored even when empty, unlike the two above: the first network to claim a key decides, and
    // its missing gateway hides a later one. Ids and interface names share this map, so an id can
    // also lose to an earlier interface name.
    gateway_by_id_or_name_.try_emplace(n.id, n.interface.gateway);
    gateway_by_id_or_name_.try_emplace(n.interface.name, n.interface.gateway);
  }
  for (const config::WireGuardInterface& w : config.vpn.wireguard.interfaces) {
    // An enabled interface without a single IPv4 prefix adds no entry, so a later one with the
    // same id may still fill it.
    if (!w.enabled || wireguard_prefix_by_id_.contains(w.id)) continue;
    if (auto prefix = SingleWireGuardIPv4Prefix(w.addresses)) {
      wireguard_prefix_by_id_.try_emplace(w.id, std::move(*prefix));
    }
  }
}

std::string RouteResolver::ResolveAddressSelector(std::string_view selector) const {
  // Networks come before WireGuard, so an id used by both gives the network's cidr.
  if (const std::string* cidr = Find(cidr_by_id_, selector)) {
    return CanonicalPolicySelector(*cidr);
  }
  if (const std::string* prefix = Find(wireguard_prefix_by_id_, selector)) return *prefix;
  return CanonicalPolicySelector(selector);
}

std::string RouteResolver::ResolvePolicySource(std::string_view selector) const {
  // Answered before any look-up, so a network whose id is "any" cannot take over the word. "ANY"
  // does go through the maps and becomes "all" only when no id matches.
  if (selector.empty() || selector == "any") return "all";
  std::string resolved = ResolveAddressSelector(selector);
  return PolicySelectorIsDefault(resolved) ? "all" : resolved;
}

std::string RouteResolver::ResolvePolicyDestination(std::string_view selector) const {
  if (selector.empty() || selector == "any") return {};
  std::string resolved = ResolveAddressSelector(selector);
  return PolicySelectorIsDefault(resolved) ? std::string() : resolved;
}

std::string RouteResolver::ResolveRouteGateway(std::string_view interface_selector,
                                               std::string_view gateway) const {
  // A configured gateway wins even if it is no address; the network's own is then not consulted.
  if (!gateway.empty()) return CanonicalIP(gateway);
  const std::string* found = Find(gateway_by_id_or_name_, interface_selector);
  return found == nullptr ? std::string() : CanonicalIP(*found);
}

std::string RouteResolver::ResolveInterfaceName(std::string_view selector) const {
  const std::string* name = Find(name_by_id_, selector);
  return name == nullptr ? std::string(selector) : *name;
}

StaticRoutePayload BuildStaticRoutePayload(const config::StaticRoute& route,
                                           const RouteResolver& resolver) {
  StaticRoutePayload p;
  p.id = route.id;
  p.destination = CanonicalRouteDestination(route.destination);
  p.gateway = CanonicalIP(route.gateway);  // no fallback to a network's gateway
  p.interface_selector = route.interface;
  p.interface = resolver.ResolveInterfaceName(route.interface);
  p.metric = route.metric;
  return p;
}

PolicyRoutePayload BuildPolicyRoutePayload(const config::PolicyRoute& route,
                                           const RouteResolver& resolver) {
  // Filled by position, in the order PolicyRoutePayload declares its fields. Neighbours share a
  // type, so swapping two of them would compile and put values in the wrong place.
  return PolicyRoutePayload{route.id,
                            resolver.ResolvePolicySource(route.source),
                            resolver.ResolvePolicyDestination(route.destination),
                            route.interface,
                            resolver.ResolveInterfaceName(route.interface),
                            resolver.ResolveRouteGateway(route.interface, route.gateway),
                            route.table,
                            route.priority};
}

WANFailoverPayload BuildWANFailoverPayload(const config::WANFailover& group,
                                           const RouteResolver& resolver) {
  // The empty braces hold the place of `members`, which the loop fills.
  WANFailoverPayload p{group.id, group.probe_profile, {}, group.probe_targets};
  p.members.reserve(group.members.size());
  for (size_t i = 0; i < group.members.size(); ++i) {
    const config::WANFailoverMember& m = group.members[i];
    // Position counts members that set their own metric too: 0, 50, 0 become 100, 50, 300.
    const int64_t metric = m.metric != 0 ? m.metric : 100 * static_cast<int64_t>(i + 1);
    p.members.push_back({m.network_id, resolver.ResolveInterfaceName(m.network_id),
                         CanonicalIP(resolver.ResolveRouteGateway(m.network_id, m.gateway)),
                         metric});
  }
  return p;
}

WANLoadBalancePayload BuildWANLoadBalancePayload(const config::WANLoadBalance& group,
                                                 const RouteResolver& resolver) {
  WANLoadBalancePayload p{group.id,
                          group.metric != 0 ? group.metric : 100,
                          group.probe_profile,
                          {},
                          group.probe_targets};
  p.members.reserve(group.members.size());
  for (const config::WANLoadBalanceMember& m : group.members) {
    // The default weight does not depend on position, unlike a failover metric: weights 0 and 3
    // become 1 and 3.
    p.members.push_back({m.network_id, resolver.ResolveInterfaceName(m.network_id),
                         CanonicalIP(resolver.ResolveRouteGateway(m.network_id, m.gateway)),
                         m.weight != 0 ? m.weight : 1});
  }
  return p;
}

std::string StaticRouteSignature(const StaticRoutePayload& p) {
  return base::Sprintf("%s|%s|%s|%d", p.destination, p.interface, p.gateway, p.metric);
}

std::string PolicyRouteSignature(const PolicyRoutePayload& p) {
  return base::Sprintf("%s|%s|%s|%s|%d|%d", p.source, p.destination, p.interface, p.gateway,
                       p.table, p.priority);
}

namespace {

// Targets are added in their given order, so reordering them changes the signature.
void AppendGroupTail(std::string& sig, const std::vector<std::string>& probe_targets) {
  for (const std::string& target : probe_targets) {
    sig += "|probe:";
    sig += target;
  }
}

}  // namespace

std::string WANFailoverSignature(const WANFailoverPayload& p) {
  std::string sig = p.id;
  if (!p.probe_profile.empty()) sig += "|probe_profile:" + p.probe_profile;
  for (const WANFailoverMemberPayload& m : p.members) {
    sig += base::Sprintf("|%s:%s:%s:%d", m.network_id, m.interface, m.gateway, m.metric);
  }
  AppendGroupTail(sig, p.probe_targets);
  return sig;
}

std::string WANLoadBalanceSignature(const WANLoadBalancePayload& p) {
  // The builder has already applied the default metric, so configured values of 0 and 100 give the
  // same text here.
  std::string sig = base::Sprintf("%s|metric:%d", p.id, p.metric);
  if (!p.probe_profile.empty()) sig += "|probe_profile:" + p.probe_profile;
  for (const WANLoadBalanceMemberPayload& m : p.members) {
    sig += base::Sprintf("|%s:%s:%s:%d", m.network_id, m.interface, m.gateway, m.weight);
  }
  AppendGroupTail(sig, p.probe_targets);
  return sig;
}

}  // namespace corvane::compile
