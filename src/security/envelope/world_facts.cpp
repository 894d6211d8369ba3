/*
 * Turns a security envelope into a world fact by copying some fields and deriving the rest. The
 * kind comes first, from the event family and for some families from labels or the subject type,
 * because the fact's family and severity are then worked out from that kind. Labels that steer a
 * choice are read through FirstLabel, so they are compared trimmed and in lower case. The
 * assembled fact goes through NormalizeFact as the last step. Apart from constant tables nothing
 * is shared between calls.
 */
#include "security/envelope/world_facts.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "world/features.h"
#include "world/hash.h"
#include "world/normalize.h"
#include "world/vocabulary.h"

namespace corvane::envelope {
namespace {

// Looks for the words anywhere in the text, not as whole words, and with case counting:
// "rule_shadowed" matches "shadow".
bool Has(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// The first of the named labels whose trimmed value is not empty, lower-cased.
std::string FirstLabel(const Envelope& e, std::initializer_list<std::string_view> names) {
  // The order of the names is their priority. A missing or blank label passes the turn to the next
  // name, so a status of " " with a health of "healthy" gives "healthy".
  for (std::string_view name : names) {
    auto it = e.labels.find(std::string(name));
    if (it == e.labels.end()) continue;
    const std::string_view v = base::TrimSpace(it->second);
    if (!v.empty()) return base::ToLower(v);
  }
  return {};
}

// With none of the three labels set, the status is empty, matches no word and gives the degraded
// kind.
std::string HealthKind(const Envelope& e, std::string_view healthy, std::string_view degraded) {
  const std::string status = FirstLabel(e, {"status", "state", "health"});
  return std::string(Has(status, {"healthy", "ok", "active"}) ? healthy : degraded);
}

// The subject type is looked at before the status, so a service whose status is "down" is still
// reported as observed. For a peer, having no status label means active, the reverse of the
// default in HealthKind.
std::string VPNPeerKind(const Envelope& e) {
  if (base::TrimLower(e.subject_type) == "vpn_service") return "world.vpn.service.observed";
  const std::string status = FirstLabel(e, {"status", "state"});
  return Has(status, {"stale", "down", "inactive"}) ? "world.vpn.peer.stale"
                                                    : "world.vpn.peer.active";
}

// An envelope with neither label counts as free of interference, but a text that matches no group
// falls to the strongest kind: "dns tampering" gives suspected interference.
std::string IntegrityKind(const Envelope& e) {
  const std::string verdict = FirstLabel(e, {"verdict", "status"});
  if (verdict.empty() || Has(verdict, {"no_interference", "no-interference"})) {
    return "world.integrity.no_interference_detected";
  }
  if (Has(verdict, {"local_router_policy", "local-router-policy"})) {
    return "world.integrity.local_policy_detected";
  }
  if (Has(verdict, {"inconclusive", "site_may_be_down", "site-may-be-down"})) {
    return "world.integrity.inconclusive";
  }
  return "world.integrity.interference_suspected";
}

// The first matching group wins, so a kind holding both "shadow" and "block" is a shadowed rule.
// An empty or unknown kind, such as "non_terminal_log", ends as a conflict.
std::string FirewallFindingKind(const Envelope& e) {
  const std::string kind = FirstLabel(e, {"finding_kind", "kind", "type"});
  if (Has(kind, {"shadow"})) return "world.firewall.rule.shadowed";
  if (Has(kind, {"conflict", "contradiction"})) return "world.firewall.rule.conflict";
  if (Has(kind, {"block", "drop"})) return "world.firewall.flow.blocked";
  return "world.firewall.rule.conflict";
}

std::string WorldKind(const Envelope& e) {
  // Families whose kind does not depend on labels. The array size is the number of rows and has to
  // be raised with a new row, or the extra initialiser does not compile.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kKinds = {{
      {"dns.query", "world.dns.query.observed"},
      {"dns.suspicious_query", "world.dns.domain.blocked"},
      {"nat.nptv6", "world.nat.nptv6.observed"},
      {"nat.bypass", "world.nat.bypass.observed"},
      {"nat.forward", "world.nat.forward.observed"},
      {"nat.outbound", "world.nat.outbound.observed"},
      {"nat.one_to_one", "world.nat.one_to_one.observed"},
      {"nat.reflection", "world.nat.reflection.observed"},
      {"mesh.peer_event", "world.mesh.peer.observed"},
      {"device.dhcp_lease", "world.dhcp.lease.observed"},
      {"device.neighbor_observed", "world.device.observed"},
      {"wan_privacy.probe", "world.wan.privacy.probe"},
      {"router.local_alert", "world.router.alert.observed"},
      {"diagnostics.result", "world.diagnostic.completed"},
      {"ids.suricata_alert", "world.ids.alert.observed"},
      {"ids.suricata_status", "world.ids.status.observed"},
      {"routing.wan_failover", "world.wan.failover.observed"},
      {"routing.wan_load_balance", "world.wan.load_balance.observed"},
      {"routing.policy_decision", "world.routing.policy.configured"},
      {"firewall.flow.blocked", "world.firewall.flow.blocked"},
      {"firewall.inter_vlan_attempt", "world.firewall.flow.blocked"},
      {"firewall.flow.observed", "world.firewall.flow.observed"},
      {"firewall.flow.allowed_unusual", "world.firewall.flow.allowed_unusual"},
      {"security.ip_reputation", "world.security.ip_reputation.enabled"},
      {"security.ip_reputation.blocked_flow", "world.security.ip_reputation.flow.blocked"},
      {"conntrack.state_snapshot", "world.conntrack.state.observed"},
      {"conntrack.unreplied_observed", "world.conntrack.unreplied.observed"},
  }};
  const std::string family = base::TrimLower(e.event_family);
  if (family.empty()) return "world.router.event";
  for (const auto& [f, kind] : kKinds) {
    if (f == family) return std::string(kind);
  }
  if (family == "routing.wan_health") {
    return HealthKind(e, "world.wan.health.healthy", "world.wan.health.degraded");
  }
  if (family == "routing.gateway_health") {
    return HealthKind(e, "world.gateway.healthy", "world.gateway.degraded");
  }
  if (family == "vpn.wireguard_peer") return VPNPeerKind(e);
  if (family == "integrity.result") return IntegrityKind(e);
  if (family == "firewall.rule_analysis") return FirewallFindingKind(e);
  // A family outside the table still gets a kind, built from its own name:
  // "access.wifi.capability" becomes "world.access.wifi.capability".
  return world::NormalizeKind(family);
}

bool BadWorldStatus(std::string_view status) {
  return Has(base::TrimLower(status),
             {"down", "degraded", "warning", "error", "critical", "stale", "unhealthy", "missing"});
}

std::string WorldSeverity(const Envelope& e, std::string_view kind) {
  // An explicit severity or level label settles the matter alone: "fatal" gives critical even when
  // the status is "ok".
  if (std::string level = FirstLabel(e, {"severity", "level"}); !level.empty()) {
    return world::NormalizeSeverity(level);
  }
  const std::string status = FirstLabel(e, {"status", "state", "health"});
  if (BadWorldStatus(status)) {
    // Splits the bad statuses in two: "critical failure" gives error, while "degraded" or
    // "missing" gives warning.
    return Has(status, {"down", "critical", "error"}) ? "error" : "warning";
  }
  // Kinds that are a warning by themselves, used when neither a severity label nor a bad status
  // has decided. A kind not listed here is reported as info.
  static constexpr std::array<std::string_view, 16> kWarningKinds = {
      "world.vpn.peer.stale",
      "world.gateway.degraded",
      "world.wan.health.degraded",
      "world.wan.privacy.probe",
      "world.wan.failover.observed",
      "world.dns.domain.blocked",
      "world.ids.alert.observed",
      "world.firewall.flow.blocked",
      "world.firewall.flow.allowed_unusual",
      "world.firewall.rule.conflict",
      "world.firewall.rule.shadowed",
      "world.integrity.inconclusive",
      "world.integrity.local_policy_detected",
      "world.integrity.interference_suspected",
      "world.conntrack.unreplied.observed",
      "world.security.ip_reputation.flow.blocked"};
  const bool warning =
      std::find(kWarningKinds.begin(), kWarningKinds.end(), kind) != kWarningKinds.end();
  return warning ? "warning" : "info";
}

// Strips the leading type from a subject id. Only the first colon splits, so "mac:AA:BB" gives
// "AA:BB". When the prefix equals the type the rest may be empty, as for "wan:" with type "wan";
// after another prefix a colon at the very end is not a separator, and "trailing:" is kept whole.
std::string RawSubjectID(std::string_view subject_id, std::string_view type) {
  const std::string_view id = base::TrimSpace(subject_id);
  const std::string_view t = base::TrimSpace(type);
  if (id.empty()) return "local";
  if (!t.empty() && id.size() > t.size() && id.starts_with(t) && id[t.size()] == ':') {
    return std::string(id.substr(t.size() + 1));
  }
  const size_t colon = id.find(':');
  if (colon != std::string_view::npos && colon + 1 < id.size()) {
    return std::string(id.substr(colon + 1));
  }
  return std::string(id);
}

world::Subject WorldSubject(const Envelope& e) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kSame = {{
      {"wan", "gateway"},
      {"gateway", "gateway"},
      {"flow", "firewall_flow"},
      {"rule", "firewall_rule"},
      {"firewall_rule", "firewall_rule"},
      {"domain", "dns_domain"},
      {"dns_domain", "dns_domain"},
      {"policy", "policy"},
      {"nat_rule", "nat_rule"},
      {"vpn_peer", "vpn_peer"},
      {"vpn_service", "vpn_service"},
      {"dns_query", "dns_query"},
      {"interface", "interface"},
      {"ids_alert", "ids_alert"},
      {"ids_engine", "ids_engine"},
      {"mesh_peer", "mesh_peer"},
      {"wan_network", "wan_network"},
      {"integrity_run", "integrity_run"},
      {"firewall_finding", "firewall_finding"},
      {"wan_privacy_finding", "wan_privacy_finding"},
  }};
  const std::string type = base::TrimLower(e.subject_type);
  const std::string raw = RawSubjectID(e.subject_id, type);
  std::string subject_type = "router";
  std::string part = raw;
  if (type == "ip") {
    subject_type = "device";
    part = "ip-" + raw;
  } else if (type == "mac") {
    subject_type = "device";
    part = "mac-" + raw;
  } else if (type == "device") {
    subject_type = "device";
    // raw has already lost its prefix, so the kind of address is read from the full id. A device
    // with a "mac:" id thus gets the same subject as one of type "mac".
    const std::string id = base::TrimLower(e.subject_id);
    if (id.starts_with("ip:")) part = "ip-" + raw;
    if (id.starts_with("mac:")) part = "mac-" + raw;
  } else if (type == "router_component") {
    subject_type = Has(raw, {"conntrack"}) ? "conntrack"
                   : Has(raw, {"policy"})  ? "policy"
                                           : "router";
  } else {
    for (const auto& [t, s] : kSame) {
      if (t == type) subject_type = s;
    }
  }
  // The part is empty when only the type stood in the id: "wan:" becomes the local gateway.
  if (part.empty()) part = "local";
  return world::NewSubject(subject_type, part, e.subject_id);
}

