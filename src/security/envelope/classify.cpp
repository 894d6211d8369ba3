/*
 * Turns the loose wording of sources, kinds, fields and rule counters into fixed families,
 * subjects, scores and numeric features. Matching is largely by substring, and rules are tried in
 * order with the first match winning, so moving a rule changes results. A family found here is the
 * key for later steps: the counter summaries choose their wording by it and AddFamilyFeatures its
 * flags. The lookup tables are constant and nothing is kept between calls.
 */
#include "security/envelope/classify.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "security/envelope/text.h"
#include "world/features.h"
#include "world/text.h"

namespace corvane::envelope {
namespace {

// Case-sensitive and blind to word boundaries: "rule" is found in "ruleset". Callers that want to
// ignore case lower the text first.
bool Has(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}
bool HasAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return Has(text, w); });
}

// The trimmed value of the first listed field that is not blank.
std::string FirstField(const Fields& fields, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = fields.find(std::string(key));
    if (it == fields.end()) continue;
    const std::string_view v = base::TrimSpace(it->second);
    if (!v.empty()) return std::string(v);
  }
  return {};
}

std::string CounterTarget(const metrics::RuleCounter& c) {
  std::string target = world::FirstNonEmpty({c.id, c.comment});
  return target.empty() ? c.kind : target;
}

// An empty second flag means the family has just one; AddFamilyFeatures skips it.
struct FamilyFlags {
  std::string_view family;
  std::array<std::string_view, 2> flags;
};

// Families without a row, such as "routing.wan_failover" and "vpn.wireguard_peer", get no flag.
// Names must equal the strings the family functions return, and the array size must grow with the
// rows.
constexpr std::array<FamilyFlags, 24> kFamilyFlags = {{
    {"dns.query", {"dns_query", {}}},
    {"dns.suspicious_query", {"dns_query", "dns_security_match"}},
    {"nat.nptv6", {"nat_counter", "nat_nptv6"}},
    {"nat.bypass", {"nat_counter", "nat_bypass"}},
    {"nat.forward", {"nat_counter", "nat_forward"}},
    {"nat.outbound", {"nat_counter", "nat_outbound"}},
    {"nat.one_to_one", {"nat_counter", "nat_one_to_one"}},
    {"nat.reflection", {"nat_counter", "nat_reflection"}},
    {"mesh.peer_event", {"mesh_peer_event", {}}},
    {"integrity.result", {"network_integrity_result", {}}},
    {"device.dhcp_lease", {"device_inventory_observation", {}}},
    {"device.neighbor_observed", {"neighbor_observation", {}}},
    {"router.local_alert", {"local_alert", {}}},
    {"routing.wan_health", {"routing_health_issue", {}}},
    {"routing.gateway_health", {"routing_health_issue", {}}},
    {"routing.wan_load_balance", {"routing_health_issue", {}}},
    {"routing.policy_decision", {"policy_routing_context", {}}},
    {"diagnostics.result", {"diagnostic_result", {}}},
    {"ids.suricata_alert", {"ids_context", {}}},
    {"ids.suricata_status", {"ids_context", {}}},
    {"firewall.rule_analysis", {"firewall_rule_analysis", {}}},
    {"firewall.flow.blocked", {"blocked_flow_count", {}}},
    {"security.ip_reputation.blocked_flow", {"blocked_flow_count", {}}},
    {"firewall.flow.allowed_unusual", {"allowed_flow_unusual", {}}},
}};

}  // namespace

