/*
 * Feeds small hand-made records to the per-source builders and checks the raw envelopes that come
 * back: ids, subjects, families, features, labels, and the inputs that must yield nothing. The
 * builders are called directly, without Build, so what is compared is their own output; one check
 * passes a result through NormalizeEnvelope to see its final id. The calls share one fixed
 * reference time, which keeps the results independent of the clock. Several tests change a record
 * step by step and build it again, so later expectations rest on fields set earlier in the same
 * test.
 */
#include "security/envelope/sources.h"

#include <gtest/gtest.h>

#include <string>

#include "security/envelope/build.h"

namespace corvane::envelope {
namespace {

const base::Time kRef = base::Time::FromUnix(1765778581);

using Labels = std::map<std::string, std::string>;
using Feats = std::map<std::string, double>;

// Builds one event twice: first with an id and fields but no time, then with a time, a blank id
// and no fields, so that each fallback is seen next to the normal case.
TEST(EventEnvelope, FieldsLabelsAndFeatures) {
  logs::Event ev;
  ev.id = "evt-7";
  ev.source = "dhcp";
  ev.kind = "dhcp.lease.new";
  ev.severity = "info";
  ev.summary = "lease for 192.0.2.10";
  // Each field has its own job: "mac" decides the subject, "severity" collides with a fixed label,
  // and "packets" is numeric text that must also turn into a feature.
  ev.fields = {{"mac", "AA:BB:CC:DD:EE:FF"}, {"severity", "warning"}, {"packets", "3"}};
  const Envelope e = EventEnvelope(kRef, ev);
  EXPECT_EQ(e.id, "secenv-event-evt-7");
  EXPECT_EQ(e.domain, "routerworld");
  // The subject id holds the address in lower case, while the "mac" label further down keeps the
  // spelling of the field.
  EXPECT_EQ(e.subject_id, "mac:aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(e.subject_type, "device");
  EXPECT_EQ(e.timestamp, kRef);  // the event has no time of its own
  EXPECT_EQ(e.event_family, "device.dhcp_lease");
  EXPECT_EQ(e.source_reference,
            (SourceReference{"vantel-router", "internal/observability/logs", "event", "evt-7"}));
  EXPECT_EQ(e.summary, "lease for 192.0.2.10");
  // The whole map is compared, so an extra feature fails the test as much as a missing one. All
  // three fields are counted, but only "packets" parses as a number and gets a "field_" entry. The
  // score of 0.1 belongs to "info"; the "warning" in the fields would have scored 0.55.
  EXPECT_EQ(e.features, (Feats{{"severity_score", 0.1},
                               {"field_count", 3},
                               {"source_dhcp", 1},
                               {"field_packets", 3},
                               {"device_inventory_observation", 1}}));
  // A field named like a fixed label replaces it; the score keeps the event's severity.
  EXPECT_EQ(e.labels, (Labels{{"source", "dhcp"},
                              {"kind", "dhcp.lease.new"},
                              {"severity", "warning"},
                              {"event_id", "evt-7"},
                              {"mac", "AA:BB:CC:DD:EE:FF"},
                              {"packets", "3"}}));
  EXPECT_EQ(e.provenance.router_sources,
            (std::vector<std::string>{"observability.events", "dhcp"}));
  // A raw envelope leaves both of these empty, since filling them is Build's part.
  EXPECT_TRUE(e.redaction.empty());
  EXPECT_TRUE(e.integrity_hash.empty());

  // Five seconds past the reference, so the timestamp check can tell the event's own time from the
  // fallback.
  ev.at = kRef.Add(std::chrono::seconds(5));
  ev.id = " ";
  ev.fields.clear();
  const Envelope f = EventEnvelope(kRef, ev);
  EXPECT_EQ(f.timestamp, ev.at);
  EXPECT_EQ(f.id, "secenv-event-dhcp-lease-new");  // the kind stands in for a blank id
  // The count is present as 0 when there are no fields; at() would throw if the key were left out.
  EXPECT_EQ(f.features.at("field_count"), 0);
  // With neither a "mac" field nor a usable id, the subject falls back to the source followed by a
  // fixed word.
  EXPECT_EQ(f.subject_id, "dhcp:event");
}

TEST(AlertEnvelope, FamilyFeaturesAndLabels) {
  // Pairs a kind with the family expected after the local-alert rule. The first and third rows end
  // up with a family equal to their own normalised kind and are rewritten; the second maps to a
  // shorter name and the last to "router.event", so both keep what they got.
  struct Case {
    std::string kind, family;
  } cases[] = {{"dns.query", "router.local_alert"},
               {"dns.query.slow", "dns.query"},
               {"service.health.degraded", "router.local_alert"},
               {"", "router.event"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The members are filled by position: the empty string after the summary is the event id, and
    // the last braces are the fields.
    alerts::Alert a{"service-dnsmasq",         kRef, "services",          c.kind, "error", "active",
                    "service dnsmasq is down", "",   {{"status", "down"}}};
    const Envelope e = AlertEnvelope(kRef, a);
    EXPECT_EQ(e.event_family, c.family);
    // These three hold whatever the family turns out to be: the local-alert mark is set for every
    // alert, and "error" scores 0.9.
    EXPECT_EQ(e.features.at("local_alert"), 1);
    EXPECT_EQ(e.features.at("status_bad"), 1);
    EXPECT_EQ(e.features.at("severity_score"), 0.9);
  }
  // The alert's id and its event's id differ on purpose, so that swapping the "alert_id" and
  // "event_id" labels would show.
  alerts::Alert a{"event-e1", kRef, "dns", "dns.query", "warning", "active", "slow", "e1", {}};
  Envelope e = AlertEnvelope(kRef, a);
  EXPECT_EQ(e.id, "secenv-alert-event-e1");
  EXPECT_EQ(e.subject_id, "dns:event-e1");
  EXPECT_EQ(e.source_reference,
            (SourceReference{"vantel-router", "internal/alerts", "alert", "event-e1"}));
  EXPECT_EQ(e.labels, (Labels{{"source", "dns"},
                              {"kind", "dns.query"},
                              {"severity", "warning"},
                              {"alert_id", "event-e1"},
                              {"alert_status", "active"},
                              {"event_id", "e1"}}));
  EXPECT_EQ(e.provenance.router_sources, (std::vector<std::string>{"alerts", "dns"}));
  a.event_id.clear();
  EXPECT_FALSE(AlertEnvelope(kRef, a).labels.contains("event_id"));
}

// Covers a finding that names both its rule and the rule shadowing it, then the same finding with
// these removed.
TEST(FirewallFindingEnvelope, SubjectsAndFeatures) {
  analyze::Finding f{"shadow-r1", "rule_shadowed",  "warning",          "r1",
                     "r0",        "r1 is shadowed", {{"rule_id", "r1"}}};
  Envelope e = FirewallFindingEnvelope(kRef, f);
  EXPECT_EQ(e.id, "secenv-firewall-finding-shadow-r1");
  EXPECT_EQ(e.subject_id, "firewall_rule:r1");
  EXPECT_EQ(e.subject_type, "firewall_rule");
  EXPECT_EQ(e.timestamp, kRef);
  EXPECT_EQ(e.event_family, "firewall.rule_analysis");
  EXPECT_EQ(e.source_reference, (SourceReference{"vantel-router", "internal/firewall/analyze",
                                                 "finding", "shadow-r1"}));
  EXPECT_EQ(e.features, (Feats{{"severity_score", 0.55},
                               {"field_count", 1},
                               {"source_firewall", 1},
                               {"firewall_rule_analysis", 1},
                               {"finding_count", 1},
                               {"shadowed_rule", 1}}));
  // "rule_id" is both a fixed label and a field here; with equal values the overwrite leaves a
  // single entry, six in all.
  EXPECT_EQ(e.labels, (Labels{{"source", "firewall"},
                              {"kind", "rule_shadowed"},
                              {"severity", "warning"},
                              {"finding_id", "shadow-r1"},
                              {"rule_id", "r1"},
                              {"shadowed_by_id", "r0"}}));
  EXPECT_EQ(e.provenance.router_sources, (std::vector<std::string>{"firewall.analysis"}));

  // Without a rule id the subject moves to the finding's own id and type, and the two shadowing
  // entries must vanish instead of staying as 0 or "".
  f.rule_id.clear();
  f.shadowed_by_id.clear();
  f.fields.clear();
  e = FirewallFindingEnvelope(kRef, f);
  EXPECT_EQ(e.subject_id, "firewall_finding:shadow-r1");
  EXPECT_EQ(e.subject_type, "firewall_finding");
  EXPECT_FALSE(e.features.contains("shadowed_rule"));
  EXPECT_FALSE(e.labels.contains("shadowed_by_id"));
}

TEST(ShortHash, FNV1a) {
  // No byte is mixed in for empty text, so the result is the FNV-1a starting value itself.
  EXPECT_EQ(ShortHash(""), "811c9dc5");
  EXPECT_EQ(ShortHash("abc"), "1a47e90b");
}

TEST(FirewallCounterEnvelope, YieldKeysAndFeatures) {
  // Both conditions are needed: the first counter has a known kind but no traffic, the second has
  // traffic but a kind without a family.
  EXPECT_FALSE(FirewallCounterEnvelope(kRef, {"firewall_rule", "r1", "forward", "lan", 0, 0}));
  EXPECT_FALSE(FirewallCounterEnvelope(kRef, {"unknown", "", "input", "", 4, 400}));

  auto e = FirewallCounterEnvelope(kRef, {"wan_inbound", "", "input", "", 4, 400});
  ASSERT_TRUE(e);
  // Without a rule id the key is made of the kind, the chain and a hash, here that of empty text.
  // The envelope id turns "_" into "-", while the subject id keeps it.
  EXPECT_EQ(e->id, "secenv-firewall-counter-wan-inbound-input-811c9dc5");
  EXPECT_EQ(e->subject_id, "firewall_counter:wan_inbound-input-811c9dc5");
  EXPECT_EQ(e->subject_type, "firewall_counter");
  EXPECT_EQ(e->event_family, "firewall.flow.observed");
  // 400 bytes over 4 packets gives 100 bytes per packet.
  EXPECT_EQ(e->features,
            (Feats{{"packet_count", 4}, {"byte_count", 400}, {"bytes_per_packet", 100}}));
  // The empty rule id keeps its label, but an empty comment adds no "counter_comment".
  EXPECT_EQ(e->labels, (Labels{{"source", "firewall"},
                               {"counter_kind", "wan_inbound"},
                               {"chain", "input"},
                               {"rule_id", ""}}));
  EXPECT_EQ(e->source_reference.kind, "rule_counter");
  EXPECT_EQ(e->source_reference.package, "internal/observability/metrics");

  e = FirewallCounterEnvelope(kRef, {"default_wan_policy", "drop-wan", "input",
                                     "  vantel:default_wan_policy   drop ", 5, 0});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->summary, "firewall blocked 5 packets for drop-wan");
  EXPECT_EQ(e->subject_id, "firewall_rule:drop-wan");
  EXPECT_EQ(e->features.at("blocked_flow_count"), 1);
  // 0 bytes over 5 packets is a real average of 0, so the feature is present.
  EXPECT_EQ(e->features.at("bytes_per_packet"), 0);
  EXPECT_EQ(e->labels.at("counter_comment"), "vantel:default_wan_policy drop");

  // Bytes alone count as traffic. With 0 packets there is nothing to divide by, so the average is
  // left out instead of being set to 0.
  e = FirewallCounterEnvelope(kRef, {"lan_service", "dns", "input", "allow", 0, 10});
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->features.contains("bytes_per_packet"));
  EXPECT_EQ(e->features.at("allowed_flow_unusual"), 1);
}

TEST(NatCounterEnvelope, YieldKeysAndFeatures) {
  // Masquerade traffic yields nothing even with packets counted, and a port forward yields nothing
  // while both its counts are 0.
  EXPECT_FALSE(NatCounterEnvelope(kRef, {"masquerade", "m", "postrouting", "", 3, 3}));
  EXPECT_FALSE(NatCounterEnvelope(kRef, {"port_forward", "web", "prerouting", "", 0, 0}));
  auto e = NatCounterEnvelope(kRef, {"port_forward", "web", "prerouting", "", 12, 900});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "secenv-nat-counter-port-forward-web");
  EXPECT_EQ(e->subject_id, "nat_rule:web");
  EXPECT_EQ(e->subject_type, "nat_rule");
  EXPECT_EQ(e->event_family, "nat.forward");
  EXPECT_EQ(e->summary, "NAT forwarded 12 packets for web");
  EXPECT_EQ(e->features.at("nat_counter"), 1);
  EXPECT_EQ(e->features.at("nat_forward"), 1);
  EXPECT_EQ(e->labels.at("source"), "nat");
  EXPECT_EQ(e->provenance.router_sources, (std::vector<std::string>{"metrics.nat"}));
  // The blank rule id gives way to the kind, hyphenated in the envelope id and unchanged in the
  // subject. One packet with 0 bytes is enough traffic.
  e = NatCounterEnvelope(kRef, {"outbound_nat", " ", "postrouting", "", 1, 0});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "secenv-nat-counter-outbound-nat");
  EXPECT_EQ(e->subject_id, "nat_rule:outbound_nat");
}

