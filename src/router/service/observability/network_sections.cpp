/*
 * Builds the report's network sections by filling a fresh record from the data it is handed and
 * from the normalised configuration. For a WAN record, interface metrics and default routes are
 * first indexed by interface name; then the link is judged and after it the routes, each step
 * appending reasons and only worsening the status, from "ok" through "warning" to "down". The DNS,
 * DHCP and VPN sections mix configured counts with observed ones, while the connection-tracking
 * section comes from its report alone. The lookup tables hold views and pointers into the
 * arguments, so they must not outlive the call that builds them.
 */
#include "router/service/observability/network_sections.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "config/config.h"
#include "config/dns_rules.h"
#include "dhcpdns/unbound/render.h"
#include "router/service/detail/common.h"
#include "router/service/wan/routing_probe.h"

namespace corvane::service {
namespace {

// The match is on exact text, so an IPv6 default written as "::/0" is not one of these.
bool IsDefaultDestination(std::string_view destination) {
  return destination == "0.0.0.0/0" || destination == "default";
}

// BuildWANMetrics and DefaultRoutePresent both filter with this test, so they agree on which
// routes count.
bool MainTableDefaultRoute(const routes::Route& route) {
  return IsDefaultDestination(route.destination) && RouteInMainTable(route);
}

// The link part of a WAN record: status and reasons from its interface metric.
void JudgeLink(metrics::WANMetric& out, const metrics::InterfaceMetric* iface) {
  // Null means that no metric carries the interface's name. It is handled like a metric marked not
  // present: the record is down with one reason, and its link and operational states are left
  // unfilled.
  if (iface == nullptr || !iface->present) {
    out.status = "down";
    out.reasons.emplace_back("interface is not present");
    return;
  }
  out.link_state = iface->link_state;
  out.oper_state = iface->oper_state;
  const std::string& link = iface->link_state;
  // The reason quotes the word itself, so "lowerlayerdown" stays distinguishable from a plain
  // "down". The operational state is copied above but plays no part in the verdict.
  if (link == "down" || link == "dormant" || link == "notpresent" || link == "lowerlayerdown") {
    out.status = "down";
    out.reasons.push_back("link is " + link);
  } else if (link.empty() || link == "unknown") {
    out.status = "warning";
    out.reasons.emplace_back("link state is unknown");
  }
  // This check comes after the link words so that a lost carrier overrides a mere warning: an
  // "unknown" link with carrier false ends as "down" with both reasons. An absent carrier value
  // says nothing and changes nothing.
  if (iface->carrier.has_value() && !*iface->carrier) {
    out.status = "down";
    out.reasons.emplace_back("carrier is down");
  }
}

// Network ids of the members of enabled failover and load-balance groups: their default
// routes are the WAN health task's to set, not the configured gateway's.
std::unordered_set<std::string_view> GroupMembers(const config::Config& cfg) {
  // The ids are views into cfg, which must outlive the set. A network listed in several groups is
  // held once.
  std::unordered_set<std::string_view> out;
  for (const auto& group : cfg.routing.failover) {
    if (!group.enabled) continue;
    for (const auto& m : group.members) out.insert(m.network_id);
  }
  for (const auto& group : cfg.routing.load_balance) {
    if (!group.enabled) continue;
    for (const auto& m : group.members) out.insert(m.network_id);
  }
  return out;
}

void AddRouteReason(metrics::WANMetric& out, std::string reason) {
  // Only "ok" is lowered, so a route problem cannot turn a link that is already "down" back into a
  // "warning". The reason is added either way.
  if (out.status == "ok") out.status = "warning";
  out.reasons.push_back(std::move(reason));
}

void JudgeDefaultRoutes(metrics::WANMetric& out, const std::vector<routes::Route>* defaults,
                        const config::NetworkConfig& network, bool group_member) {
  // Null stands for no default route on this interface. A non-null list has at least one element,
  // because the caller creates a list only when it has a route to put in it; the front() call
  // below relies on that.
  if (defaults == nullptr) {
    // Mode "none" expects no default route, so its absence is no reason for a warning.
    if (network.interface.mode != "none") AddRouteReason(out, "default route is not present");
    return;
  }
  out.default_route_present = true;
  // The lowest metric wins, and the strict comparison keeps the first of equals. With metrics 200
  // and 100, the gateway of the second route is reported.
  const routes::Route* best = &defaults->front();
  for (const routes::Route& r : *defaults) {
    if (r.metric < best->metric) best = &r;
  }
  out.observed_gateway = best->gateway;
  if (defaults->size() > 1) AddRouteReason(out, "multiple main-table default routes are present");
  // The search covers the whole list, not just the best route, and asks for metric 0 exactly. The
  // right gateway at metric 100 therefore still gives the warning, unless the network is a group
  // member.
  if (!network.interface.gateway.empty() && !group_member &&
      !DefaultRoutePresent(*defaults, network.interface.name, network.interface.gateway, 0)) {
    AddRouteReason(out, "configured default gateway is not the observed main-table route");
  }
}

void CountShieldFeeds(metrics::DNSMetrics& m, const config::DNSShieldConfig& shield) {
  std::unordered_map<std::string_view, bool> enabled;  // id -> has a kept status
  for (const auto& feed : shield.feeds) {
    if (!feed.enabled) continue;
    ++m.shield_feeds_enabled;
    enabled.emplace(feed.id, false);
  }
  std::optional<base::Time> latest;
  for (const auto& status : shield.feed_statuses) {
    auto it = enabled.find(status.feed_id);
    // A status may remain for a feed that is switched off or no longer configured; it must affect
    // neither the counts nor the latest update time.
    if (it == enabled.end()) continue;
    it->second = true;
    if (status.status == "ok") {
      ++m.shield_feeds_healthy;
    } else if (status.status == "error") {
      ++m.shield_feeds_failed;
    } else {
      // Any word other than "ok" and "error", the empty one included, counts as pending.
      ++m.shield_feeds_pending;
    }
    // Times are compared parsed, since text order fails across differing offsets, but the original
    // text is what gets reported. A time that does not parse is left out here, though its status
    // has been counted.
    auto at = base::ParseRFC3339(status.updated_at);
    if (at && (!latest || latest->Before(*at))) {
      latest = *at;
      m.shield_feeds_last_updated = status.updated_at;
    }
  }
  // An enabled feed without a status has not reported yet. With feeds a and b enabled and only a
  // status "ok" for a, the result is one healthy and one pending.
  for (const auto& [id, seen] : enabled) {
    if (!seen) ++m.shield_feeds_pending;
  }
}

int64_t UpstreamServers(const config::DNSConfig& dns) {
  if (dns.privacy.transport == "dot") {
    // If the DNS-over-TLS list cannot be built, control falls through and the plain servers are
    // counted instead.
    if (auto tls = config::DNSTLSUpstreams(dns)) return static_cast<int64_t>(tls->size());
  }
  return static_cast<int64_t>(config::DNSPlainUpstreamServers(dns).size());
}

}  // namespace

DNSSECState DNSSECOfNormal(const config::Config& normal) {
  auto rendered = unbound::RenderNormalized(normal);
  if (!rendered) {
    return {.validation = false,
            .status = normal.dns.privacy.transport == "dot" ? "degraded" : "disabled"};
  }
  // A successful render with the resolver or DNSSEC off is a choice, hence "disabled"; "degraded"
  // is kept for a render that failed.
  const bool validation = rendered->enabled && rendered->dnssec;
  return {.validation = validation, .status = validation ? "ok" : "disabled"};
}

bool DefaultRoutePresent(const std::vector<routes::Route>& routes, std::string_view interface,
                         std::string_view gateway, int64_t metric) {
  return std::ranges::any_of(routes, [&](const routes::Route& r) {
    // Interface and gateway are compared as text, so two spellings of one address do not match.
    return MainTableDefaultRoute(r) && r.interface == interface && r.gateway == gateway &&
           (metric < 0 || r.metric == metric);
  });
}

std::vector<metrics::WANMetric> BuildWANMetrics(
    const std::vector<metrics::InterfaceMetric>& interfaces,
    const std::vector<routes::Route>& routes, const config::Config& normal) {
  std::unordered_map<std::string_view, const metrics::InterfaceMetric*> by_name;
  // If a name occurs twice, emplace keeps the first metric. The pointers refer to elements of the
  // argument, which is not changed here.
  for (const auto& m : interfaces) by_name.emplace(m.name, &m);
  std::unordered_map<std::string_view, std::vector<routes::Route>> defaults;
  for (const routes::Route& r : routes) {
    // A route without an interface name cannot be assigned to a WAN, so it is dropped before
    // grouping.
    if (r.interface.empty() || !MainTableDefaultRoute(r)) continue;
    defaults[r.interface].push_back(r);
  }
  const auto members = GroupMembers(normal);
  std::vector<metrics::WANMetric> out;
  for (const config::NetworkConfig& network : normal.networks) {
    if (network.interface.role != "wan") continue;
    metrics::WANMetric m;
    m.network_id = network.id;
    m.interface = network.interface.name;
    m.mode = network.interface.mode;
    // Both judging steps start from this value and only worsen it; AddRouteReason changes the
    // status only if it finds exactly "ok".
    m.status = "ok";
    m.configured_gateway = network.interface.gateway;
    auto iface = by_name.find(network.interface.name);
    // The link goes first so that its reasons precede the route reasons in the record.
    JudgeLink(m, iface == by_name.end() ? nullptr : iface->second);
    auto found = defaults.find(network.interface.name);
    JudgeDefaultRoutes(m, found == defaults.end() ? nullptr : &found->second, network,
                       members.contains(network.id));
    out.push_back(std::move(m));
  }
  return out;
}

metrics::DHCPMetrics BuildDHCPMetrics(const leases::ListResult& leases,
                                      const config::Config& normal) {
  metrics::DHCPMetrics m;
  // Roles are not looked at, so WAN networks count too. Options and static leases are added even
  // where the network's DHCP server is off, and static leases have no filter at all.
  for (const config::NetworkConfig& network : normal.networks) {
    if (network.dhcp.enabled) ++m.enabled_networks;
    if (network.dhcp.relay.enabled) ++m.relay_networks;
    m.custom_options +=
        detail::CountIf(network.dhcp.options, [](const auto& o) { return o.enabled; });
    m.static_leases += static_cast<int64_t>(network.dhcp.static_leases.size());
  }
  m.total_leases = static_cast<int64_t>(leases.leases.size());
  m.active_leases = detail::CountIf(leases.leases, [](const leases::Lease& l) { return l.active; });
  m.warnings = static_cast<int64_t>(leases.warnings.size());
  return m;
}

metrics::DNSMetrics BuildDNSMetrics(const std::vector<dnsmasq::QueryLogEntry>& queries,
                                    const std::optional<base::Error>& query_error,
                                    const config::Config& normal) {
  // This overload renders the resolver configuration on each call. A caller that already holds the
  // DNSSEC state for this configuration can pass it to the other overload and skip the render.
  return BuildDNSMetrics(queries, query_error, normal, DNSSECOfNormal(normal));
}

metrics::DNSMetrics BuildDNSMetrics(const std::vector<dnsmasq::QueryLogEntry>& queries,
                                    const std::optional<base::Error>& query_error,
                                    const config::Config& normal, const DNSSECState& dnssec) {
  const config::DNSConfig& dns = normal.dns;
  metrics::DNSMetrics m;
  m.domain = dns.domain;
  m.upstream_servers = UpstreamServers(dns);
  m.provider = dns.privacy.provider;
  m.transport = dns.privacy.transport;
  m.encrypted = dns.privacy.transport == "dot";
  m.leak_protection = dns.privacy.leak_protection;
  m.custody_protection = dns.privacy.leak_protection;
  m.dnssec_validation = dnssec.validation;
  m.dnssec_status = dnssec.status;
  // Host records are counted whole, whereas record sets and zones count only when enabled.
  m.host_records = static_cast<int64_t>(dns.hosts.size());
  m.record_sets = detail::CountIf(dns.records, [](const auto& r) { return r.enabled; });
  m.local_zones =
      detail::CountIf(dns.zones, [](const auto& z) { return z.enabled && z.mode == "local"; });
  m.forward_zones =
      detail::CountIf(dns.zones, [](const auto& z) { return z.enabled && z.mode == "forward"; });
  for (const config::DNSDevicePolicy& p : dns.device_policies) {
    if (!p.enabled) continue;
    ++m.device_policies;
    // An enabled policy with any other word, such as an empty one, enters neither group, so
    // resolved and blocked can add up to less than the total.
    if (p.resolve_status == "resolved" || p.resolve_status == "partial") {
      ++m.device_policies_resolved;
    } else if (p.resolve_status == "blocked" || p.resolve_status == "unresolved") {
      ++m.device_policies_blocked;
    }
  }
  m.query_count = static_cast<int64_t>(queries.size());
  // On a failed read the count is still the size of the list given; this word is what tells an
  // empty log from an unreadable one.
  m.query_counter = query_error ? "unavailable" : "ok";
  m.security_enabled = dns.security.enabled;
  m.security_blocked_domains = static_cast<int64_t>(dns.security.blocked_domains.size());
  m.security_allowed_domains = static_cast<int64_t>(dns.security.allowed_domains.size());
  m.security_sinkhole = dns.security.sinkhole_address;
  if (m.security_sinkhole.empty() && (dns.security.enabled || dns.shield.enabled)) {
    m.security_sinkhole = "0.0.0.0";
  }
  const config::DNSShieldConfig& shield = dns.shield;
  m.shield_enabled = shield.enabled;
  m.shield_block_ads = shield.block_ads;
  m.shield_block_telemetry = shield.block_telemetry;
  m.shield_auto_refresh = shield.auto_refresh;
  m.shield_refresh_interval = shield.refresh_interval;
  m.shield_builtin_domains =
      static_cast<int64_t>(config::DNSShieldBuiltinBlockedDomains(shield).size());
  m.shield_managed_domains = static_cast<int64_t>(shield.managed_blocked_domains.size());
  m.shield_feeds_configured = static_cast<int64_t>(shield.feeds.size());
  // The helper increments the feed counters in place, so it must run just once on a record.
  CountShieldFeeds(m, shield);
  return m;
}

std::vector<metrics::MetricCounter> MetricCounters(
    const std::map<std::string, int64_t, std::less<>>& counts) {
  std::vector<metrics::MetricCounter> out;
  out.reserve(counts.size());
  for (const auto& [name, count] : counts) out.push_back({name, count});
  // The map is in name order already, so a stable sort by count keeps names ascending.
  std::ranges::stable_sort(out, [](const auto& a, const auto& b) { return a.count > b.count; });
  return out;
}

metrics::ConntrackMetrics BuildConntrackMetricsFromReport(const conntrack::Report& report) {
  metrics::ConntrackMetrics m;
  std::map<std::string, int64_t, std::less<>> protocols;
  std::map<std::string, int64_t, std::less<>> states;
  for (const conntrack::Entry& e : report.entries) {
    // Lower-casing makes "TCP" and "tcp" one protocol, both in the fixed counters and in the named
    // ones.
    std::string protocol = base::AsciiLower(e.protocol);
    if (protocol == "tcp") ++m.tcp;
    if (protocol == "udp") ++m.udp;
    // Both ICMP versions share this counter, but the protocol list below keeps them apart by name.
    if (protocol == "icmp" || protocol == "icmpv6") ++m.icmp;
    if (base::AsciiLower(e.state) == "established") ++m.established;
    if (e.assured) ++m.assured;
    if (!e.seen_reply) ++m.unreplied;
    m.packets += e.original.packets + e.reply.packets;
    m.bytes += e.original.bytes + e.reply.bytes;
    // The string is moved into the map key, so nothing after this line may read it.
    ++protocols[protocol.empty() ? std::string("unknown") : std::move(protocol)];
    // States keep the spelling they came with, unlike the comparison with "established" above,
    // which ignores case.
    ++states[e.state.empty() ? std::string("stateless") : e.state];
  }
  m.entries = static_cast<int64_t>(report.entries.size());
  m.status = report.status.empty() ? "ok" : report.status;
  m.source = report.source;
  m.sample_limit = report.limit == 0 ? 500 : report.limit;
  m.sampled = report.sampled;
  m.parse_warnings = report.parse_warnings;
  m.table_count = report.table_count;
  m.table_max = report.table_max;
  m.table_usage_percent = report.table_usage_percent;
  m.reasons = report.reasons;
  m.protocols = MetricCounters(protocols);
  m.states = MetricCounters(states);
  return m;
}

metrics::VPNMetrics BuildVPNMetrics(const std::vector<wireguard::PeerStatus>& peers,
                                    const config::Config& normal) {
  metrics::VPNMetrics m;
  std::unordered_set<std::string> configured;
  for (const config::WireGuardInterface& iface : normal.vpn.wireguard.interfaces) {
    if (!iface.enabled) continue;
    ++m.wireguard_interfaces;
    for (const config::WireGuardPeer& peer : iface.peers) {
      // The key joins interface and public key, so one public key on two interfaces makes two
      // peers, while a repeated pair counts once. Peers of a disabled interface were skipped
      // above.
      if (peer.enabled) configured.insert(iface.name + "|" + peer.public_key);
    }
  }
  m.wireguard_peers = static_cast<int64_t>(configured.size());
  std::unordered_set<std::string> active;
  for (const wireguard::PeerStatus& p : peers) {
    if (!p.observed || !p.active) continue;
    std::string key = p.interface + "|" + p.public_key;
    // Statuses of peers that are not configured and enabled are ignored, and the set absorbs
    // repeats, so the active count cannot exceed the configured one.
    if (configured.contains(key)) active.insert(std::move(key));
  }
  m.active_wireguard_peers = static_cast<int64_t>(active.size());
  if (m.wireguard_interfaces == 0) {
    m.status = "disabled";
  } else {
    // One active peer is enough for "ok", however many are configured. An interface without
    // enabled peers is "ok" too, as there is nobody to wait for; the warning needs configured
    // peers with none active.
    m.status = m.active_wireguard_peers > 0 || m.wireguard_peers == 0 ? "ok" : "warning";
  }
  return m;
}

}  // namespace corvane::service
