// The WAN half of the safety gate: whether an explicit inbound rule keeps a management
// port open to the WAN side for sources that are not the router's own internal networks.
#include <algorithm>
#include <string>
#include <utility>

#include "base/netaddr/hostport.h"
#include "base/text.h"
#include "config/config.h"
#include "router/service/safety/gate.h"
#include "router/validate/prefix_overlap_index.h"

namespace corvane::service {
namespace {

// Part of every set that ManagementPorts builds, so a rule that opens only port 22 is enough for
// the gate, whatever port the API uses.
constexpr int64_t kSSHPort = 22;

// The prefix a WireGuard address, allowed IP or alias value stands for, if any.
std::optional<netaddr::Prefix> RecoveryPrefix(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  if (auto addr = netaddr::ParseAddr(text)) return netaddr::PrefixFrom(*addr, addr->BitLen());
  if (auto prefix = netaddr::ParsePrefix(text)) return prefix->Masked();
  return std::nullopt;
}

// An empty protocol counts as all protocols. A udp rule does not count, since SSH needs TCP.
bool ProtocolCarriesManagement(std::string_view protocol) {
  return protocol.empty() || protocol == "all" || protocol == "tcp" || protocol == "tcp_udp";
}

// An index of the blocked prefixes: a rule walk then stays near-linear however many
// internal networks and peers there are.
validate::PrefixOverlapIndex BlockedIndex(const std::vector<netaddr::Prefix>& prefixes) {
  validate::PrefixOverlapIndex index;
  // The names are just list positions. Blocks asks only whether some entry overlaps, so they are
  // never read back.
  for (size_t i = 0; i < prefixes.size(); ++i) index.Insert(std::to_string(i), prefixes[i]);
  return index;
}

bool Blocks(const validate::PrefixOverlapIndex& blocked, const netaddr::Prefix& prefix) {
  return !blocked.Overlapping(prefix, 1).empty();
}

bool PortsCoverManagement(const std::vector<std::string>& entries, const std::set<int64_t>& ports) {
  // A rule without ports applies to all of them, so it covers the management ports too.
  if (entries.empty()) return true;
  return std::ranges::any_of(
      entries, [&](const std::string& entry) { return PortSpecCoversAny(entry, ports); });
}

}  // namespace

void AppendRecoveryBlockedPrefix(std::vector<netaddr::Prefix>& prefixes, std::string_view text) {
  if (auto prefix = RecoveryPrefix(text)) prefixes.push_back(*prefix);
}

RecoveryAliasPrefixes RecoveryAddressAliasPrefixes(
    const std::vector<config::AddressAlias>& aliases) {
  RecoveryAliasPrefixes out;
  for (const auto& alias : aliases) {
    if (alias.id.empty()) continue;
    // The entry is created even if no value parses. SourceAllowsWANRecovery then finds a known but
    // empty alias and refuses it, instead of treating its id as an unknown source.
    std::vector<netaddr::Prefix>& prefixes = out[alias.id];
    prefixes.clear();  // a later alias of the same id replaces an earlier one
    for (const auto& value : alias.values) AppendRecoveryBlockedPrefix(prefixes, value);
    for (const auto& value : alias.resolved_values) AppendRecoveryBlockedPrefix(prefixes, value);
  }
  return out;
}

RecoveryRoleMap RecoveryRoles(const config::Config& cfg) {
  RecoveryRoleMap roles;
  for (const auto& network : cfg.networks) {
    if (!network.id.empty()) roles[network.id] = network.interface.role;
  }
  for (const auto& wg : cfg.vpn.wireguard.interfaces) {
    // Runs after the networks, so an enabled WireGuard interface that shares an id with a network
    // takes over its role.
    if (wg.enabled && !wg.id.empty()) roles[wg.id] = "vpn";
  }
  return roles;
}

RecoveryIDSet WANNetworkIDs(const config::Config& cfg) {
  RecoveryIDSet ids;
  for (const auto& network : cfg.networks) {
    if (network.interface.role == "wan") ids.insert(network.id);
  }
  return ids;
}

std::vector<netaddr::Prefix> RecoveryBlockedPrefixList(const config::Config& cfg) {
  std::vector<netaddr::Prefix> prefixes;
  for (const auto& network : cfg.networks) {
    // WAN networks stay out of the list, because sources there are the ones the gate wants to
    // keep.
    if (network.interface.role != "lan" && network.interface.role != "opt") continue;
    if (auto cidr = netaddr::ParsePrefix(network.cidr)) prefixes.push_back(cidr->Masked());
  }
  for (const auto& wg : cfg.vpn.wireguard.interfaces) {
    if (!wg.enabled) continue;
    for (const auto& address : wg.addresses) AppendRecoveryBlockedPrefix(prefixes, address);
    for (const auto& peer : wg.peers) {
      if (!peer.enabled) continue;
      // Peer ranges count as internal as well: traffic from them comes through the tunnel and not
      // directly from the WAN.
      for (const auto& ip : peer.allowed_ips) AppendRecoveryBlockedPrefix(prefixes, ip);
    }
  }
  return prefixes;
}

std::set<int64_t> ManagementPorts(std::string_view management_listen) {
  std::set<int64_t> ports{kSSHPort};
  if (auto split = netaddr::SplitHostPort(management_listen)) {
    // A listen port of 8443 gives {22, 8443}. If the address does not split or the port is not a
    // number, only 22 is left.
    if (auto port = base::ParseInt(split->port)) ports.insert(*port);
  }
  return ports;
}

bool InputRuleCanMatchWAN(const RecoveryRoleMap& roles, const RecoveryIDSet& wan_ids,
                          const config::FirewallRule& rule) {
  // The most specific setting decides: the interface list, then the single interface, then the
  // source. One WAN entry in the list is enough, even beside LAN entries.
  if (!rule.interfaces.empty()) {
    return std::ranges::any_of(rule.interfaces, [&](const std::string& entry) {
      return wan_ids.contains(base::TrimSpace(entry));
    });
  }
  if (!rule.interface.empty()) return wan_ids.contains(rule.interface);
  auto role = roles.find(base::TrimSpace(rule.source));
  // A source that names a non-WAN network ties the rule to that side. Anything else, such as a
  // prefix or "any", can arrive on the WAN, and SourceAllowsWANRecovery judges it later.
  return role == roles.end() || role->second == "wan";
}

bool SourceAllowsWANRecovery(std::string_view source, const RecoveryRoleMap& roles,
                             const RecoveryAliasPrefixes& aliases,
                             const validate::PrefixOverlapIndex& blocked) {
  source = base::TrimSpace(source);
  if (source.empty() || source == "any" || source == "0.0.0.0/0" || source == "::/0") return true;
  // Network and WireGuard ids are looked up before aliases, so an id used for both is judged by
  // its role.
  if (auto role = roles.find(source); role != roles.end()) return role->second == "wan";
  if (auto alias = aliases.find(source); alias != aliases.end()) {
    const auto& prefixes = alias->second;
    return !prefixes.empty() && std::ranges::none_of(prefixes, [&](const netaddr::Prefix& p) {
      return Blocks(blocked, p);
    });
  }
  if (auto addr = netaddr::ParseAddr(source)) {
    // A prefix never contains an address with a zone.
    return !addr->Zone().empty() || !Blocks(blocked, netaddr::PrefixFrom(*addr, addr->BitLen()));
  }
  if (auto prefix = netaddr::ParsePrefix(source)) return !Blocks(blocked, *prefix);
  return true;
}

bool PortSpecCoversAny(std::string_view entry, const std::set<int64_t>& ports) {
  entry = base::TrimSpace(entry);
  const size_t dash = entry.find('-');
  // Without a dash, find gives npos and substr keeps the whole entry, so "22" is read as the range
  // 22 to 22.
  auto low = base::ParseInt(base::TrimSpace(entry.substr(0, dash)));
  auto high = dash == std::string_view::npos
                  ? low
                  : base::ParseInt(base::TrimSpace(entry.substr(dash + 1)));
  if (!low || !high) return false;
  // Both ends are included: "8000-9000" covers 8443, while a reversed "9000-8000" covers nothing.
  return std::ranges::any_of(ports, [&](int64_t p) { return *low <= p && p <= *high; });
}

bool HasExplicitWANManagementAllow(const config::Config& cfg) {
  const RecoveryRoleMap roles = RecoveryRoles(cfg);
  const RecoveryIDSet wan_ids = WANNetworkIDs(cfg);
  const validate::PrefixOverlapIndex blocked = BlockedIndex(RecoveryBlockedPrefixList(cfg));
  const RecoveryAliasPrefixes aliases =
      RecoveryAddressAliasPrefixes(cfg.firewall.aliases.addresses);
  const std::set<int64_t> ports = ManagementPorts(cfg.system.management_listen);
  // Many rules share a source; an alias source costs one overlap test per value.
  std::map<std::string_view, bool, std::less<>> source_verdicts;
  for (const auto& rule : cfg.firewall.rules) {
    if (!rule.enabled || rule.direction != "in" || rule.action != "allow") continue;
    // A rule with a schedule may not be in force when access is needed, so it does not count as a
    // way in.
    if (!base::TrimSpace(rule.schedule).empty()) continue;
    if (!InputRuleCanMatchWAN(roles, wan_ids, rule)) continue;
    if (!ProtocolCarriesManagement(rule.protocol)) continue;
    // The keys are views into the rules of cfg, which outlives the map. The false is a
    // placeholder, replaced at once when the source is new.
    auto [verdict, fresh] = source_verdicts.try_emplace(rule.source, false);
    if (fresh) verdict->second = SourceAllowsWANRecovery(rule.source, roles, aliases, blocked);
    if (!verdict->second) continue;
    if (PortsCoverManagement(rule.ports, ports)) return true;
  }
  return false;
}

}  // namespace corvane::service
