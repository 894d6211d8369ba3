/*
 * Turns an event's kind and source into a world kind through one ordered list of rules.
 * KindFromLogEvent cleans both inputs, then tries four groups of rules in turn; an empty result
 * means no match and passes the event on, and the last group always answers. Many rules are
 * substring tests that overlap, so their order is part of the result: moving one can reclassify
 * events. The strings returned are also the keys by which event_subject.cpp picks a subject, so a
 * spelling changed here must change there too.
 */
#include "world/event_kind.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "world/text.h"

namespace corvane::world {
namespace {

// A plain substring test without word boundaries: "gateway.lookup" contains "ok" and
// "unwanted.down" contains "wan".
bool Has(std::string_view k, std::string_view part) {
  return k.find(part) != std::string_view::npos;
}

// Both views point at string literals, so a view taken from a rule stays valid for the whole run.
struct ExactRule {
  std::string_view kind;
  std::string_view world;
};

// Rules that compare the whole kind, in their place of the order (all before rule 10).
constexpr std::array<ExactRule, 9> kConfigRules = {{
    {"config.apply", "world.config.applied"},
    {"config.apply.failed", "world.config.apply_failed"},
    {"config.init", "world.config.initialized"},
    {"config.reconcile", "world.config.reconciled"},
    {"config.reconcile.skipped", "world.config.reconcile_skipped"},
    {"config.snapshot.create", "world.config.snapshot.created"},
    {"config.snapshot.delete", "world.config.snapshot.deleted"},
    {"config.rollback", "world.config.rolled_back"},
    {"config.rollback.failed", "world.config.rollback_failed"},
}};

constexpr std::array<ExactRule, 5> kDeviceRules = {{
    {"neighbor.observed", "world.device.observed"},
    {"device.identity.trusted", "world.device.identity.trusted"},
    {"device.identity.confirmed", "world.device.identity.confirmed"},
    {"device.identity.conflict", "world.device.identity.conflict"},
    {"device.identity.observed", "world.device.identity.observed"},
}};

// A failed refresh goes to "world.feed.", not "world.dns." like the others, and the subject table
// uses that same spelling.
constexpr std::array<ExactRule, 6> kDNSRules = {{
    {"dns.query.observed", "world.dns.query.observed"},
    {"dns.security.query.blocked", "world.dns.domain.blocked"},
    {"dns.security.filtering.enabled", "world.dns.policy.enabled"},
    {"dns.shield.feed.refreshed", "world.dns.feed.refreshed"},
    {"dns.shield.feed.pending", "world.dns.feed.pending"},
    {"dns.shield.feed.refresh_failed", "world.feed.refresh_failed"},
}};

template <size_t N>
std::string_view FindExact(const std::array<ExactRule, N>& rules, std::string_view k) {
  // A linear scan. The empty view can stand for no match because no rule has an empty world kind.
  for (const ExactRule& r : rules) {
    if (r.kind == k) return r.world;
  }
  return {};
}

// Rules 1 to 27: configuration, DHCP, devices, mesh and DNS, which look at the kind only.
std::string_view EarlyRules(std::string_view k) {
  // Exact rules must come before the prefix rule below, which would otherwise turn
  // "config.rollback" into "world.config.applied".
  if (auto w = FindExact(kConfigRules, k); !w.empty()) return w;
  // Every remaining "config." kind ends here whatever its source: "config.reconcile.failed" gives
  // apply_failed and "config.confirm" gives applied.
  if (k.starts_with("config.")) {
    return Has(k, ".failed") ? "world.config.apply_failed" : "world.config.applied";
  }
  if (k == "dhcp.lease.active") return "world.dhcp.lease.observed";
  // This also takes "dhcp.lease_parse.warning". A kind such as "dhcp.lease.expired" matches
  // neither lease rule and goes on to the later groups.
  if (Has(k, "dhcp.lease") && Has(k, "warning")) return "world.dhcp.lease.warning";
  if (auto w = FindExact(kDeviceRules, k); !w.empty()) return w;
  if (Has(k, "mesh") && Has(k, "peer")) return "world.mesh.peer.observed";
  if (auto w = FindExact(kDNSRules, k); !w.empty()) return w;
  if (k.starts_with("dns.dynamic.")) return "world.dns.dynamic.refreshed";
  if (k == "security.ip_reputation.filtering.enabled") {
    return "world.security.ip_reputation.enabled";
  }
  return {};
}

// Rules 28 to 33: the firewall by source, then NAT.
std::string FirewallAndNatRules(std::string_view k, std::string_view s) {
  // An event from the firewall always gets its answer in this block, so words such as "gateway" or
  // "wan" in its kind are not looked at. The first match wins: a kind with both "shadow" and
  // "conflict" is shadowed.
  if (s == "firewall") {
    if (Has(k, "shadow")) return "world.firewall.rule.shadowed";
    if (Has(k, "conflict") || Has(k, "contradiction")) return "world.firewall.rule.conflict";
    if (Has(k, "block") || Has(k, "drop")) return "world.firewall.flow.blocked";
    if (Has(k, "allow")) return "world.firewall.flow.allowed_unusual";
    return "world.firewall.flow.observed";
  }
  if (s == "nat" || k.starts_with("nat.")) return NatKindFromEventKind(k);
  return {};
}

// Rules 34 to 42: gateways, WAN, routing policy and connection tracking.
std::string_view NetworkRules(std::string_view k) {
  // A gateway kind that names no state is not settled here: "gateway.probe" falls through, and
  // "gateway.wan.down" becomes "world.wan.health.degraded".
  if (Has(k, "gateway")) {
    if (Has(k, "degraded")) return "world.gateway.degraded";
    if (Has(k, "healthy") || Has(k, "ok")) return "world.gateway.healthy";
  }
  if (Has(k, "wan")) {
    // Balancing, failover and privacy are tested before health, so "wan.failover.down" is a
    // failover.
    if (Has(k, "load_balance") || Has(k, "load-balance")) return "world.wan.load_balance.observed";
    if (Has(k, "failover")) return "world.wan.failover.observed";
    if (Has(k, "privacy")) return "world.wan.privacy.probe";
    if (Has(k, "degraded") || Has(k, "down")) return "world.wan.health.degraded";
  }
  if (Has(k, "routing.policy") || Has(k, "policy_route")) return "world.routing.policy.configured";
  if (Has(k, "conntrack")) {
    return Has(k, "unreplied") ? "world.conntrack.unreplied.observed"
                               : "world.conntrack.state.observed";
  }
  return {};
}

// Rules 43 to 49: intrusion detection, integrity, diagnostics, alerts, and the fallback.
std::string LateRules(std::string_view k, std::string_view s) {
  if (s == "intrusion" || k.starts_with("intrusion.alert")) return "world.ids.alert.observed";
  if (k.starts_with("ids.") || Has(k, "suricata")) return "world.ids.status.observed";
  // Must precede the next rule, whose prefix "integrity." would take the runs as well.
  if (k.starts_with("integrity.run")) return IntegrityKindFromEventKind(k);
  if (s == "integrity" || k.starts_with("integrity.")) return "world.integrity.event";
  if (s == "diagnostics" || k.starts_with("diagnostics.")) return "world.diagnostic.completed";
  if (Has(k, "alert")) return "world.router.alert.observed";
  // The source is in component form here, so "WAN Monitor" gives "world.wan_monitor.event". This
  // line makes the whole list total.
  return "world." + std::string(s.empty() ? "router" : s) + ".event";
}

}  // namespace

std::string NatKindFromEventKind(std::string_view k) {
  // Tested in order, so "nat.reflection.forward" is a reflection. Anything unrecognised, such as
  // "counter", counts as outbound.
  if (Has(k, "bypass")) return "world.nat.bypass.observed";
  if (Has(k, "reflection")) return "world.nat.reflection.observed";
  if (Has(k, "nptv6")) return "world.nat.nptv6.observed";
  if (Has(k, "one_to_one") || Has(k, "one-to-one")) return "world.nat.one_to_one.observed";
  if (Has(k, "forward")) return "world.nat.forward.observed";
  return "world.nat.outbound.observed";
}

std::string IntegrityKindFromEventKind(std::string_view k) {
  // The bare kind means nothing was found, while an unknown suffix means suspicion:
  // "integrity.run.dns-tampering" ends at the last return.
  if (k == "integrity.run" || Has(k, "no-interference")) {
    return "world.integrity.no_interference_detected";
  }
  if (Has(k, "local-router-policy")) return "world.integrity.local_policy_detected";
  if (Has(k, "inconclusive") || Has(k, "site-may-be-down")) return "world.integrity.inconclusive";
  return "world.integrity.interference_suspected";
}

std::string KindFromLogEvent(const logs::Event& event) {
  // Most kinds are lower-case ASCII already, and are read where they are.
  const std::string_view trimmed = base::TrimSpace(event.kind);
  // A byte of 0x80 or more may belong to a non-ASCII capital, so it also sends the kind through
  // ToLower. The cast matters where char is signed, as such bytes would compare as negative.
  const bool lower = std::ranges::none_of(trimmed, [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || base::IsAsciiUpper(c);
  });
  const std::string lowered = lower ? std::string() : base::ToLower(trimmed);
  // k views either the event's own kind or lowered, so both must stay alive and unchanged until
  // the rules have run.
  const std::string_view k = lower ? trimmed : std::string_view(lowered);
  const std::string s = NormalizeComponent(event.source);
  if (auto w = EarlyRules(k); !w.empty()) return std::string(w);
  if (auto w = FirewallAndNatRules(k, s); !w.empty()) return w;
  if (auto w = NetworkRules(k); !w.empty()) return std::string(w);
  return LateRules(k, s);
}

}  // namespace corvane::world
