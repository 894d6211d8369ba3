/*
 * Fixes, in tables of inputs and exact expected results, how observations of the router are sorted
 * into event families and turned into scores, numeric features, summary sentences and subjects.
 * The family strings expected by the first tests come back as inputs to the summary and feature
 * tests, so renaming a family means changing several tables together. Many rows exist for
 * precedence: they satisfy more than one rule, and the expected value shows which one wins. The
 * tests share no state and can run in any order.
 */
#include "security/envelope/classify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace corvane::envelope {
namespace {

// Rows that fit several rules settle their order. The first has a DNS source and kind, yet its
// summary turns it into a mesh event; "peer" alone is not enough for that, as the WireGuard row
// shows. Source and kind are matched without regard to case or outer spaces. A summary can decide
// too: "firewall.log" becomes a blocked flow with "packet dropped on wan" but stays "firewall.log"
// with "packet accepted". With no rule matching, the kind itself is normalized, so "Custom Thing"
// gives "custom_thing". A blank kind gives "router.event", while "!!!", which has nothing left
// after normalizing, gives "".
TEST(EventFamily, RulesInOrder) {
  struct Case {
    std::string source, kind, summary, want;
  } cases[] = {
      {"dns", "dns.query.observed", "peer mesh-2 asked", "mesh.peer_event"},  // rule 1 first
      {"dns", "dns.security.query.blocked", "", "dns.suspicious_query"},
      {"dnsmasq", " DNS.Query.Observed ", "", "dns.query"},
      {"dhcp", "dhcp.lease.new", "", "device.dhcp_lease"},
      {"inventory", "device.new_device", "", "device.dhcp_lease"},
      {"neighbors", "neighbor.seen", "", "device.neighbor_observed"},
      {"firewall", "firewall.rule.shadowed", "", "firewall.rule_analysis"},
      {"Firewall ", "firewall.conflict", "", "firewall.rule_analysis"},
      {"firewall", "firewall.log", "packet dropped on wan", "firewall.flow.blocked"},
      {"firewall", "firewall.log", "packet accepted", "firewall.log"},
      {"kernel", "flow.seen", "inter-vlan traffic", "firewall.inter_vlan_attempt"},
      {"nat", "nat.hairpin", "", "nat.outbound"},
      {"app", "nat.1:1.translate", "", "nat.one_to_one"},
      {"wan", "wan.gateway.down", "", "routing.gateway_health"},
      {"wan", "wan.load_balance.pruned", "", "routing.wan_load_balance"},
      {"wan", "wan.failover.switched", "", "routing.wan_failover"},
      {"routing", "routing.policy-route.missing", "", "routing.policy_decision"},
      {"vpn", "vpn.handshake", "WireGuard peer stale", "vpn.wireguard_peer"},
      {"ids", "ids.intrusion.alert", "", "ids.suricata_alert"},
      {"intrusion", "engine.status", "", "ids.suricata_alert"},
      {"integrity", "integrity.run.completed", "", "integrity.result"},
      {"diagnostics", "ping", "", "diagnostics.result"},
      {"app", "diagnostics.trace", "", "diagnostics.result"},
      {"security", "feed.refresh", "", "security.ip_reputation"},
      {"app", "ip_reputation.loaded", "", "security.ip_reputation"},
      {"alerts", "something", "", "router.local_alert"},
      {"app", "Custom Thing", "", "custom_thing"},
      {"app", "  ", "", "router.event"},
      {"app", "!!!", "", ""},
      // "natural" holds "nat", but the NAT rule wants the source "nat" or a kind that
      // begins with "nat.".
      {"app", "natural.event", "", "natural.event"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace names
  // the row that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " / " + c.kind);
    EXPECT_EQ(EventFamily(c.source, c.kind, c.summary), c.want);
  }
}

// Event kinds and counter kinds go through two separate functions with different strictness. An
// event kind may carry more text around the telling part, so "nat.one_to_one.x" is still
// one-to-one, and three spellings of one-to-one ("one-to-one", "one_to_one", "1:1") end in the
// same family.
TEST(NatFamilies, EventKindsAndCounterKinds) {
  struct EventCase {
    std::string kind, want;
  } events[] = {{"nat.bypass.rule", "nat.bypass"},      {"nat.reflection.hit", "nat.reflection"},
                {"nat.nptv6.map", "nat.nptv6"},         {"nat.one-to-one", "nat.one_to_one"},
                {"nat.one_to_one.x", "nat.one_to_one"}, {"nat.1:1", "nat.one_to_one"},
                {"nat.port_forward", "nat.forward"},    {"nat.dnat", "nat.forward"},
                {"nat.masquerade", "nat.outbound"}};
  for (const EventCase& c : events) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(NatEventFamily(c.kind), c.want);
  }
  // Counter kinds must match a known name exactly: a capital letter or a leading space gives "".
  // "masquerade" also gives "", although the event kind "nat.masquerade" is outbound. Reflection
  // wins over the kind it belongs to, so "one_to_one_nat_reflection_snat" is reflection and not
  // one-to-one. The empty result matters to NatCounterEnvelope, which then builds no envelope.
  struct CounterCase {
    std::string kind, want;
  } counters[] = {{"outbound_nat", "nat.outbound"},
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
                  {"nat64", ""},
                  {"masquerade", ""},
                  {"Outbound_nat", ""},
                  {" outbound_nat", ""}};
  for (const CounterCase& c : counters) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(NatCounterFamily(c.kind), c.want);
  }
}