TEST(ReportEnvelopes, WanPrivacyWanAndGateway) {
  const Envelope p =
      WanPrivacyEnvelope(kRef, {"cwmp probe", "warning", "CWMP probes seen", 7, 420});
  EXPECT_EQ(p.id, "secenv-wan-privacy-cwmp-probe");
  // The subject keeps the blank of the kind that the envelope id replaces with "-".
  EXPECT_EQ(p.subject_id, "wan_privacy:cwmp probe");
  EXPECT_EQ(p.event_family, "wan_privacy.probe");
  EXPECT_EQ(
      p.features,
      (Feats{
          {"wan_probe", 1}, {"severity_score", 0.55}, {"packet_count", 7}, {"byte_count", 420}}));
  EXPECT_EQ(p.labels.at("kind"), "wan_privacy.finding");

  metrics::WANMetric w;
  w.network_id = "wan";
  w.interface = "eth0";
  w.status = "ok";
  EXPECT_FALSE(WanEnvelope(kRef, w));
  w.status = "";
  EXPECT_FALSE(WanEnvelope(kRef, w));
  // The comparison with "ok" is exact, so an upper-case status still yields an envelope.
  w.status = "OK";
  EXPECT_TRUE(WanEnvelope(kRef, w));
  w.status = "down";
  w.configured_gateway = "192.0.2.1";
  // The double blank checks that the joined reason text is collapsed; two reasons joined by "; "
  // also give a reason count of 2.
  w.reasons = {"no  carrier", "no default route"};
  auto e = WanEnvelope(kRef, w);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "secenv-wan-wan");
  EXPECT_EQ(e->subject_id, "network:wan");
  EXPECT_EQ(e->summary, "WAN wan is down");
  EXPECT_EQ(e->features,
            (Feats{{"severity_score", 0.9}, {"default_route_missing", 1}, {"reason_count", 2}}));
  EXPECT_EQ(e->labels.at("gateway"), "192.0.2.1");
  EXPECT_EQ(e->labels.at("reason_text"), "no carrier; no default route");
  // With both names empty nothing is left to follow the prefix, so the id is checked after
  // NormalizeEnvelope, where it must be just "secenv-wan" with no trailing "-".
  w.network_id = w.interface = "";
  e = WanEnvelope(kRef, w);
  ASSERT_TRUE(e);
  EXPECT_EQ(NormalizeEnvelope(*e, kRef).id, "secenv-wan");

  metrics::GatewayMetric g;
  g.network_id = "wan";
  g.gateway = "192.0.2.1";
  g.metric = 100;
  g.status = "degraded";
  e = GatewayEnvelope(kRef, g);
  ASSERT_TRUE(e);
  // The dots of the address become "-" in the envelope id but stay in the subject id.
  EXPECT_EQ(e->id, "secenv-gateway-wan-192-0-2-1");
  EXPECT_EQ(e->subject_id, "gateway:wan-192.0.2.1");
  EXPECT_EQ(e->summary, "gateway 192.0.2.1 is degraded");
  // "degraded" scores 0.75, below the 0.9 of "down". No reasons still gives a count of 0.
  EXPECT_EQ(e->features, (Feats{{"severity_score", 0.75}, {"metric", 100}, {"reason_count", 0}}));
  g.status = "ok";
  EXPECT_FALSE(GatewayEnvelope(kRef, g));
}

