/*
 * Checks the conversion from envelope to world fact through its two public functions. Env supplies
 * a filled-in envelope, and a test overwrites just the fields it is about, so that a changed
 * result points to those fields. Two tables cover kind with severity, and subjects; the other
 * tests step one envelope through several states or look at a list. Some expected values are
 * computed with the world functions themselves, which shows that the right inputs were used rather
 * than what the text looks like.
 */
#include "security/envelope/world_facts.h"

#include <gtest/gtest.h>

#include <string>

#include "world/hash.h"
#include "world/normalize.h"
#include "world/vocabulary.h"

namespace corvane::envelope {
namespace {

// Envelopes made here share one id, so their facts share one fact id until a test sets another.
// They have no features, and their subject type is one that WorldSubject does not know, which
// leads to a router subject.
Envelope Env(std::string family, std::map<std::string, std::string> labels = {}) {
  Envelope e;
  e.id = "secenv-test";
  e.domain = "routerworld";
  e.subject_id = "router:test";
  e.subject_type = "router_event";
  e.timestamp = base::Time::FromUnix(1765778581);
  e.event_family = std::move(family);
  e.source_reference = {"vantel-router", "internal/observability/metrics", "vpn_metrics", "wg"};
  e.summary = "something observed";
  e.labels = std::move(labels);
  e.provenance = {"vantel-router",
                  "internal/security/envelope.Build",
                  "vantel-router-security-envelope-v0.1",
                  {"metrics.vpn", "wireguard"}};
  e.redaction = "training_safe";
  // A hash that is not blank is what makes the fact carry a replay reference, so a test for its
  // absence has to overwrite this.
  e.integrity_hash = std::string(64, 'a');
  return e;
}

TEST(WorldFactFromEnvelope, KindsFamiliesAndSeverities) {
  using L = std::map<std::string, std::string>;
  // Rows without labels show the severity that comes from the kind alone. Rows with labels show
  // what overrides it: a degraded gateway is a warning by kind, but a status of "down" makes it an
  // error. "site_may_be_down" stays a warning although "down" is in it, because it stands in the
  // verdict label, which the severity does not read.
  struct Case {
    std::string family;
    L labels;
    std::string kind, severity;
  } cases[] = {
      {"dns.query", {}, "world.dns.query.observed", "info"},
      {"  DNS.Query  ", {}, "world.dns.query.observed", "info"},
      {"dns.suspicious_query", {}, "world.dns.domain.blocked", "warning"},
      {"nat.nptv6", {}, "world.nat.nptv6.observed", "info"},
      {"nat.bypass", {}, "world.nat.bypass.observed", "info"},
      {"nat.forward", {}, "world.nat.forward.observed", "info"},
      {"nat.outbound", {}, "world.nat.outbound.observed", "info"},
      {"nat.one_to_one", {}, "world.nat.one_to_one.observed", "info"},
      {"nat.reflection", {}, "world.nat.reflection.observed", "info"},
      {"mesh.peer_event", {}, "world.mesh.peer.observed", "info"},
      {"device.dhcp_lease", {}, "world.dhcp.lease.observed", "info"},
      {"device.neighbor_observed", {}, "world.device.observed", "info"},
      {"wan_privacy.probe", {}, "world.wan.privacy.probe", "warning"},
      {"router.local_alert", {}, "world.router.alert.observed", "info"},
      {"diagnostics.result", {}, "world.diagnostic.completed", "info"},
      {"ids.suricata_alert", {}, "world.ids.alert.observed", "warning"},
      {"ids.suricata_status", {}, "world.ids.status.observed", "info"},
      {"routing.wan_failover", {}, "world.wan.failover.observed", "warning"},
      {"routing.wan_load_balance", {}, "world.wan.load_balance.observed", "info"},
      {"routing.policy_decision", {}, "world.routing.policy.configured", "info"},
      {"firewall.flow.blocked", {}, "world.firewall.flow.blocked", "warning"},
      {"firewall.inter_vlan_attempt", {}, "world.firewall.flow.blocked", "warning"},
      {"firewall.flow.observed", {}, "world.firewall.flow.observed", "info"},
      {"firewall.flow.allowed_unusual", {}, "world.firewall.flow.allowed_unusual", "warning"},
      {"security.ip_reputation", {}, "world.security.ip_reputation.enabled", "info"},
      {"security.ip_reputation.blocked_flow",
       {},
       "world.security.ip_reputation.flow.blocked",
       "warning"},
      {"conntrack.state_snapshot", {}, "world.conntrack.state.observed", "info"},
      {"conntrack.unreplied_observed", {}, "world.conntrack.unreplied.observed", "warning"},
      {"", {}, "world.router.event", "info"},
      {"router.event", {}, "world.router.event", "info"},
      {"access.wifi.capability", {}, "world.access.wifi.capability", "info"},
      // WAN health and gateways by their status label.
      {"routing.wan_health", {{"status", "ok"}}, "world.wan.health.healthy", "info"},
      {"routing.wan_health", {{"state", "Active"}}, "world.wan.health.healthy", "info"},
      {"routing.wan_health", {{"status", "down"}}, "world.wan.health.degraded", "error"},
      {"routing.gateway_health", {{"status", "ok"}}, "world.gateway.healthy", "info"},
      {"routing.gateway_health", {{"status", "down"}}, "world.gateway.degraded", "error"},
      {"routing.gateway_health", {{"status", "degraded"}}, "world.gateway.degraded", "warning"},
      {"routing.gateway_health", {}, "world.gateway.degraded", "warning"},
      {"routing.gateway_health",
       {{"status", " "}, {"health", "healthy"}},
       "world.gateway.healthy",
       "info"},
      // Integrity verdicts.
      {"integrity.result", {}, "world.integrity.no_interference_detected", "info"},
      {"integrity.result",
       {{"verdict", "no-interference"}},
       "world.integrity.no_interference_detected",
       "info"},
      {"integrity.result",
       {{"verdict", "local_router_policy"}},
       "world.integrity.local_policy_detected",
       "warning"},
      {"integrity.result",
       {{"verdict", "site_may_be_down"}},
       "world.integrity.inconclusive",
       "warning"},
      {"integrity.result",
       {{"status", "DNS tampering"}},
       "world.integrity.interference_suspected",
       "warning"},
      // Firewall findings by their kind label.
      {"firewall.rule_analysis",
       {{"finding_kind", "rule_shadowed"}},
       "world.firewall.rule.shadowed",
       "warning"},
      {"firewall.rule_analysis",
       {{"kind", "contradiction"}},
       "world.firewall.rule.conflict",
       "warning"},
      {"firewall.rule_analysis", {{"type", "drop_rule"}}, "world.firewall.flow.blocked", "warning"},
      {"firewall.rule_analysis",
       {{"kind", "non_terminal_log"}},
       "world.firewall.rule.conflict",
       "warning"},
      {"firewall.rule_analysis", {}, "world.firewall.rule.conflict", "warning"},
      // The severity label decides alone; then a bad status.
      {"routing.gateway_health",
       {{"severity", "fatal"}, {"status", "ok"}},
       "world.gateway.healthy",
       "critical"},
      {"dns.query", {{"level", "warn"}}, "world.dns.query.observed", "warning"},
      {"dns.query", {{"status", "Critical failure"}}, "world.dns.query.observed", "error"},
      {"dns.query", {{"state", "missing"}}, "world.dns.query.observed", "warning"},
  };
  for (const Case& c : cases) {
    // An empty map has no first element, so the labels are checked before begin() is read. The
    // trace shows the value of the label whose key sorts first, "fatal" for the row that has
    // severity and status.
    SCOPED_TRACE(c.family + " " + (c.labels.empty() ? "" : c.labels.begin()->second));
    const world::Fact f = WorldFactFromEnvelope(Env(c.family, c.labels));
    EXPECT_EQ(f.kind, c.kind);
    // The expected family is derived from the expected kind by the same function the code uses, so
    // this ties the two fields together; the literal checks after the loop fix how a family is
    // spelled.
    EXPECT_EQ(f.family, world::FamilyForKind(c.kind));
    EXPECT_EQ(f.severity, c.severity);
  }
  EXPECT_EQ(WorldFactFromEnvelope(Env("  DNS.Query  ")).family, "world.dns");
  EXPECT_EQ(WorldFactFromEnvelope(Env("")).family, "world.router");
}

TEST(WorldFactFromEnvelope, VPNPeers) {
  // The status stays "down" while the subject type changes, so the first two checks show that the
  // type decides before the status does.
  Envelope e = Env("vpn.wireguard_peer", {{"status", "down"}});
  e.subject_type = " VPN_Service ";
  EXPECT_EQ(WorldFactFromEnvelope(e).kind, "world.vpn.service.observed");
  e.subject_type = "vpn_peer";
  EXPECT_EQ(WorldFactFromEnvelope(e).kind, "world.vpn.peer.stale");
  // "inactive" counts as stale for a peer but is not among the bad statuses of the severity, so
  // the warning comes from the stale kind.
  e.labels = {{"state", "inactive"}};
  EXPECT_EQ(WorldFactFromEnvelope(e).kind, "world.vpn.peer.stale");
  EXPECT_EQ(WorldFactFromEnvelope(e).severity, "warning");
  // Without a status a peer is taken to be active.
  e.labels = {};
  EXPECT_EQ(WorldFactFromEnvelope(e).kind, "world.vpn.peer.active");
}

TEST(WorldFactFromEnvelope, Subjects) {
  // want_id is the full subject id, with the mapped type before the colon. For "mac:AA:BB" the
  // prefix goes, "mac-" is put in front, and the world functions lower-case the rest and turn its
  // colon into a dash, which gives "device:mac-aa-bb". The "wan:" row ends in "local" because
  // nothing is left after its own type, while "trailing:" has no text after the colon to split off
  // and keeps its name.
  struct Case {
    std::string type, id, want_type, want_id;
  } cases[] = {
      {"ip", "ip:192.0.2.10", "device", "device:ip-192.0.2.10"},
      {"device", "mac:AA:BB", "device", "device:mac-aa-bb"},
      {"device", "IP:192.0.2.1", "device", "device:ip-192.0.2.1"},
      {"device", "host:printer", "device", "device:printer"},
      {"mac", "mac:aa:bb", "device", "device:mac-aa-bb"},
      {"wan", "wan:", "gateway", "gateway:local"},
      {"gateway", "gateway:wan-192.0.2.1", "gateway", "gateway:wan-192.0.2.1"},
      {"flow", "flow:a->b", "firewall_flow", "firewall_flow:a-b"},
      {"rule", "firewall_rule:r1", "firewall_rule", "firewall_rule:r1"},
      {"firewall_rule", "firewall_rule:r1", "firewall_rule", "firewall_rule:r1"},
      {"domain", "domain:example.test", "dns_domain", "dns_domain:example.test"},
      {"dns_domain", "x.test", "dns_domain", "dns_domain:x.test"},
      {"policy", "policy:p", "policy", "policy:p"},
      {"nat_rule", "nat_rule:web", "nat_rule", "nat_rule:web"},
      {"vpn_peer", "peer:k1", "vpn_peer", "vpn_peer:k1"},
      {"vpn_service", "vpn:wireguard", "vpn_service", "vpn_service:wireguard"},
      {"dns_query", "q:1", "dns_query", "dns_query:1"},
      {"interface", "interface:eth0", "interface", "interface:eth0"},
      {"ids_alert", "a:1", "ids_alert", "ids_alert:1"},
      {"ids_engine", "ids:suricata", "ids_engine", "ids_engine:suricata"},
      {"mesh_peer", "mesh:p1", "mesh_peer", "mesh_peer:p1"},
      {"wan_network", "network:wan", "wan_network", "wan_network:wan"},
      {"integrity_run", "integrity:r1", "integrity_run", "integrity_run:r1"},
      {"firewall_finding", "firewall_finding:f1", "firewall_finding", "firewall_finding:f1"},
      {"wan_privacy_finding", "wan_privacy:cwmp probe", "wan_privacy_finding",
       "wan_privacy_finding:cwmp-probe"},
      {"router_component", "router:conntrack", "conntrack", "conntrack:conntrack"},
      {"router_component", "router:routing-policy", "policy", "policy:routing-policy"},
      {"router_component", "access:wifi", "router", "router:wifi"},
      {"router_event", "dns:e1", "router", "router:e1"},
      {"", "", "router", "router:local"},
      {"router_event", "trailing:", "router", "router:trailing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.id);
    // The family has no part in the subject, so one family serves for all rows.
    Envelope e = Env("dns.query");
    e.subject_type = c.type;
    e.subject_id = c.id;
    const world::Fact f = WorldFactFromEnvelope(e);
    EXPECT_EQ(f.subject.type, c.want_type);
    EXPECT_EQ(f.subject.id, c.want_id);
  }
}

TEST(WorldFactFromEnvelope, MembersLabelsAndReplay) {
  // A label that already uses a reserved name must lose to the envelope's own id, while an
  // ordinary label such as client passes through.
  Envelope e = Env("dns.query", {{"security_envelope_id", "forged"}, {"client", "192.0.2.1"}});
  e.features = {{"field_count", 2}, {"severity_score", 0.1}};
  world::Fact f = WorldFactFromEnvelope(e);
  // Recomputing the id shows which strings go into it, and that labels, features and summary do
  // not.
  EXPECT_EQ(f.id, world::StableID("world-fact", {"security-envelope", "secenv-test"}));
  // The version is written out here, so a change of kWorldVersion has to be made in this test as
  // well.
  EXPECT_EQ(f.world_version, "router-world/v0.1");
  EXPECT_EQ(f.confidence, "inferred");
  EXPECT_EQ(f.at, e.timestamp);
  EXPECT_EQ(f.observed_at, e.timestamp);
  EXPECT_EQ(f.source.package, "internal/observability/metrics");
  EXPECT_EQ(f.source.kind, "vpn_metrics");
  EXPECT_EQ(f.source.id, "wg");
  EXPECT_EQ(f.summary, "something observed");
  EXPECT_EQ(f.labels.at("security_envelope_id"), "secenv-test");
  EXPECT_EQ(f.labels.at("security_envelope_family"), "dns.query");
  EXPECT_EQ(f.labels.at("security_envelope_domain"), "routerworld");
  EXPECT_EQ(f.labels.at("client"), "192.0.2.1");
  EXPECT_EQ(f.features.at("field_count"), world::FeatureValue(2.0));
  // The envelope names Build as its generator; the fact must name the conversion instead.
  EXPECT_EQ(f.provenance.generated_by, "internal/security/envelope.WorldFactFromEnvelope");
  EXPECT_EQ(f.provenance.router_sources, (std::vector<std::string>{"metrics.vpn", "wireguard"}));
  // ASSERT stops the test here when there is no replay, because the next check dereferences it.
  ASSERT_TRUE(f.replay);
  EXPECT_EQ(f.replay->input_hash, std::string(64, 'a'));
  EXPECT_EQ(f.redaction, "training_safe");
  // Normalising a second time must change nothing, so the fact is already in its final form.
  EXPECT_EQ(world::NormalizeFact(f), f);

  e.redaction = "training_blocked";
  e.integrity_hash = "  ";
  e.features.clear();
  f = WorldFactFromEnvelope(e);
  EXPECT_EQ(f.redaction, "training_blocked");
  EXPECT_FALSE(f.replay);
  EXPECT_TRUE(f.features.empty());
  e.redaction = "TRAINING_BLOCKED";
  EXPECT_EQ(WorldFactFromEnvelope(e).redaction, "training_safe");
}

TEST(WorldFactsFromEnvelopes, OnePerEnvelopeInOrder) {
  EXPECT_TRUE(WorldFactsFromEnvelopes({}).empty());
  std::vector<Envelope> list = {Env("dns.query"), Env("nat.forward"), Env("router.event")};
  // Only the third envelope gets its own id. The first two differ in family alone, which shows
  // below that the family does not enter the fact id.
  list[2].id = "secenv-other";
  const auto facts = WorldFactsFromEnvelopes(list);
  // The elements are indexed next, so a wrong size has to end the test.
  ASSERT_EQ(facts.size(), 3u);
  EXPECT_EQ(facts[0].kind, "world.dns.query.observed");
  EXPECT_EQ(facts[1].kind, "world.nat.forward.observed");
  EXPECT_EQ(facts[0].id, facts[1].id);  // same envelope id, same fact id
  EXPECT_NE(facts[0].id, facts[2].id);
}

}  // namespace
}  // namespace corvane::envelope