// The kind is consulted before the comment: "wan_privacy" stays a probe despite "drop cwmp", and
// "default_wan_policy" is blocked despite "accept everything". Within a comment a blocking word
// beats an allowing one, so "allow then DROP" is blocked. The chain counts as well: "unknown" in
// "input" has no family, but in "input_deny" it is blocked. An empty or "unknown" kind with no
// such hint gives "", whereas other kinds fall back to "firewall.flow.observed".
TEST(FirewallCounterFamily, RulesInOrder) {
  struct Case {
    std::string kind, chain, comment, want;
  } cases[] = {
      {"wan_privacy", "input", "drop cwmp", "wan_privacy.probe"},
      {"ip_reputation", "input", "drop", "security.ip_reputation.blocked_flow"},
      {"default_wan_policy", "input", "accept everything", "firewall.flow.blocked"},
      {"lan_service", "input", "allow dns", "firewall.flow.allowed_unusual"},
      {"lan_service", "input", "allow then DROP", "firewall.flow.blocked"},
      {"port_forward_allow", "forward", "", "firewall.flow.allowed_unusual"},
      {"system_rule", "forward", "port-forward helper", "firewall.flow.allowed_unusual"},
      {"unknown", "input", "", ""},
      {"", "forward", "", ""},
      {"unknown", "input_deny", "", "firewall.flow.blocked"},
      {"firewall_rule", "forward", "lan to wan", "firewall.flow.observed"},
      {"WAN_PRIVACY", "input", "", "firewall.flow.observed"},  // the kind is compared as given
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " / " + c.comment);
    // The members are filled by position: kind, id, chain, comment, packets, bytes. The id is left
    // empty because the table varies only the kind, chain and comment.
    metrics::RuleCounter counter{c.kind, "", c.chain, c.comment, 1, 1};
    EXPECT_EQ(FirewallCounterFamily(counter), c.want);
  }
}