TEST(ReportEnvelopes, AccessCapabilities) {
  metrics::AccessMetrics access;
  // The blanks around this state must be gone from the summary and the label, while the all-blank
  // cellular state must count as no state.
  access.wifi.state = " available ";
  access.wifi.backend = "nl80211";
  access.wifi.interfaces = {"wlan0", "wlan1"};
  access.wifi.radios = 2;
  access.cellular.state = "  ";
  auto list = AccessCapabilityEnvelopes(kRef, access);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "secenv-access-wifi");
  EXPECT_EQ(list[0].subject_id, "access:wifi");
  EXPECT_EQ(list[0].event_family, "access.wifi.capability");
  EXPECT_EQ(list[0].summary, "Wi-Fi capability is available");
  EXPECT_EQ(list[0].features, (Feats{{"access_capability", 1},
                                     {"interface_count", 2},
                                     {"radio_count", 2},
                                     {"modem_count", 0}}));
  EXPECT_EQ(list[0].labels, (Labels{{"organ", "wifi"},
                                    {"status", "available"},
                                    {"backend", "nl80211"},
                                    {"interfaces", "wlan0,wlan1"}}));
  // "absent" is an ordinary non-blank state, so it is reported too, after Wi-Fi. The empty backend
  // and interface list add no labels.
  access.cellular.state = "absent";
  list = AccessCapabilityEnvelopes(kRef, access);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].summary, "Cellular capability is absent");
  EXPECT_EQ(list[1].labels, (Labels{{"organ", "cellular"}, {"status", "absent"}}));
}