world::LabelMap WorldLabels(const Envelope& e) {
  world::LabelMap labels = e.labels;
  // insert_or_assign lets the envelope's own values replace labels of the same name, so a label
  // cannot pass off another envelope id. Normalising comes after, so that it covers the added
  // labels too.
  labels.insert_or_assign("security_envelope_family", e.event_family);
  labels.insert_or_assign("security_envelope_id", e.id);
  labels.insert_or_assign("security_envelope_domain", e.domain);
  return world::NormalizeLabels(labels);
}

world::FeatureMap WorldFeatures(const Envelope& e) {
  if (e.features.empty()) return {};
  world::FeatureMap features;
  for (const auto& [key, value] : e.features) features.emplace(key, value);
  return world::NormalizeFeatures(features);
}

}  // namespace

world::Fact WorldFactFromEnvelope(const Envelope& e) {
  world::Fact f;
  f.kind = WorldKind(e);
  f.id = world::StableID("world-fact", {"security-envelope", e.id});
  f.world_version = world::kWorldVersion;
  f.family = world::FamilyForKind(f.kind);
  f.severity = WorldSeverity(e, f.kind);
  f.confidence = "inferred";
  f.at = e.timestamp;
  f.observed_at = e.timestamp;
  f.source = {e.source_reference.system, e.source_reference.package, e.source_reference.kind,
              e.source_reference.id};
  f.subject = WorldSubject(e);
  f.summary = e.summary;
  f.features = WorldFeatures(e);
  f.labels = WorldLabels(e);
  // Only the origin and the router sources are carried over; the generator and the version name
  // this conversion, not the step that built the envelope.
  f.provenance = {e.provenance.origin, "internal/security/envelope.WorldFactFromEnvelope",
                  e.provenance.router_sources, std::string(world::kWorldVersion)};
  f.redaction = e.redaction == kTrainingBlocked ? kTrainingBlocked : kTrainingSafe;
  if (!base::TrimSpace(e.integrity_hash).empty()) {
    f.replay = world::ReplayRef{{}, e.integrity_hash, {}, {}};
  }
  return world::NormalizeFact(f);
}

std::vector<world::Fact> WorldFactsFromEnvelopes(const std::vector<Envelope>& envelopes) {
  std::vector<world::Fact> out;
  out.reserve(envelopes.size());
  for (const Envelope& e : envelopes) out.push_back(WorldFactFromEnvelope(e));
  return out;
}

}  // namespace corvane::envelope