// The three counters differ in what can name the rule. The id is taken first, then the trimmed
// comment, then the kind: " " counts as no id, so by_comment is named "allow dns", and by_kind has
// only "nptv6" left. The sentences quote packets and not bytes, so the 300 of by_id appears
// nowhere.
TEST(CounterSummaries, VerbsSentencesAndTargets) {
  const metrics::RuleCounter by_id{"default_wan_policy", "drop-wan", "input", "x", 5, 300};
  const metrics::RuleCounter by_comment{"lan_service", " ", "input", " allow dns ", 7, 0};
  const metrics::RuleCounter by_kind{"nptv6", "", "postrouting", "", 9, 0};
  EXPECT_EQ(FirewallCounterSummary("firewall.flow.blocked", by_id),
            "firewall blocked 5 packets for drop-wan");
  EXPECT_EQ(FirewallCounterSummary("security.ip_reputation.blocked_flow", by_id),
            "firewall blocked 5 packets for drop-wan");
  EXPECT_EQ(FirewallCounterSummary("firewall.flow.allowed_unusual", by_comment),
            "firewall allowed 7 packets for allow dns");
  EXPECT_EQ(FirewallCounterSummary("wan_privacy.probe", by_kind),
            "firewall observed 9 packets for nptv6");
  // The counter stays the same in each row, so only the family can change the wording. "nat.other"
  // covers the neutral "observed" sentence for a family without a verb of its own.
  struct Case {
    std::string family, want;
  } nat[] = {{"nat.nptv6", "NAT translated 9 NPTv6 packets for nptv6"},
             {"nat.bypass", "NAT bypassed translation for 9 packets matching nptv6"},
             {"nat.forward", "NAT forwarded 9 packets for nptv6"},
             {"nat.outbound", "NAT translated 9 outbound packets for nptv6"},
             {"nat.one_to_one", "NAT translated 9 1:1 packets for nptv6"},
             {"nat.reflection", "NAT reflected 9 packets for nptv6"},
             {"nat.other", "NAT observed 9 packets for nptv6"}};
  for (const Case& c : nat) {
    SCOPED_TRACE(c.family);
    EXPECT_EQ(NatCounterSummary(c.family, by_kind), c.want);
  }
}