// Rules that test `k` look at the kind alone, while those that test `t` can also be set off by the
// source or the summary.
std::string EventFamily(std::string_view source, std::string_view kind, std::string_view summary) {
  const std::string s = base::TrimLower(source);
  const std::string k = base::TrimLower(kind);
  const std::string t = s + " " + k + " " + base::ToLower(summary);
  // Comes before the DNS rules, so a "dns.query.observed" event whose summary mentions a mesh is a
  // mesh event.
  if (Has(t, "mesh")) return "mesh.peer_event";
  if (Has(k, "dns.security.query.blocked")) return "dns.suspicious_query";
  if (k.starts_with("dns.query")) return "dns.query";
  if (HasAny(k, {"dhcp.lease", "new_device"})) return "device.dhcp_lease";
  if (Has(k, "neighbor")) return "device.neighbor_observed";
  // Must stay ahead of the blocked rule: kind "rule_shadowed" with the summary "hidden by a deny
  // rule" is about the rule set, but "deny" would otherwise make it a blocked flow.
  if (s == "firewall" && HasAny(k, {"shadow", "conflict", "rule"})) return "firewall.rule_analysis";
  // Also takes inter-VLAN traffic the firewall dropped; the next rule sees such events only when
  // nothing reads as blocked or they come from another source.
  if (s == "firewall" && BlockedText(t)) return "firewall.flow.blocked";
  if (HasAny(t, {"inter-vlan", "inter_vlan"})) return "firewall.inter_vlan_attempt";
  // `k` is already trimmed and lower-cased, as NatEventFamily needs. Events from the source "nat"
  // that get this far end in a NAT family whatever their kind.
  if (s == "nat" || k.starts_with("nat.")) return NatEventFamily(k);
  // Ahead of the failover rule, so "gateway.failover" counts as gateway health.
  if (Has(k, "gateway")) return "routing.gateway_health";
  if (Has(k, "load_balance")) return "routing.wan_load_balance";
  if (Has(k, "failover")) return "routing.wan_failover";
  if (HasAny(k, {"policy_route", "policy-route"})) return "routing.policy_decision";
  if (Has(t, "wireguard")) return "vpn.wireguard_peer";
  if (Has(k, "intrusion.alert") || s == "intrusion") return "ids.suricata_alert";
  if (k.starts_with("integrity.run")) return "integrity.result";
  if (s == "diagnostics" || k.starts_with("diagnostics.")) return "diagnostics.result";
  if (s == "security" || Has(k, "ip_reputation")) return "security.ip_reputation";
  if (s == "alerts") return "router.local_alert";
  if (k.empty()) return "router.event";
  return NormalizeFamily(k);
}

// Bypass and reflection are tested before the broader words: "port_forward_reflection" contains
// "forward" too, and has to give "nat.reflection" as it does in NatCounterFamily.
std::string NatEventFamily(std::string_view kind) {
  if (Has(kind, "bypass")) return "nat.bypass";
  if (Has(kind, "reflection")) return "nat.reflection";
  if (Has(kind, "nptv6")) return "nat.nptv6";
  if (HasAny(kind, {"one_to_one", "one-to-one", "1:1"})) return "nat.one_to_one";
  if (HasAny(kind, {"forward", "dnat"})) return "nat.forward";
  return "nat.outbound";
}

// Whole kinds are compared, case included, and nothing is guessed: "port_forward_log" gives "",
// where NatEventFamily would answer "nat.forward".
std::string NatCounterFamily(std::string_view kind) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kFamilies = {{
      {"outbound_nat", "nat.outbound"},
      {"outbound_nat_bypass", "nat.bypass"},
      {"port_forward", "nat.forward"},
      {"port_forward_allow", "nat.forward"},
      {"port_forward_reflection", "nat.reflection"},
      {"port_forward_reflection_snat", "nat.reflection"},
      {"port_forward_reflection_allow", "nat.reflection"},
      {"one_to_one_nat", "nat.one_to_one"},
      {"one_to_one_nat_snat", "nat.one_to_one"},
      {"one_to_one_nat_allow", "nat.one_to_one"},
      {"one_to_one_nat_reflection", "nat.reflection"},
      {"one_to_one_nat_reflection_snat", "nat.reflection"},
      {"one_to_one_nat_reflection_allow", "nat.reflection"},
      {"nptv6", "nat.nptv6"},
      {"nptv6_snat", "nat.nptv6"},
      {"nptv6_allow", "nat.nptv6"},
  }};
  for (const auto& [k, family] : kFamilies) {
    if (k == kind) return std::string(family);
  }
  return {};
}

std::string FirewallCounterFamily(const metrics::RuleCounter& c) {
  // The spaces keep a word from forming across two members. The tests on `c.kind` below use the
  // kind as it came, without lowering it.
  const std::string t = base::ToLower(c.kind + " " + c.chain + " " + c.comment);
  if (Has(c.kind, "wan_privacy")) return "wan_privacy.probe";
  if (Has(c.kind, "ip_reputation")) return "security.ip_reputation.blocked_flow";
  // Blocked wording beats allowed wording, so a "port_forward_allow" counter with "drop" in its
  // comment is a blocked flow.
  if (c.kind == "default_wan_policy" || BlockedText(t)) return "firewall.flow.blocked";
  if (c.kind == "port_forward_allow" || HasAny(t, {"port-forward", "allow"})) {
    return "firewall.flow.allowed_unusual";
  }
  // Reached only after the wording was tried: an "unknown" counter with the comment "drop invalid"
  // still gets "firewall.flow.blocked".
  if (c.kind.empty() || c.kind == "unknown") return {};
  return "firewall.flow.observed";
}

