// Envelopes of the sections of the observability report. Each is stamped with the
// reference time, since the report's members carry no time of their own.
#include <cstdint>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "security/envelope/classify.h"
#include "security/envelope/detail/raw.h"
#include "security/envelope/sources.h"
#include "security/envelope/text.h"
#include "world/text.h"

namespace corvane::envelope {
namespace {

constexpr std::string_view kMetricsPackage = "internal/observability/metrics";

// Features are doubles, so counts are exact up to 2^53 and rounded above it. Arguments should
// already be 64-bit: a plain int converts equally well to both overloads and would not compile as
// ambiguous. The builders cast size() to int64_t for the same reason, because size_t is not the
// same type as uint64_t on every platform.
double Num(int64_t n) { return static_cast<double>(n); }
double Num(uint64_t n) { return static_cast<double>(n); }

// A collapsed text cut to the label limit at a character boundary.
std::string Bounded(std::string_view text) {
  // The cut comes last so that the limit holds for the finished text, including whatever the UTF-8
  // repair changed, and so that it works on valid characters.
  return world::TruncateText(base::ToValidUtf8(NormalizeSummary(text)), kTextLimit);
}

// The separator goes only between parts: {"a", "b"} with "; " gives "a; b", and an empty list
// gives "". Empty parts are kept, so they show up as adjacent separators.
std::string Joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Packet and byte counts, their ratio when there are packets, and the family's flags.
Features CounterFeatures(std::string_view family, const metrics::RuleCounter& c) {
  // A counter with bytes but no packets does reach this point, since the builders skip only those
  // with both at zero. Dividing then would give infinity, and features have to be finite, so the
  // ratio is left out. With 5 packets and 300 bytes it is 60. The null argument means there is no
  // status to judge, but a blocking word in the comment can still set blocked_flow_count to 1,
  // which is a mark and not the number of packets.
  Features f = {{"packet_count", Num(c.packets)}, {"byte_count", Num(c.bytes)}};
  if (c.packets != 0) f["bytes_per_packet"] = Num(c.bytes) / Num(c.packets);
  AddFamilyFeatures(f, family, nullptr, c.comment);
  return f;
}

// Kind, chain and id are passed on as they are, even when empty. The comment is free text of any
// length, so it alone is bounded, and it is left out when empty.
Fields CounterLabels(std::string_view source, const metrics::RuleCounter& c) {
  Fields labels = {{"source", std::string(source)},
                   {"counter_kind", c.kind},
                   {"chain", c.chain},
                   {"rule_id", c.id}};
  if (!c.comment.empty()) labels["counter_comment"] = Bounded(c.comment);
  return labels;
}

// The comparison is exact: "OK" or "up" is not healthy here and still leads to an envelope. The
// score then separates mild from serious, for instance 0.35 for "up" and 0.9 for "down".
bool Healthy(std::string_view status) { return status.empty() || status == "ok"; }

}  // namespace

// 32-bit FNV-1a written as exactly eight hex digits; "a" gives "e40c292c", and empty text gives
// the start value, "811c9dc5". The result becomes part of firewall counter ids, so changing the
// algorithm changes those ids. It only keeps ids apart and is no cryptographic digest: two
// different texts can share a value.
std::string ShortHash(std::string_view text) {
  uint32_t h = 2166136261u;
  for (char c : text) {
    // Without the cast, a byte above 0x7F would be sign-extended where char is signed, 0xE9
    // becoming 0xFFFFFFE9, and the same text would hash differently from one platform to another.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(8, '0');
  // The lowest four bits go to the last position, so the digits read from high to low and leading
  // zeros stay: 0x1f becomes "0000001f".
  for (size_t i = 0; i < 8; ++i) out[7 - i] = kDigits[(h >> (4 * i)) & 0xF];
  return out;
}

// Gives nothing for a counter that has seen no traffic or that FirewallCounterFamily cannot place.
// One nonzero count, packets or bytes, is enough to go on.
std::optional<Envelope> FirewallCounterEnvelope(base::Time reference,
                                                const metrics::RuleCounter& c) {
  if (c.packets == 0 && c.bytes == 0) return std::nullopt;
  std::string family = FirewallCounterFamily(c);
  if (family.empty()) return std::nullopt;
  // Counters can share an id, or have none and share a kind, so the chain and a hash of the
  // comment are added to tell them apart. Id "drop-wan" in chain "input" gives "drop-wan-input-"
  // and eight hex digits. The hash keeps long free text out of the id. The key also names the
  // subject when the counter has no rule id.
  const std::string key =
      world::FirstNonEmpty({c.id, c.kind}) + "-" + c.chain + "-" + ShortHash(c.comment);
  Envelope e = detail::Raw(kMetricsPackage, "rule_counter", reference);
  e.id = "secenv-firewall-counter-" + NormalizeID(key);
  detail::SetRuleSubject(e, c.id, "firewall_counter", key);
  e.summary = FirewallCounterSummary(family, c);
  e.features = CounterFeatures(family, c);
  // The move has to follow the summary and the features, which still read family; moved earlier,
  // it would leave them an unspecified string.
  e.event_family = std::move(family);
  e.source_reference.id = c.id;
  e.labels = CounterLabels("firewall", c);
  e.provenance.router_sources = {"metrics.firewall"};
  return e;
}

// Follows the firewall counter's path, but the family depends on the kind alone, and the key holds
// neither chain nor comment. Two counters with the same kind and id therefore get the same
// envelope id.
std::optional<Envelope> NatCounterEnvelope(base::Time reference, const metrics::RuleCounter& c) {
  if (c.packets == 0 && c.bytes == 0) return std::nullopt;
  std::string family = NatCounterFamily(c.kind);
  if (family.empty()) return std::nullopt;
  std::string key = std::string(base::TrimSpace(c.kind)) + "-" + std::string(base::TrimSpace(c.id));
  // Strips the dashes that an empty part leaves at either end: kind "nptv6" without an id gives
  // "nptv6-" and then "nptv6". The npos check matters because substr would throw if it started
  // there.
  const size_t first = key.find_first_not_of('-');
  key = first == std::string::npos ? std::string()
                                   : key.substr(first, key.find_last_not_of('-') - first + 1);
  Envelope e = detail::Raw(kMetricsPackage, "rule_counter", reference);
  e.id = "secenv-nat-counter-" + NormalizeID(key);
  e.subject_id = "nat_rule:" + world::FirstNonEmpty({c.id, key});
  e.subject_type = "nat_rule";
  e.summary = NatCounterSummary(family, c);
  e.features = CounterFeatures(family, c);
  e.event_family = std::move(family);
  e.source_reference.id = c.id;
  e.labels = CounterLabels("nat", c);
  e.provenance.router_sources = {"metrics.nat"};
  return e;
}

// A finding is reported whatever its counts, so unlike the counters it needs no optional result.
// The raw finding id is kept in the subject, the source reference and the label; only the envelope
// id uses the normalized form.
Envelope WanPrivacyEnvelope(base::Time reference, const metrics::WANPrivacyFinding& f) {
  Envelope e = detail::Raw(kMetricsPackage, "wan_privacy_finding", reference);
  e.id = "secenv-wan-privacy-" + NormalizeID(f.id);
  e.subject_id = "wan_privacy:" + f.id;
  e.subject_type = "wan_privacy_finding";
  e.event_family = "wan_privacy.probe";
  e.source_reference.id = f.id;
  e.summary = f.summary;
  e.features = {{"wan_probe", 1},
                {"severity_score", SeverityScore(f.severity)},
                {"packet_count", Num(f.packets)},
                {"byte_count", Num(f.bytes)}};
  e.labels = {{"source", "wan_privacy"},
              {"kind", "wan_privacy.finding"},
              {"severity", f.severity},
              {"finding_id", f.id}};
  e.provenance.router_sources = {"metrics.wan_privacy"};
  return e;
}

std::optional<Envelope> WanEnvelope(base::Time reference, const metrics::WANMetric& w) {
  if (Healthy(w.status)) return std::nullopt;
  // One key serves the envelope id, the subject and the summary, so a WAN without a network id is
  // named by its interface throughout. Network "wan1" with status "down" reads "WAN wan1 is down".
  const std::string key = world::FirstNonEmpty({w.network_id, w.interface});
  Envelope e = detail::Raw(kMetricsPackage, "wan_metric", reference);
  e.id = "secenv-wan-" + NormalizeID(key);
  e.subject_id = "network:" + key;
  e.subject_type = "wan_network";
  e.event_family = "routing.wan_health";
  e.source_reference.id = key;
  e.summary = "WAN " + key + " is " + w.status;
  // The route flag is inverted so that 1 marks the problem: a present default route gives 0.
  // reason_count is the full number of reasons, even when the joined reason_text label is cut at
  // the limit.
  e.features = {{"severity_score", StatusScore(w.status)},
                {"default_route_missing", w.default_route_present ? 0 : 1},
                {"reason_count", Num(static_cast<int64_t>(w.reasons.size()))}};
  // The gateway label prefers the observed address and uses the configured one only when none was
  // observed.
  e.labels = {{"source", "routing"},
              {"status", w.status},
              {"network_id", w.network_id},
              {"interface", w.interface},
              {"mode", w.mode},
              {"link_state", w.link_state},
              {"oper_state", w.oper_state},
              {"gateway", world::FirstNonEmpty({w.observed_gateway, w.configured_gateway})},
              {"reason_text", Bounded(Joined(w.reasons, "; "))}};
  e.provenance.router_sources = {"metrics.wan", "routing"};
  return e;
}

std::optional<Envelope> GatewayEnvelope(base::Time reference, const metrics::GatewayMetric& g) {
  if (Healthy(g.status)) return std::nullopt;
  const std::string key = world::FirstNonEmpty({g.id, g.network_id}) + "-" + g.gateway;
  Envelope e = detail::Raw(kMetricsPackage, "gateway_metric", reference);
  e.id = "secenv-gateway-" + NormalizeID(key);
  e.subject_id = "gateway:" + key;
  e.subject_type = "gateway";
  e.event_family = "routing.gateway_health";
  e.source_reference.id = key;
  e.summary = "gateway " + world::FirstNonEmpty({g.gateway, key}) + " is " + g.status;
  e.features = {{"severity_score", StatusScore(g.status)},
                {"metric", Num(g.metric)},
                {"reason_count", Num(static_cast<int64_t>(g.reasons.size()))}};
  e.labels = {{"source", "routing"},        {"status", g.status},
              {"network_id", g.network_id}, {"interface", g.interface},
              {"gateway", g.gateway},       {"reason_text", Bounded(Joined(g.reasons, "; "))}};
  e.provenance.router_sources = {"metrics.routing.gateway_monitors", "routing"};
  return e;
}

// Returns at most two envelopes, Wi-Fi before cellular. There is no health check as for WANs and
// gateways: any state that is not blank is reported, "ok" included.
std::vector<Envelope> AccessCapabilityEnvelopes(base::Time reference,
                                                const metrics::AccessMetrics& access) {
  // Pairs a capability with its two names: `word` goes into ids, family and labels, `display` only
  // into the summary. The pointer refers into the caller's `access` and is used only during this
  // call.
  struct Organ {
    const metrics::AccessCapabilityMetrics* capability;
    std::string_view word;
    std::string_view display;
  };
  std::vector<Envelope> out;
  for (const Organ& o :
       {Organ{&access.wifi, "wifi", "Wi-Fi"}, Organ{&access.cellular, "cellular", "Cellular"}}) {
    const metrics::AccessCapabilityMetrics& c = *o.capability;
    const std::string state(base::TrimSpace(c.state));
    if (state.empty()) continue;
    const std::string word(o.word);
    Envelope e = detail::Raw(kMetricsPackage, "access_capability", reference);
    e.id = "secenv-access-" + word;
    e.subject_id = "access:" + word;
    e.subject_type = "router_component";
    e.event_family = "access." + word + ".capability";
    e.source_reference.id = word;
    e.summary = base::Sprintf("%s capability is %s", o.display, state);
    e.features = {{"access_capability", 1},
                  {"interface_count", Num(static_cast<int64_t>(c.interfaces.size()))},
                  {"radio_count", Num(c.radios)},
                  {"modem_count", Num(c.modems)}};
    e.labels = {{"organ", word}, {"status", state}};
    // Backend and interfaces get a label only when they have a value, so a missing label means
    // nothing was reported. Interface names are joined with a comma and no space.
    if (!c.backend.empty()) e.labels["backend"] = c.backend;
    if (!c.interfaces.empty()) e.labels["interfaces"] = Joined(c.interfaces, ",");
    e.provenance.router_sources = {"observability.access", "access.inventory"};
    out.push_back(std::move(e));
  }
  return out;
}

// Configured or enabled policy routes are needed for a result; failover groups alone do not
// trigger one. The envelope id is a constant, since a report has a single routing section. The
// summary says "configured" even if no route is enabled, and the features tell the two apart.
std::optional<Envelope> PolicyRouteEnvelope(base::Time reference,
                                            const metrics::RoutingMetrics& r) {
  if (r.policy_routes_configured == 0 && r.policy_routes_enabled == 0) return std::nullopt;
  Envelope e = detail::Raw(kMetricsPackage, "routing_metrics", reference);
  e.id = "secenv-routing-policy-routes";
  e.subject_id = "router:routing-policy";
  e.subject_type = "router_component";
  e.event_family = "routing.policy_decision";
  e.source_reference.id = "policy-routes";
  e.summary = "policy routing is configured";
  e.features = {{"policy_routes_configured", Num(r.policy_routes_configured)},
                {"policy_routes_enabled", Num(r.policy_routes_enabled)},
                {"failover_groups_enabled", Num(r.failover_groups_enabled)},
                {"failover_members", Num(r.failover_members)}};
  e.labels = {{"source", "routing"}, {"status", "configured"}};
  e.provenance.router_sources = {"metrics.routing", "routing"};
  return e;
}

std::optional<Envelope> ConntrackEnvelope(base::Time reference,
                                          const metrics::ConntrackMetrics& c) {
  // The total alone decides: with zero entries nothing is reported, whatever the other counts say.
  if (c.entries == 0) return std::nullopt;
  Envelope e = detail::Raw(kMetricsPackage, "conntrack_metrics", reference);
  e.id = "secenv-conntrack-state";
  e.subject_id = "router:conntrack";
  e.subject_type = "router_component";
  // A single unreplied entry is enough to change the family; there is no threshold or ratio. The
  // envelope id is the same for both families.
  e.event_family = c.unreplied > 0 ? "conntrack.unreplied_observed" : "conntrack.state_snapshot";
  e.source_reference.id = "conntrack";
  e.summary = "conntrack state table observed";
  e.features = {{"conntrack_entries", Num(c.entries)},
                {"conntrack_tcp", Num(c.tcp)},
                {"conntrack_udp", Num(c.udp)},
                {"conntrack_icmp", Num(c.icmp)},
                {"conntrack_established", Num(c.established)},
                {"conntrack_assured", Num(c.assured)},
                {"conntrack_unreplied", Num(c.unreplied)}};
  e.labels = {{"source", "conntrack"}, {"status", "observed"}};
  e.provenance.router_sources = {"metrics.conntrack", "conntrack"};
  return e;
}

std::optional<Envelope> IntrusionEnvelope(base::Time reference,
                                          const metrics::IntrusionMetrics& i) {
  // A disabled engine is still reported while it has recent alerts, and the intrusion_enabled
  // feature is then 0.
  if (!i.enabled && i.recent_alerts == 0) return std::nullopt;
  // The fallback name keeps the subject usable, "ids:intrusion" when no engine is given. The
  // engine label below keeps the reported value, so it stays empty in that case.
  const std::string engine = world::FirstNonEmpty({i.engine, "intrusion"});
  Envelope e = detail::Raw(kMetricsPackage, "intrusion_metrics", reference);
  e.id = "secenv-intrusion-status";
  e.subject_id = "ids:" + engine;
  e.subject_type = "ids_engine";
  e.event_family = "ids.suricata_status";
  e.source_reference.id = engine;
  e.summary = "intrusion detection status is " + world::FirstNonEmpty({i.status, "unknown"});
  e.features = {{"intrusion_enabled", i.enabled ? 1 : 0},
                {"intrusion_recent_alerts", Num(i.recent_alerts)},
                {"intrusion_high_severity", Num(i.high_severity)},
                {"intrusion_blocked_alerts", Num(i.blocked_alerts)},
                {"intrusion_allowed_alerts", Num(i.allowed_alerts)},
                {"intrusion_rule_sources", Num(i.rule_sources)},
                {"intrusion_enabled_sources", Num(i.enabled_sources)},
                {"intrusion_custom_rules", Num(i.custom_rules)},
                {"intrusion_suppressions", Num(i.suppressions)},
                {"intrusion_minimum_severity", Num(i.minimum_severity)}};
  e.labels = {{"source", "intrusion"},
              {"engine", i.engine},
              {"mode", i.mode},
              {"response_mode", i.response_mode},
              {"status", i.status}};
  e.provenance.router_sources = {"metrics.intrusion", "suricata"};
  return e;
}

std::optional<Envelope> VpnEnvelope(base::Time reference, const metrics::VPNMetrics& v) {
  // Peers decide, not interfaces: a WireGuard interface without any peer produces no envelope. The
  // status is copied to a label and does not influence the result.
  if (v.wireguard_peers == 0 && v.active_wireguard_peers == 0) return std::nullopt;
  Envelope e = detail::Raw(kMetricsPackage, "vpn_metrics", reference);
  e.id = "secenv-wireguard-peers";
  e.subject_id = "vpn:wireguard";
  e.subject_type = "vpn_service";
  e.event_family = "vpn.wireguard_peer";
  e.source_reference.id = "wireguard";
  e.summary = "WireGuard peer state observed";
  e.features = {{"wireguard_interfaces", Num(v.wireguard_interfaces)},
                {"wireguard_peers", Num(v.wireguard_peers)},
                {"active_wireguard_peers", Num(v.active_wireguard_peers)}};
  e.labels = {{"source", "vpn"}, {"status", v.status}};
  e.provenance.router_sources = {"metrics.vpn", "wireguard"};
  return e;
}

}  // namespace corvane::envelope