TEST(ReportEnvelopes, Summaries) {
  metrics::RoutingMetrics r;
  EXPECT_FALSE(PolicyRouteEnvelope(kRef, r));
  // Only two of the four counts are set; the others must appear as 0, even though 2 enabled routes
  // against 0 configured do not add up.
  r.policy_routes_enabled = 2;
  r.failover_members = 3;
  auto e = PolicyRouteEnvelope(kRef, r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "secenv-routing-policy-routes");
  EXPECT_EQ(e->subject_id, "router:routing-policy");
  EXPECT_EQ(e->features, (Feats{{"policy_routes_configured", 0},
                                {"policy_routes_enabled", 2},
                                {"failover_groups_enabled", 0},
                                {"failover_members", 3}}));

  metrics::ConntrackMetrics c;
  EXPECT_FALSE(ConntrackEnvelope(kRef, c));
  // Entries alone give a plain snapshot; a single unreplied one switches the family.
  c.entries = 10;
  EXPECT_EQ(ConntrackEnvelope(kRef, c)->event_family, "conntrack.state_snapshot");
  c.unreplied = 1;
  e = ConntrackEnvelope(kRef, c);
  EXPECT_EQ(e->event_family, "conntrack.unreplied_observed");
  EXPECT_EQ(e->features.size(), 7u);

  metrics::IntrusionMetrics i;
  EXPECT_FALSE(IntrusionEnvelope(kRef, i));
  // Recent alerts are enough to report the section while detection is disabled. Empty engine and
  // status texts fall back to "intrusion" and "unknown".
  i.recent_alerts = 3;
  i.high_severity = 1;
  e = IntrusionEnvelope(kRef, i);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->features.at("intrusion_enabled"), 0);
  EXPECT_EQ(e->features.at("intrusion_high_severity"), 1);
  EXPECT_EQ(e->subject_id, "ids:intrusion");
  EXPECT_EQ(e->summary, "intrusion detection status is unknown");
  i.enabled = true;
  i.engine = "suricata";
  i.status = "ok";
  e = IntrusionEnvelope(kRef, i);
  EXPECT_EQ(e->subject_id, "ids:suricata");
  EXPECT_EQ(e->source_reference.id, "suricata");
  EXPECT_EQ(e->features.at("intrusion_enabled"), 1);
  EXPECT_EQ(e->features.size(), 10u);

  metrics::VPNMetrics v;
  // An interface without an active peer yields nothing; the peer set next is what brings the
  // envelope.
  v.wireguard_interfaces = 1;
  EXPECT_FALSE(VpnEnvelope(kRef, v));
  v.active_wireguard_peers = 1;
  e = VpnEnvelope(kRef, v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "secenv-wireguard-peers");
  EXPECT_EQ(e->subject_type, "vpn_service");
  EXPECT_EQ(e->summary, "WireGuard peer state observed");
}

}  // namespace
}  // namespace corvane::envelope