// Families are compared in full, so "wan_privacy.probe" keeps the neutral "observed".
std::string FirewallCounterSummary(std::string_view family, const metrics::RuleCounter& c) {
  std::string_view verb = "observed";
  if (family == "firewall.flow.blocked" || family == "security.ip_reputation.blocked_flow") {
    verb = "blocked";
  } else if (family == "firewall.flow.allowed_unusual") {
    verb = "allowed";
  }
  return base::Sprintf("firewall %s %d packets for %s", verb, c.packets, CounterTarget(c));
}

std::string NatCounterSummary(std::string_view family, const metrics::RuleCounter& c) {
  // These are format strings for the single Sprintf call below, so each must take the packet count
  // first and the target second. With 12 packets and the id "web", "nat.forward" gives "NAT
  // forwarded 12 packets for web".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSentences = {{
      {"nat.nptv6", "NAT translated %d NPTv6 packets for %s"},
      {"nat.bypass", "NAT bypassed translation for %d packets matching %s"},
      {"nat.forward", "NAT forwarded %d packets for %s"},
      {"nat.outbound", "NAT translated %d outbound packets for %s"},
      {"nat.one_to_one", "NAT translated %d 1:1 packets for %s"},
      {"nat.reflection", "NAT reflected %d packets for %s"},
  }};
  std::string_view sentence = "NAT observed %d packets for %s";
  for (const auto& [f, s] : kSentences) {
    if (f == family) sentence = s;
  }
  return base::Sprintf(sentence, c.packets, CounterTarget(c));
}

// Whole words are compared after trimming and lowering: " Warning " scores 0.55, while a blank or
// unlisted word gets 0.25, between info and warning.
double SeverityScore(std::string_view severity) {
  const std::string s = base::TrimLower(severity);
  if (s == "info") return 0.1;
  if (s == "warning") return 0.55;
  if (s == "error") return 0.9;
  return 0.25;
}

// "disabled" scores as low as "ok", since it is a chosen state. The words here are separate from
// those of BadStatus: "up" is good there and gets the default 0.35 here.
double StatusScore(std::string_view status) {
  const std::string s = base::TrimLower(status);
  if (s == "ok" || s == "disabled") return 0.1;
  if (s == "warning") return 0.55;
  if (s == "degraded") return 0.75;
  if (s == "down" || s == "unavailable") return 0.9;
  return 0.35;
}

// Works from a list of good words, so an unfamiliar status such as "starting" counts as bad.
bool BadStatus(std::string_view status) {
  static constexpr std::array<std::string_view, 9> kGood = {
      "", "ok", "up", "active", "online", "disabled", "observed", "reachable", "configured"};
  const std::string s = base::TrimLower(status);
  return std::find(kGood.begin(), kGood.end(), s) == kGood.end();
}

// Lowers the text itself, so callers may pass any case. "block" and "drop" also cover "blocked"
// and "dropped", but "denied" doesn't contain "deny" and needs its own entry.
bool BlockedText(std::string_view text) {
  return HasAny(base::ToLower(text), {"block", "deny", "denied", "drop", "wan inbound policy"});
}

std::optional<double> ParseNumeric(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  // The sign is removed only to look for the 0x prefix; the parser gets the signed text. "-0x1F"
  // is turned down here, while "-0x1p4" goes on to the parser.
  const std::string_view body = t.substr(t[0] == '+' || t[0] == '-' ? 1 : 0);
  // Hexadecimal mantissas need their binary exponent. The words for infinity and
  // not-a-number would read as numbers, but non-finite features are dropped anyway.
  if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X') &&
      body.find_first_of("pP") == std::string_view::npos) {
    return std::nullopt;
  }
  return world::ParseFloat(t);
}

// An exact list rather than "whatever is numeric", so an identifier that happens to be digits
// doesn't become a feature.
bool SafeFeatureKey(std::string_view key) {
  static constexpr std::array<std::string_view, 14> kKeys = {"line",
                                                             "bytes",
                                                             "metric",
                                                             "missing",
                                                             "packets",
                                                             "src_port",
                                                             "dest_port",
                                                             "signature_id",
                                                             "blocked_domains",
                                                             "allowed_domains",
                                                             "blocked_sources",
                                                             "allowed_sources",
                                                             "manual_blocked_sources",
                                                             "managed_blocked_sources"};
  const std::string k = base::TrimLower(key);
  return std::find(kKeys.begin(), kKeys.end(), k) != kKeys.end();
}

