/*
 * Pins how a log event becomes the subject of a world fact: its type, id, display text and
 * version. Ev builds the events, and the first test runs a table of them through
 * SubjectFromLogEvent and compares the results with literal values. The second test covers
 * observed DNS queries, whose id is derived from several fields and the event time. It builds the
 * expected id with StableID, then alters a copy of the event to see which changes move the id. Ids
 * are compared as exact text, so a changed spelling fails here.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/time.h"
#include "world/event_kind.h"
#include "world/hash.h"

namespace corvane::world {
namespace {

// The default id is not empty, so a row that must get past the event id in a fallback chain has to
// pass an empty one, as the last two nat rows do. The time keeps its default here; the DNS query
// test sets it afterwards.
logs::Event Ev(std::string source, std::string kind, std::map<std::string, std::string> fields,
               std::string id = "evt-1") {
  logs::Event e;
  e.id = std::move(id);
  e.source = std::move(source);
  e.kind = std::move(kind);
  e.fields = std::move(fields);
  return e;
}

// Many rows are there for a fallback rather than a kind. The four nat rows walk one chain: rule_id
// fwd-1 wins over the event id evt-1, event id nat-9 wins over counter_kind masq, masq is taken
// once the event id is empty, and the event kind comes last.
TEST(SubjectFromLogEvent, SubjectTablePerWorldKind) {
  // The table fills the members by position, so their order must match the order inside each row.
  struct Case {
    std::string name;
    logs::Event event;
    std::string type;
    // The part after the type is in lower case with separators turned into dashes: "Allow SSH"
    // gives allow-ssh, and 2001:db8::1 gives 2001-db8-1, a run of colons making one dash. Dots
    // stay, and a flow with only a source ends in "-to" with no dash after it.
    std::string id;
    // Keeps the case of the event's text but not its outer spaces. It need not be the text behind
    // the id: the row with result_id R1 has the id integrity_run:r1 and displays the event kind.
    std::string display;
  };
  // In the identity rows the subject_id device:ab12 is kept, while Device:AB12 is passed over for
  // identity_id id-7. Events with no usable name end in a fixed name such as suricata, in their
  // interface, or in router:local.
  const Case cases[] = {
      {"config", Ev("system", "config.apply", {}), "router", "router:config", "router config"},
      {"lease by mac", Ev("dhcp", "dhcp.lease.active", {{"mac", "AA:BB:CC:00:11:22"}}), "device",
       "device:mac-aa-bb-cc-00-11-22", "AA:BB:CC:00:11:22"},
      {"lease by hardware address",
       Ev("dhcp", "dhcp.lease.active", {{"hardware_address", " 02:00:00:00:00:01 "}}), "device",
       "device:mac-02-00-00-00-00-01", "02:00:00:00:00:01"},
      {"neighbour by ip", Ev("system", "neighbor.observed", {{"client", "192.0.2.9"}}), "device",
       "device:ip-192.0.2.9", "192.0.2.9"},
      {"device without names falls back", Ev("system", "neighbor.observed", {{"ifname", "lan0"}}),
       "interface", "interface:lan0", "lan0"},
      {"identity with device subject id",
       Ev("system", "device.identity.trusted", {{"subject_id", "device:ab12"}, {"name", "Laptop"}}),
       "device", "device:ab12", "Laptop"},
      {"identity subject id in other case",
       Ev("system", "device.identity.observed",
          {{"subject_id", "Device:AB12"}, {"identity_id", "id-7"}}),
       "device", "device:id-7", "id-7"},
      {"identity without ids", Ev("system", "device.identity.conflict", {{"name", "x"}}), "router",
       "router:local", "local router"},
      {"mesh peer", Ev("mesh", "mesh.peer.up", {{"node_id", "Node 7"}}), "mesh_peer",
       "mesh_peer:node-7", "Node 7"},
      {"blocked domain", Ev("dns", "dns.security.query.blocked", {{"query", "ads.example"}}),
       "dns_domain", "dns_domain:ads.example", "ads.example"},
      {"dns filtering", Ev("dns", "dns.security.filtering.enabled", {}), "policy",
       "policy:dns-filtering", "DNS filtering"},
      {"shield feed", Ev("dns", "dns.shield.feed.refreshed", {{"feed_id", "Ads List"}}), "policy",
       "policy:dns-shield-feed-ads-list", "DNS shield feed Ads List"},
      {"shield feed without names", Ev("dns", "dns.shield.feed.refresh_failed", {}), "policy",
       "policy:dns-shield-feed-dns-shield-feed", "DNS shield feed dns-shield-feed"},
      {"dynamic dns", Ev("dns", "dns.dynamic.refresh", {}), "policy", "policy:dynamic-dns",
       "dynamic DNS"},
      {"ip reputation", Ev("x", "security.ip_reputation.filtering.enabled", {}), "policy",
       "policy:ip-reputation", "IP reputation"},
      {"routing policy", Ev("x", "routing.policy.applied", {}), "policy", "policy:routing-policy",
       "routing policy"},
      {"firewall rule", Ev("firewall", "rule.shadowed", {{"rule_id", "Allow SSH"}}),
       "firewall_rule", "firewall_rule:allow-ssh", "Allow SSH"},
      {"flow", Ev("firewall", "flow.blocked", {{"src", "192.0.2.1"}, {"dst", "198.51.100.7"}}),
       "firewall_flow", "firewall_flow:192.0.2.1-to-198.51.100.7", "192.0.2.1 -> 198.51.100.7"},
      {"flow with source only", Ev("firewall", "flow.blocked", {{"src", "192.0.2.1"}}),
       "firewall_flow", "firewall_flow:192.0.2.1-to", "192.0.2.1"},
      {"flow with destination only", Ev("firewall", "flow", {{"destination_ip", "2001:db8::1"}}),
       "firewall_flow", "firewall_flow:to-2001-db8-1", "2001:db8::1"},
      {"nat by rule", Ev("nat", "counter", {{"rule_id", "fwd-1"}}), "nat_rule", "nat_rule:fwd-1",
       "fwd-1"},
      {"nat by event id", Ev("nat", "counter", {{"counter_kind", "masq"}}, "nat-9"), "nat_rule",
       "nat_rule:nat-9", "nat-9"},
      {"nat by counter kind", Ev("nat", "counter", {{"counter_kind", "masq"}}, ""), "nat_rule",
       "nat_rule:masq", "masq"},
      {"nat by event kind", Ev("nat", "counter", {}, ""), "nat_rule", "nat_rule:counter",
       "counter"},
      {"gateway", Ev("wan", "gateway.degraded", {{"gateway", "192.0.2.254"}}), "gateway",
       "gateway:192.0.2.254", "192.0.2.254"},
      {"gateway falls back to ifname", Ev("wan", "gateway.healthy", {{"ifname", "wan0"}}),
       "interface", "interface:wan0", "wan0"},
      {"wan network", Ev("wan", "wan.failover.switched", {{"network", "WAN2"}}), "wan_network",
       "wan_network:wan2", "WAN2"},
      {"wan privacy", Ev("wan", "wan.privacy.leak", {{"finding_id", "dns-leak"}}),
       "wan_privacy_finding", "wan_privacy_finding:dns-leak", "dns-leak"},
      {"conntrack", Ev("x", "conntrack.table", {}), "conntrack", "conntrack:conntrack",
       "conntrack"},
      {"ids alert", Ev("intrusion", "alert", {{"signature_id", "2010935"}, {"summary", "Scan"}}),
       "ids_alert", "ids_alert:2010935", "Scan"},
      {"ids alert without signature", Ev("intrusion", "alert", {{"alert_id", "a1"}}), "ids_alert",
       "ids_alert:a1", "a1"},
      {"ids status without names", Ev("x", "ids.rules.updated", {}), "ids_engine",
       "ids_engine:suricata", "Suricata"},
      {"integrity",
       Ev("integrity", "integrity.run.no-interference",
          {{"host", "example.test"}, {"verdict", "no_interference"}}),
       "integrity_run", "integrity_run:example.test", "example.test no_interference"},
      {"integrity by result", Ev("integrity", "integrity.run", {{"result_id", "R1"}}),
       "integrity_run", "integrity_run:r1", "integrity.run"},
      {"integrity event", Ev("integrity", "integrity.results.cleared", {}), "router",
       "router:local", "local router"},
      {"diagnostic without names", Ev("x", "diagnostics.ping", {}), "diagnostic",
       "diagnostic:diagnostics.ping", "diagnostics.ping"},
      {"diagnostic by name", Ev("diagnostics", "run", {{"diagnostic", "Trace Route"}}),
       "diagnostic", "diagnostic:trace-route", "Trace Route"},
      {"router alerts", Ev("x", "notification.alert", {}), "router", "router:alerts",
       "router alerts"},
      {"fallback kind with interface", Ev("x", "link.flap", {{"interface", "eth1"}}), "interface",
       "interface:eth1", "eth1"},
      {"empty event", Ev("", "", {}, ""), "router", "router:local", "local router"},
  };
  for (const Case& c : cases) {
    // Without the row's name in the output, a mismatch inside the loop would not tell which event
    // caused it.
    SCOPED_TRACE(c.name);
    const Subject s = SubjectFromLogEvent(c.event);
    // EXPECT, unlike ASSERT, lets a bad row report each wrong field and the remaining rows still
    // run.
    EXPECT_EQ(s.type, c.type);
    EXPECT_EQ(s.id, c.id);
    EXPECT_EQ(s.display, c.display);
    // Spelled out instead of using kWorldVersion, so that changing the constant makes this test
    // fail.
    EXPECT_EQ(s.version, "router-world/v0.1");
  }
}

TEST(SubjectFromLogEvent, DNSQueryIdentifierIsStableOverClientNameTypeAndTime) {
  logs::Event e = Ev("dns", "dns.query.observed",
                     {{"client", "192.0.2.10"}, {"name", "example.test"}, {"type", "A"}});
  // The instant is 10:00:00.5 UTC, carried with an offset of 3600 seconds, so its local reading is
  // 11:00:00.5. The expected id uses the UTC text, and an id made from the local reading would not
  // match.
  e.at = base::Time::FromUnix(1714557600, 500000000).In(3600);
  const Subject s = SubjectFromLogEvent(e);
  EXPECT_EQ(s.type, "dns_query");
  EXPECT_EQ(s.id, "dns_query:" + StableID("dns-query", {"192.0.2.10", "example.test", "A",
                                                        "2024-05-01T10:00:00.5Z"}));
  EXPECT_EQ(s.display, "example.test");
  // StableID is on both sides of the id comparison, so that check cannot notice a change in its
  // format. This one does: 16 characters must follow the prefix.
  EXPECT_EQ(s.id.size(), std::string("dns_query:dns-query-").size() + 16);

  logs::Event other = e;
  other.fields["qtype"] = "AAAA";  // type is named first
  EXPECT_EQ(SubjectFromLogEvent(other).id, s.id);
  // A single nanosecond must be enough to move the id, so rounding the time before hashing would
  // fail here.
  other.at = other.at.Add(std::chrono::nanoseconds(1));
  EXPECT_NE(SubjectFromLogEvent(other).id, s.id);
}

}  // namespace
}  // namespace corvane::world