// Scores are compared with ==, without a tolerance, so even a tiny rounding difference fails. The
// score and the bad flag are checked separately because neither follows from the other: "failed"
// is bad yet scores 0.35, the same as "up", which is not bad.
TEST(Scores, SeverityStatusAndWords) {
  EXPECT_EQ(SeverityScore("WARNING "), 0.55);
  EXPECT_EQ(SeverityScore("info"), 0.1);
  EXPECT_EQ(SeverityScore(" Error"), 0.9);
  EXPECT_EQ(SeverityScore("critical"), 0.25);
  struct Case {
    std::string status;
    double score;
    bool bad;
  } cases[] = {{"ok", 0.1, false},        {"Disabled", 0.1, false},   {"warning", 0.55, true},
               {"degraded", 0.75, true},  {"Down", 0.9, true},        {"unavailable", 0.9, true},
               {"", 0.35, false},         {"up", 0.35, false},        {" Online ", 0.35, false},
               {"observed", 0.35, false}, {"reachable", 0.35, false}, {"configured", 0.35, false},
               {"active", 0.35, false},   {"failed", 0.35, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(StatusScore(c.status), c.score);
    EXPECT_EQ(BadStatus(c.status), c.bad);
  }
  // Matching ignores case and finds the word inside longer text. The last phrase needs "policy" to
  // count, as the check after the loop shows by leaving it out.
  for (std::string_view t :
       {"Blocked", "deny all", "access DENIED", "DROP", "wan inbound policy"}) {
    EXPECT_TRUE(BlockedText(t)) << t;
  }
  EXPECT_FALSE(BlockedText("wan inbound"));
}

// Outer spaces are dropped, then the whole text must be one number, so "12 packets" and "1_000"
// give no value. Hexadecimal needs a binary exponent: "0x1p-2" is 1 × 2^-2 = 0.25 and "-0X1.8P1"
// is -(1.5 × 2) = -3, but "0x1F" is refused. Out of range works differently at each end: "1e400"
// overflows and gives no value, while "1e-400" underflows to 0.
TEST(ParseNumeric, WholeNumbersOnly) {
  struct Case {
    std::string text;
    std::optional<double> want;
  } cases[] = {{"12", 12},       {" -1.5e3 ", -1500}, {"+.5", 0.5},       {"5.", 5},
               {"0x1p-2", 0.25}, {"-0X1.8P1", -3},    {"0x1F", {}},       {"many", {}},
               {"", {}},         {"  ", {}},          {"12 packets", {}}, {"1e400", {}},
               {"1e-400", 0},    {"1_000", {}},       {"--1", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseNumeric(c.text), c.want);
  }
}

// field_count is 5 because it counts the fields handed in, not those that become features. "line"
// drops out because "many" is no number; "sport" and "client" drop out although their values
// parse, so the field name must qualify too. Names are lower-cased, turning "Bytes" with " 4e3 "
// into field_bytes = 4000.
TEST(BaseFeatures, SafeNumericFieldsOnly) {
  const Features f = BaseFeatures(
      " warning", "DNS Mask",
      {{"packets", "12"}, {"Bytes", " 4e3 "}, {"line", "many"}, {"sport", "443"}, {"client", "1"}});
  EXPECT_EQ(f, (Features{{"severity_score", 0.55},
                         {"field_count", 5},
                         {"source_dns_mask", 1},
                         {"field_packets", 12},
                         {"field_bytes", 4000}}));
  // A blank source adds no source flag, and an empty severity still yields a score, 0.25.
  EXPECT_EQ(BaseFeatures("", " ", {}), (Features{{"severity_score", 0.25}, {"field_count", 0}}));
}

// Rows with an empty map are families that add no flag of their own. They keep a new flag from
// slipping in unnoticed.
TEST(AddFamilyFeatures, FlagsStatusAndBlockedCount) {
  struct Case {
    std::string family;
    Features want;
  } cases[] = {
      {"dns.query", {{"dns_query", 1}}},
      {"dns.suspicious_query", {{"dns_query", 1}, {"dns_security_match", 1}}},
      {"nat.nptv6", {{"nat_counter", 1}, {"nat_nptv6", 1}}},
      {"nat.bypass", {{"nat_counter", 1}, {"nat_bypass", 1}}},
      {"nat.forward", {{"nat_counter", 1}, {"nat_forward", 1}}},
      {"nat.outbound", {{"nat_counter", 1}, {"nat_outbound", 1}}},
      {"nat.one_to_one", {{"nat_counter", 1}, {"nat_one_to_one", 1}}},
      {"nat.reflection", {{"nat_counter", 1}, {"nat_reflection", 1}}},
      {"mesh.peer_event", {{"mesh_peer_event", 1}}},
      {"integrity.result", {{"network_integrity_result", 1}}},
      {"device.dhcp_lease", {{"device_inventory_observation", 1}}},
      {"device.neighbor_observed", {{"neighbor_observation", 1}}},
      {"router.local_alert", {{"local_alert", 1}}},
      {"routing.wan_health", {{"routing_health_issue", 1}}},
      {"routing.gateway_health", {{"routing_health_issue", 1}}},
      {"routing.wan_load_balance", {{"routing_health_issue", 1}}},
      {"routing.policy_decision", {{"policy_routing_context", 1}}},
      {"diagnostics.result", {{"diagnostic_result", 1}}},
      {"ids.suricata_alert", {{"ids_context", 1}}},
      {"ids.suricata_status", {{"ids_context", 1}}},
      {"firewall.rule_analysis", {{"firewall_rule_analysis", 1}}},
      {"firewall.flow.blocked", {{"blocked_flow_count", 1}}},
      {"security.ip_reputation.blocked_flow", {{"blocked_flow_count", 1}}},
      {"firewall.flow.allowed_unusual", {{"allowed_flow_unusual", 1}}},
      {"routing.wan_failover", {}},
      {"vpn.wireguard_peer", {}},
      {"firewall.inter_vlan_attempt", {}},
      {"security.ip_reputation", {}},
      {"firewall.flow.observed", {}},
      {"router.event", {}},
      {"DNS.Query", {}},  // compared exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    Features f;
    // Null fields and empty text leave the family as the only input, and f is new for each row, so
    // no flag carries over.
    AddFamilyFeatures(f, c.family, nullptr, "");
    EXPECT_EQ(f, c.want);
  }

  Features f;
  const Fields failed = {{"status", " Failed "}};
  AddFamilyFeatures(f, "router.event", &failed, "");
  EXPECT_EQ(f, (Features{{"status_bad", 1}}));
  f.clear();
  // A known good status writes an explicit 0, which differs from writing nothing. The text alone
  // adds the blocked count here, since "router.event" contributes no flag.
  const Fields online = {{"status", "Online"}};
  AddFamilyFeatures(f, "router.event", &online, "packet dropped");
  EXPECT_EQ(f, (Features{{"status_bad", 0}, {"blocked_flow_count", 1}}));
  // A present count is kept when larger; the family flag itself sets it to 1.
  f = {{"blocked_flow_count", 7}};
  // A blank status counts as no status, so status_bad is absent rather than 0. The blocking text
  // "deny" would set the count to 1 but leaves the larger 7 alone.
  const Fields blank = {{"status", "  "}};
  AddFamilyFeatures(f, "router.event", &blank, "deny");
  EXPECT_EQ(f, (Features{{"blocked_flow_count", 7}}));
  AddFamilyFeatures(f, "firewall.flow.blocked", nullptr, "");
  EXPECT_EQ(f, (Features{{"blocked_flow_count", 1}}));
}

TEST(SubjectFromFields, RowsInOrder) {
  struct Case {
    std::string name, source, kind;
    Fields fields;
    std::string fallback, id, type;
  } cases[] = {
      {"mesh", "mesh", "peer.up", {{"peer", " p1 "}, {"mac", "AA"}}, "", "mesh:p1", "mesh_peer"},
      {"mesh without peer falls through",
       "mesh",
       "peer.up",
       {{"peer_id", " "}, {"mac", "AA:BB"}},
       "",
       "mac:aa:bb",
       "device"},
      {"dns client",
       "dnsmasq",
       "query",
       {{"src_ip", "192.0.2.9"}, {"name", "x.test"}},
       "",
       "ip:192.0.2.9",
       "device"},
      {"dns domain", "app", "dns.query", {{"domain", "x.test"}}, "", "domain:x.test", "domain"},
      {"integrity result",
       "integrity",
       "run",
       {{"result_id", "r1"}, {"host", "h"}},
       "",
       "integrity:r1",
       "integrity_run"},
      {"integrity host",
       "app",
       "integrity.run",
       {{"target", "example.test"}},
       "",
       "integrity:example.test",
       "integrity_run"},
      {"nat inside a word",
       "app",
       "signature.natural",
       {{"id", "n1"}},
       "",
       "nat_rule:n1",
       "nat_rule"},
      {"mac", "app", "x", {{"mac_address", "AA:BB:CC"}}, "", "mac:aa:bb:cc", "device"},
      {"ip", "app", "x", {{"client", "192.0.2.1"}}, "", "ip:192.0.2.1", "device"},
      {"flow source only", "app", "x", {{"src_ip", "192.0.2.1"}}, "", "flow:192.0.2.1->", "flow"},
      {"flow both", "app", "x", {{"source", "a"}, {"dst_ip", "b"}}, "", "flow:a->b", "flow"},
      {"gateway", "app", "x", {{"gateway", "192.0.2.254"}}, "", "gateway:192.0.2.254", "gateway"},
      {"rule", "app", "x", {{"rule_id", "r1"}}, "", "firewall_rule:r1", "firewall_rule"},
      {"finding",
       "app",
       "x",
       {{"finding_id", "f1"}},
       "",
       "firewall_finding:f1",
       "firewall_finding"},
      {"interface", "app", "x", {{"interface", "eth0"}}, "", "interface:eth0", "interface"},
      {"default", "My App", "x", {}, " e7 ", "my_app:e7", "router_event"},
      {"default blank", " ", "x", {}, " ", "router:event", "router_event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SubjectFromFields(c.source, c.kind, c.fields, c.fallback),
              (SubjectRef{c.id, c.type}));
  }
}

}  // namespace
}  // namespace corvane::envelope