Features BaseFeatures(std::string_view severity, std::string_view source, const Fields& fields) {
  Features out;
  out["severity_score"] = SeverityScore(severity);
  // Counts all fields, including those that yield no feature of their own.
  out["field_count"] = static_cast<double>(fields.size());
  if (std::string s = NormalizeFamily(source); !s.empty()) out["source_" + s] = 1;
  for (const auto& [key, value] : fields) {
    if (!SafeFeatureKey(key)) continue;
    // Text that isn't a number adds no entry, so a missing feature stays distinct from a zero.
    if (auto n = ParseNumeric(value)) out["field_" + NormalizeFamily(key)] = *n;
  }
  return out;
}

void AddFamilyFeatures(Features& features, std::string_view family, const Fields* fields,
                       std::string_view text) {
  for (const FamilyFlags& row : kFamilyFlags) {
    if (row.family != family) continue;
    for (std::string_view flag : row.flags) {
      // A plain assignment: for the two families flagged with blocked_flow_count, a count already
      // in `features` is reset to 1, so a real count has to be written after this call.
      if (!flag.empty()) features[std::string(flag)] = 1;
    }
  }
  if (fields != nullptr) {
    if (auto it = fields->find("status"); it != fields->end()) {
      const std::string status = base::TrimLower(it->second);
      // A blank status leaves the feature out, so 0 means a status was given and was good.
      if (!status.empty()) features["status_bad"] = BadStatus(status) ? 1 : 0;
    }
  }
  // The family is part of the text, so "firewall.flow.blocked" counts as blocked whatever the
  // summary says.
  if (BlockedText(std::string(family) + " " + std::string(text))) {
    // Indexing creates a missing entry as 0, which max lifts to 1. A larger count already there
    // stays: 5 remains 5, unless the family's flag reset it above.
    double& count = features["blocked_flow_count"];
    count = std::max(count, 1.0);
  }
}

SubjectRef SubjectFromFields(std::string_view source, std::string_view kind, const Fields& fields,
                             std::string_view fallback_id) {
  // Only source and kind open the topic rows below. A topic row whose fields are missing or blank
  // falls through to the general ones.
  const std::string t = base::ToLower(std::string(source) + " " + std::string(kind));
  std::string v;
  if (Has(t, "mesh") &&
      !(v = FirstField(fields, {"peer_id", "peer", "mesh_peer", "node_id"})).empty()) {
    return {"mesh:" + v, "mesh_peer"};
  }
  if (Has(t, "dns")) {
    if (!(v = FirstField(fields, {"client", "source_ip", "src_ip", "ip"})).empty()) {
      return {"ip:" + v, "device"};
    }
    if (!(v = FirstField(fields, {"name", "domain", "query"})).empty()) {
      return {"domain:" + v, "domain"};
    }
  }
  if (Has(t, "integrity")) {
    if (!(v = FirstField(fields, {"result_id"})).empty())
      return {"integrity:" + v, "integrity_run"};
    if (!(v = FirstField(fields, {"host", "target"})).empty()) {
      return {"integrity:" + v, "integrity_run"};
    }
  }
  // Has to come before the general "rule_id" row, which would call the same id a firewall rule.
  if (Has(t, "nat") && !(v = FirstField(fields, {"rule_id", "counter_id", "id"})).empty()) {
    return {"nat_rule:" + v, "nat_rule"};
  }
  // Tried before the address, which can change while the MAC stays. Lowering it gives "AA:BB:..."
  // and "aa:bb:..." one subject; the other rows keep the case of their value.
  if (!(v = FirstField(fields, {"mac", "mac_address"})).empty())
    return {"mac:" + base::ToLower(v), "device"};
  if (!(v = FirstField(fields, {"ip", "client"})).empty()) return {"ip:" + v, "device"};
  const std::string src = FirstField(fields, {"src_ip", "source_ip", "source"});
  const std::string dst = FirstField(fields, {"dest_ip", "dst_ip", "destination"});
  if (!src.empty() || !dst.empty()) return {"flow:" + src + "->" + dst, "flow"};
  if (!(v = FirstField(fields, {"gateway"})).empty()) return {"gateway:" + v, "gateway"};
  if (!(v = FirstField(fields, {"rule_id"})).empty())
    return {"firewall_rule:" + v, "firewall_rule"};
  if (!(v = FirstField(fields, {"finding_id"})).empty()) {
    return {"firewall_finding:" + v, "firewall_finding"};
  }
  if (!(v = FirstField(fields, {"interface"})).empty()) return {"interface:" + v, "interface"};
  // An event from "dns" with the fallback id "e1" and no telling field becomes "dns:e1"; those
  // without an id share "dns:event".
  return {NormalizeFamily(world::FirstNonEmpty({source, "router"})) + ":" +
              world::FirstNonEmpty({fallback_id, "event"}),
          "router_event"};
}

}  // namespace corvane::envelope
