/*
 * Checks the event builders with inputs made by hand: each test fills a record, a log entry or a
 * configuration, passes it to a builder and compares the id, severity, summary and fields of the
 * event that comes back. Where a builder has several branches, a table holds a row for each and a
 * loop runs them under a trace with the row's name. Ids that contain a hash are either recomputed
 * with the same FNV helpers, which pins the hashed text and its order, or checked by prefix. The
 * tests share nothing but a constant time, so they can run in any order.
 */
#include "router/service/observability/event_builders.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/default.h"
#include "config/dns_rules.h"
#include "config/normalize.h"
#include "devices/neighbors/neighbors.h"
#include "dhcpdns/dnsmasq/query_log.h"
#include "dhcpdns/leases/leases.h"
#include "firewall/analyze/report.h"
#include "firewall/nft/logs.h"
#include "ids/intrusion/records.h"
#include "integrity/integrity.h"
#include "observability/metrics/routing.h"
#include "router/service/intrusion/gate.h"
#include "router/service/observability/event_stream.h"
#include "router/store/audit.h"
#include "router/store/records.h"
#include "testing/time_at.h"

namespace corvane::service {
namespace {

using Fields = std::map<std::string, std::string>;

using corvane::testing::At;

// The collection time handed to the builders. In the lease and feed tests the recorded times lie
// on earlier days, so an event stamped with this one shows that the builder fell back to `now`.
const base::Time kNow = At("2026-01-31T12:00:00Z");

// A record with the fields that `set` gives it, the others at their defaults.
template <typename T, typename F>
T Make(F set) {
  // The braces value-initialise the record, so a number that has no default of its own is zero and
  // not indeterminate.
  T value{};
  set(value);
  return value;
}

// Covers each prefix of the source table and the three severities. "routingx.update" shows that
// the dot belongs to the prefix, "Config.apply" that case matters, and "user.login.failed.extra"
// that ".failed" counts in the middle of an action and without a known prefix.
TEST(AuditEvent, SourceAndSeverityByAction) {
  struct Case {
    std::string action, source, severity;
  } cases[] = {
      {"config.apply.failed", "config", "error"},
      {"security.feed.refresh.skipped", "security", "warning"},
      {"interface.update", "network", "info"},
      {"routingx.update", "system", "info"},
      {"Config.apply", "system", "info"},
      {"user.login.failed.extra", "system", "error"},
      {"dhcp.static_lease.upsert", "dhcp", "info"},
      {"dns.host.upsert", "dns", "info"},
      {"diagnostics.run", "diagnostics", "info"},
      {"integrity.run", "integrity", "info"},
      {"routing.failover.upsert", "routing", "info"},
  };
  for (const Case& c : cases) {
    // The trace adds the row's action to the message of a failed expectation; without it the
    // message would name just a source line that all rows share.
    SCOPED_TRACE(c.action);
    const store::AuditRecord record{
        .id = 42, .created_at = kNow, .actor = "alice", .action = c.action, .summary = "did it"};
    const logs::Event e = AuditEvent(record);
    EXPECT_EQ(e.id, "audit-42");
    EXPECT_EQ(e.source, c.source);
    EXPECT_EQ(e.kind, c.action);
    EXPECT_EQ(e.severity, c.severity);
    EXPECT_EQ(e.summary, "did it");
    EXPECT_EQ(e.at, kNow);
    // Comparing the whole map also fails on an unexpected extra field, which single lookups would
    // let through.
    EXPECT_EQ(e.fields, (Fields{{"actor", "alice"}}));
  }
}

TEST(DHCPWarningEvent, IdByLineAndMessage) {
  const logs::Event e = DHCPWarningEvent({.line = 3, .message = "bad lease"}, kNow);
  // The expected id is built with the same hash helpers, so this fixes the layout, the line and
  // the hashed text, but not the hash function itself.
  EXPECT_EQ(e.id, "dhcp-warning-3-" + Hex8(FNVHashBytes("bad lease")));
  EXPECT_EQ(e.kind, "dhcp.lease_parse.warning");
  EXPECT_EQ(e.severity, "warning");
  EXPECT_EQ(e.summary, "bad lease");
  EXPECT_EQ(e.fields, (Fields{{"time_source", "current_state"}, {"line", "3"}}));
  // The line is the same in both calls, so only the hash of the message can tell the two ids
  // apart. The next check asks for the opposite: equal input must give an equal id, or a warning
  // would look new at each collection.
  EXPECT_NE(StableDHCPWarningID(3, "other"), StableDHCPWarningID(3, "bad lease"));
  EXPECT_EQ(StableDHCPWarningID(3, "bad lease"), StableDHCPWarningID(3, "bad lease"));
}

// One row for each outcome of LeaseEventTime: first seen, last seen and the collection time.
TEST(LeaseEvent, TimeFromTheDeviceObservation) {
  const base::Time first = At("2026-01-01T00:00:00Z");
  const base::Time last = At("2026-01-02T00:00:00Z");
  // The first device has both times, so its first-seen time must win. The second has a zero
  // first-seen time, which must be taken as not set and lead to the last-seen time.
  const auto by_id = DeviceObservationsByID({
      {.mac = "aa:bb:cc:dd:ee:01",
       .ip = "10.0.0.5",
       .hostname = "",
       .source = "dhcp",
       .first_seen = first,
       .last_seen = last},
      {.mac = "aa:bb:cc:dd:ee:02",
       .ip = "10.0.0.6",
       .hostname = "",
       .source = "dhcp",
       .first_seen = {},
       .last_seen = last},
  });
  // The first row spells the MAC in upper case with a trailing blank. It finds its observation
  // only if the lookup trims and lowers it to "aa:bb:cc:dd:ee:01", the key under which the map
  // holds it; otherwise the event would carry kNow instead of 1 January.
  struct Case {
    std::string name, mac, ip;
    base::Time at;
    std::string time_source;
  } cases[] = {
      {"upper-case MAC with a blank", "AA:BB:CC:DD:EE:01 ", "10.0.0.5", first,
       "device_observation.first_seen"},
      {"only last seen", "aa:bb:cc:dd:ee:02", "10.0.0.6", last, "device_observation.last_seen"},
      {"no observation", "aa:bb:cc:dd:ee:03", "10.0.0.7", kNow, "current_state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const leases::Lease lease{.expires_at = {},
                              .mac = c.mac,
                              .ip = c.ip,
                              .hostname = "",
                              .client_id = "",
                              .active = true};
    const logs::Event e = LeaseEvent(by_id, kNow, lease);
    // The id and the "mac" field keep the lease's own spelling, upper case and trailing blank
    // included; the normalised form serves the lookup alone.
    EXPECT_EQ(e.id, "dhcp-lease-" + c.mac + "-" + c.ip);
    EXPECT_EQ(e.at, c.at);
    EXPECT_EQ(e.summary, "active DHCP lease " + c.ip);
    EXPECT_EQ(
        e.fields,
        (Fields{{"mac", c.mac}, {"ip", c.ip}, {"hostname", ""}, {"time_source", c.time_source}}));
  }
}

// The neighbour's own `source`, "ip-neigh", and its `active` flag do not reach the event: the
// event's source is "devices", and the comparison of the whole map shows that neither appears as a
// field.
TEST(NeighborEvent, AllFieldsPresent) {
  const logs::Event e = NeighborEvent({.ip = "10.0.0.9",
                                       .mac = "aa:bb:cc:00:00:09",
                                       .interface = "br0",
                                       .state = "REACHABLE",
                                       .source = "ip-neigh",
                                       .active = true},
                                      kNow);
  EXPECT_EQ(e.id, "neighbor-aa:bb:cc:00:00:09-10.0.0.9");
  EXPECT_EQ(e.source, "devices");
  EXPECT_EQ(e.kind, "neighbor.observed");
  EXPECT_EQ(e.summary, "observed neighbor 10.0.0.9");
  EXPECT_EQ(e.fields, (Fields{{"time_source", "current_state"},
                              {"mac", "aa:bb:cc:00:00:09"},
                              {"ip", "10.0.0.9"},
                              {"interface", "br0"},
                              {"state", "REACHABLE"}}));
}

// The three rows walk down the order of the times: finished, started only, and neither, which
// leaves the record's creation time. They also cover the id from the result and from the record,
// and the three ways a verdict shapes the kind.
TEST(NetworkIntegrityEvent, TimeVerdictKindAndId) {
  const base::Time created = At("2026-01-30T00:00:00Z");
  const base::Time started = At("2026-01-30T01:00:00Z");
  const base::Time finished = At("2026-01-30T01:00:03Z");
  // The last row leaves the result's verdict empty and gives the record a single blank. Both must
  // count as missing, so the event gets "inconclusive" and a warning rather than the kind and
  // severity of a clean run.
  struct Case {
    std::string name;
    integrity::Result result;
    std::string record_id, record_verdict;
    std::string id, kind, severity, time_source;
    base::Time at;
  } cases[] = {
      {"finished, clean", Make<integrity::Result>([&](auto& r) {
         r.id = "r1";
         r.target = "example.org";
         r.host = "example.org";
         r.started_at = started;
         r.finished_at = finished;
         r.verdict = "no_interference_detected";
       }),
       "", "", "network-integrity-r1", "integrity.run", "info", "result.finished_at", finished},
      {"started only", Make<integrity::Result>([&](auto& r) {
         r.target = "example.org";
         r.started_at = started;
         r.verdict = "site_may_be_down";
       }),
       "rec-2", "", "network-integrity-rec-2", "integrity.run.site-may-be-down", "warning",
       "result.started_at", started},
      {"blank verdicts", Make<integrity::Result>([](auto& r) { r.target = "example.org"; }),
       "rec-3", " ", "network-integrity-rec-3", "integrity.run.inconclusive", "warning",
       "history.created_at", created},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record's target differs from the result's, so that the wrong choice would show. Its
    // confidence is the only one given, since no row sets one in the result.
    store::NetworkIntegrityRecord record{.id = c.record_id,
                                         .created_at = created,
                                         .target = "record.example",
                                         .host = "record-host",
                                         .verdict = c.record_verdict,
                                         .confidence = "high",
                                         .summary = "",
                                         .result = c.result};
    const logs::Event e = NetworkIntegrityEvent(record);
    EXPECT_EQ(e.id, c.id);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.severity, c.severity);
    EXPECT_EQ(e.at, c.at);
    EXPECT_EQ(e.fields.at("time_source"), c.time_source);
    // The result's target wins over "record.example", while "high" has to come from the record.
    // This shows that the fallback is made field by field and not for the record as a whole.
    EXPECT_EQ(e.fields.at("target"), "example.org");
    EXPECT_EQ(e.fields.at("confidence"), "high");
    // No row sets a summary in the result or in the record, so each gets the builder's default
    // text.
    EXPECT_EQ(e.summary, "network integrity test completed");
  }
  // Without any id: the stable id, the same across collections.
  const auto anonymous = Make<store::NetworkIntegrityRecord>([&](auto& r) {
    r.created_at = created;
    r.result.target = "t";
    r.result.host = "h";
    r.result.finished_at = finished;
    r.result.verdict = "v";
  });
  const std::string id = NetworkIntegrityEvent(anonymous).id;
  // The hash takes target, host, verdict and finish time in this order. The finish time falls on a
  // whole second, so its text has no fraction. A change of order or format would give stored runs
  // new ids.
  EXPECT_EQ(id,
            "network-integrity-" + Hex8(FNVHashStrings({"t", "h", "v", "2026-01-30T01:00:03Z"})));
  EXPECT_EQ(NetworkIntegrityEvent(anonymous).id, id);
}

// The monitor sets each member that the builder reads, so every field of the event has a real
// value behind it.
TEST(GatewayMonitorEvent, SeverityByStatus) {
  metrics::GatewayMetric monitor{.id = "gateway-wan",
                                 .network_id = "wan",
                                 .interface = "eth0",
                                 .gateway = "198.51.100.1",
                                 .metric = 100,
                                 .status = "down",
                                 .probe_profile = "default",
                                 .probe_targets = {"1.1.1.1", "9.9.9.9"},
                                 .failure_threshold = 2,
                                 .recovery_threshold = 3,
                                 .probe_timeout_ms = 4000,
                                 .reasons = {"loss", "latency"}};
  logs::Event e = GatewayMonitorEvent(kNow, monitor);
  // The builder puts its prefix before the monitor's id whatever that id looks like, hence the
  // doubled word.
  EXPECT_EQ(e.id, "gateway-gateway-wan");
  EXPECT_EQ(e.severity, "error");
  EXPECT_EQ(e.summary, "gateway 198.51.100.1 on eth0 is down");
  // Targets are joined with a bare comma, reasons with a semicolon and a blank.
  EXPECT_EQ(e.fields.at("probe_targets"), "1.1.1.1,9.9.9.9");
  EXPECT_EQ(e.fields.at("reasons"), "loss; latency");
  // Some fields are not looked up by name in this test; the count still notices when one is
  // dropped or added.
  EXPECT_EQ(e.fields.size(), 12U);
  // A status outside "down" and "degraded" is still reported, only less severely. Leaving healthy
  // gateways out is not the builder's task.
  monitor.status = "OK";
  EXPECT_EQ(GatewayMonitorEvent(kNow, monitor).severity, "warning");
}

// A normalised default configuration with the two DNS switches and the blocked domains set as
// asked.
config::Config DNSConfig(bool security, bool shield, std::vector<std::string> blocked) {
  config::Config cfg = config::Default();
  cfg.dns.security.enabled = security;
  cfg.dns.security.blocked_domains = std::move(blocked);
  cfg.dns.shield.enabled = shield;
  // Normalisation has to come before the switches below are cleared, so that nothing it fills in
  // can turn the built-in lists back on and add to the counts.
  cfg = config::Normalize(cfg);
  // Without the built-in lists, so that the counts are the test's own.
  cfg.dns.shield.block_ads = false;
  cfg.dns.shield.block_telemetry = false;
  return cfg;
}

// Without blocked domains the wording is the same with and without the shield, and the event is a
// warning because the filter has nothing to act on. With three domains the shield switch decides
// between "filtering" and "shield".
TEST(DNSSecurityEvent, SummaryAndSeverity) {
  struct Case {
    std::string name;
    config::Config cfg;
    std::string summary, severity;
  } cases[] = {
      {"none blocked", DNSConfig(true, false, {}), "DNS filtering enabled without blocked domains",
       "warning"},
      {"shield, none blocked", DNSConfig(true, true, {}),
       "DNS filtering enabled without blocked domains", "warning"},
      {"filtering", DNSConfig(true, false, {"a.example", "b.example", "c.example"}),
       "DNS filtering enabled for 3 blocked domains", "info"},
      {"shield", DNSConfig(true, true, {"a.example", "b.example", "c.example"}),
       "DNS shield enabled for 3 blocked domains", "info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The overload without counts is used, so the counting is exercised together with the wording.
    const logs::Event e = DNSSecurityEvent(kNow, c.cfg);
    EXPECT_EQ(e.id, "dns-security-filtering");
    EXPECT_EQ(e.summary, c.summary);
    EXPECT_EQ(e.severity, c.severity);
    EXPECT_EQ(e.fields.at("sinkhole"), "0.0.0.0");
  }
}

// The counts are taken without building the lists, so they are checked against the lists
// themselves, entries in any form.
TEST(DNSSecurityEvent, CountsAreThoseOfTheEffectiveLists) {
  // This configuration is deliberately not passed through Normalize: the lists must reach the
  // counting with their blanks, dots, capitals and repeats still in place.
  config::Config base = config::Default();
  config::DNSShieldConfig ads;
  ads.enabled = true;
  ads.block_ads = true;
  // A real entry of the built-in ad list, so that a row can repeat it in the other lists. front()
  // needs that list to be non-empty.
  const std::string builtin = config::DNSShieldBuiltinBlockedDomains(ads).front();
  std::vector<std::string> many;
  // The index runs modulo 1700, so the 3000 entries hold 1700 different names and 1300 repeats.
  // The row that uses them puts the same entries into all three lists.
  for (int i = 0; i < 3000; ++i) many.push_back("host" + std::to_string(i % 1700) + ".example");
  // Each row tries one way of counting wrongly. In the overlap row one built-in domain stands in
  // the security list, in the managed list with a leading blank and in the ad list itself, and
  // must still count once. In the row with security off, the entries of its blocked list must not
  // count at all.
  struct Case {
    std::string name;
    bool security, shield, ads;
    std::vector<std::string> blocked, allowed, managed;
  } cases[] = {
      {"forms of one name",
       true,
       false,
       false,
       {"Ads.Example", "ads.example", " ads.example. ", "..ads.example", "", "  ", "b.example"},
       {"A.example", "a.example", " "},
       {}},
      {"non-ASCII letters",
       true,
       false,
       false,
       {"BÜCHER.example", "bücher.example", "Bücher.Example."},
       {},
       {}},
      {"the lists overlap",
       true,
       true,
       true,
       {"x.example", builtin},
       {},
       {"X.example", "y.example", " " + builtin}},
      {"security off: its list is not counted",
       false,
       true,
       false,
       {"x.example", "z.example"},
       {"a.example"},
       {"y.example"}},
      {"many repeats", true, true, false, many, many, many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from a fresh copy, so no list or switch is carried over from the row
    // before.
    config::Config cfg = base;
    cfg.dns.security.enabled = c.security;
    cfg.dns.security.blocked_domains = c.blocked;
    cfg.dns.security.allowed_domains = c.allowed;
    cfg.dns.shield.enabled = c.shield;
    cfg.dns.shield.block_ads = c.ads;
    cfg.dns.shield.block_telemetry = false;
    cfg.dns.shield.managed_blocked_domains = c.managed;
    const logs::Event e = DNSSecurityEvent(kNow, cfg);
    // The expected number is the size of the list that the configuration code builds, not a figure
    // written into the table. The quick count and the list therefore have to agree on what makes
    // two spellings the same domain.
    EXPECT_EQ(e.fields.at("blocked_domains"),
              std::to_string(config::EffectiveDNSBlockedDomains(cfg.dns).size()));
    // The allowed domains are counted even in the row where DNS security is off; that switch
    // affects the blocked list only.
    EXPECT_EQ(e.fields.at("allowed_domains"),
              std::to_string(config::UniqueSortedDomains(c.allowed).size()));
    EXPECT_EQ(e.fields.at("shield_builtin_domains"),
              std::to_string(config::DNSShieldBuiltinBlockedDomains(cfg.dns.shield).size()));
  }
}

// Four feeds, three events: the disabled feed yields none, and the others are pending, failed and
// refreshed, in the order of the configuration.
TEST(DNSShieldFeedEvents, PendingFailedRefreshedAndTimes) {
  config::Config cfg = DNSConfig(false, true, {});
  // The feed "new" has a blank URL and a path with blanks around it, so its source must be the
  // trimmed path.
  cfg.dns.shield.feeds = {
      {.id = "off", .name = "", .enabled = false, .url = "https://off.example/list", .path = ""},
      {.id = "new", .name = "", .enabled = true, .url = " ", .path = " /srv/new.txt "},
      {.id = "bad", .name = "", .enabled = true, .url = "https://bad.example/l", .path = ""},
      {.id = "ads", .name = "", .enabled = true, .url = "https://ads.example/l", .path = ""},
  };
  // Statuses have to be matched by feed id and not by position: the first one belongs to the third
  // feed, and "new" has none, which makes it pending. The time "yesterday" cannot be parsed, so
  // that event must fall back to the collection time.
  cfg.dns.shield.feed_statuses = {
      {.feed_id = "bad",
       .source = "",
       .status = "error",
       .error = "HTTP 500",
       .domains = 0,
       .updated_at = "yesterday"},
      {.feed_id = "ads",
       .source = "",
       .status = "ok",
       .error = "",
       .domains = 120,
       .updated_at = "2026-01-30T08:00:00.25Z"},
  };
  const auto events = DNSShieldFeedEvents(kNow, cfg);
  // An assertion rather than an expectation, since the lines below index the vector and must not
  // run when it is shorter.
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0].kind, "dns.shield.feed.pending");
  EXPECT_EQ(events[0].summary, "DNS shield feed new has not refreshed yet");
  EXPECT_EQ(events[0].fields, (Fields{{"status", "pending"},
                                      {"time_source", "current_state"},
                                      {"feed_id", "new"},
                                      {"source", "/srv/new.txt"}}));
  EXPECT_EQ(events[1].kind, "dns.shield.feed.refresh_failed");
  EXPECT_EQ(events[1].at, kNow);
  EXPECT_EQ(events[1].fields.at("time_source"), "current_state");
  EXPECT_EQ(events[2].id, "dns-shield-feed-ads");
  EXPECT_EQ(events[2].summary, "DNS shield feed ads refreshed with 120 domains");
  // The quarter of a second in the status text has to survive the parsing.
  EXPECT_EQ(events[2].at, At("2026-01-30T08:00:00.25Z"));
  EXPECT_EQ(events[2].fields.at("time_source"), "feed_status.updated_at");
  EXPECT_EQ(events[2].fields.at("source"), "https://ads.example/l");
  // A successful refresh still carries the field "error", only empty; at() would throw if it were
  // missing.
  EXPECT_EQ(events[2].fields.at("error"), "");
}

// The same log line is read again at later collections, so its id may depend on nothing but the
// entry.
TEST(DNSQueryEvent, StableIdsInTheEntrysOwnZone) {
  dnsmasq::QueryLogEntry entry;
  entry.at = At("2026-01-31T10:00:00Z");
  entry.client = "10.0.0.2";
  entry.name = "ads.example.com";
  entry.type = "A";
  entry.action = "blocked";
  entry.raw_line = "query[A] ads.example.com from 10.0.0.2";
  const logs::Event e = DNSQueryEvent(entry);
  // The hashed text is written out in full, which fixes the order of its parts, the bars between
  // them and the format of the time.
  EXPECT_EQ(e.id,
            "dns-query-" + Hex8(FNVHashBytes("2026-01-31T10:00:00Z|10.0.0.2|ads.example.com|A|"
                                             "query[A] ads.example.com from 10.0.0.2")));
  EXPECT_EQ(e.summary, "DNS query for ads.example.com");
  EXPECT_EQ(e.fields.at("action"), "blocked");
  EXPECT_EQ(DNSQueryEvent(entry).id, e.id);
  dnsmasq::QueryLogEntry zoned = entry;
  // The same instant shown in another zone. The hashed text holds the time as the entry's zone
  // writes it, so the id changes although the moment does not.
  zoned.at = entry.at.In(3600);
  EXPECT_NE(DNSQueryEvent(zoned).id, e.id);
  // One entry can yield two events, the query and its block. Their different prefixes keep the two
  // ids apart.
  const logs::Event blocked = DNSBlockedQueryEvent(entry, "0.0.0.0");
  EXPECT_TRUE(blocked.id.starts_with("dns-security-blocked-"));
  EXPECT_EQ(blocked.kind, "dns.security.query.blocked");
  EXPECT_EQ(blocked.summary, "DNS filtering matched ads.example.com");
  // The blocked event names the sinkhole and leaves out the action, which its kind already tells.
  EXPECT_EQ(blocked.fields, (Fields{{"client", "10.0.0.2"},
                                    {"name", "ads.example.com"},
                                    {"type", "A"},
                                    {"sinkhole", "0.0.0.0"}}));
}

// First an entry whose rule is in the configuration, then entries with an unknown rule id, which
// must be reported without details of a rule.
TEST(FirewallLogEvent, KindFieldsAndSummary) {
  config::Config cfg = config::Default();
  config::FirewallRule deny;
  deny.id = "block-ssh";
  deny.action = "deny";
  deny.direction = "inbound";
  deny.description = "Block SSH";
  cfg.firewall.rules = {deny};
  // The source port is not set, so its field must be missing from the event rather than be empty.
  nft::LogEntry entry{.at = At("2026-01-31T10:00:00Z"),
                      .rule_id = "block-ssh",
                      .source_ip = "203.0.113.5",
                      .destination_ip = "198.51.100.2",
                      .protocol = "tcp",
                      .destination_port = "22"};
  const logs::Event blocked = FirewallLogEvent(entry, cfg);
  EXPECT_EQ(blocked.kind, "firewall.flow.blocked");
  EXPECT_EQ(blocked.severity, "warning");
  EXPECT_EQ(blocked.fields.at("rule_action"), "deny");
  EXPECT_EQ(blocked.fields.at("rule_description"), "Block SSH");
  // The rule's description stands in for its id, and the protocol is written in capitals.
  EXPECT_EQ(blocked.summary, "firewall log Block SSH observed TCP 203.0.113.5 -> 198.51.100.2");
  EXPECT_FALSE(blocked.fields.contains("source_port"));
  EXPECT_TRUE(blocked.id.starts_with("firewall-log-"));

  // The rows take away one part of the flow after another: both addresses, the destination alone,
  // the protocol alone and nothing. Each must still read as a sentence, without a stray arrow or
  // gap.
  struct Case {
    std::string protocol, source, destination, summary;
  } cases[] = {
      {"tcp", "10.0.0.2", "192.0.2.1", "firewall log web observed TCP 10.0.0.2 -> 192.0.2.1"},
      {"", "", "192.0.2.1", "firewall log web observed 192.0.2.1"},
      {"udp", "", "", "firewall log web observed UDP flow"},
      {"", "", "", "firewall log web observed traffic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    // No rule "web" is configured, so the summary falls back to the id itself, and the kind is
    // "observed" because no rule action is known.
    const nft::LogEntry unknown{.at = entry.at,
                                .rule_id = "web",
                                .source_ip = c.source,
                                .destination_ip = c.destination,
                                .protocol = c.protocol};
    const logs::Event e = FirewallLogEvent(unknown, cfg);
    EXPECT_EQ(e.summary, c.summary);
    EXPECT_EQ(e.kind, "firewall.flow.observed");
    EXPECT_FALSE(e.fields.contains("rule_action"));
  }
}

TEST(IPReputationEvent, CountsManualAndManaged) {
  config::Config cfg = config::Default();
  cfg.security.ip_reputation.enabled = true;
  cfg.security.ip_reputation.blocked_sources = {"203.0.113.0/24"};
  cfg.security.ip_reputation.managed_blocked_sources = {"198.51.100.7", "198.51.100.8"};
  const logs::Event e = IPReputationEvent(kNow, cfg);
  // One manual entry and two managed ones make three. The /24 network counts as one source, not as
  // its 256 addresses.
  EXPECT_EQ(e.summary, "IP reputation filtering enabled for 3 blocked sources");
  EXPECT_EQ(e.severity, "info");
  EXPECT_EQ(e.fields, (Fields{{"time_source", "current_state"},
                              {"blocked_sources", "3"},
                              {"manual_blocked_sources", "1"},
                              {"managed_blocked_sources", "2"},
                              {"allowed_sources", "0"}}));
  // Resetting the whole section empties both lists, which leads to the other wording.
  cfg.security.ip_reputation = {};
  EXPECT_EQ(IPReputationEvent(kNow, cfg).summary,
            "IP reputation filtering enabled without blocked sources");
}

TEST(FirewallFindingEvent, FindingFieldsOverride) {
  analyze::Finding finding;
  finding.id = "firewall-analysis-shadow-a";
  finding.kind = "firewall.rule.shadowed";
  finding.severity = "warning";
  finding.rule_id = "a";
  finding.summary = "rule a is shadowed";
  // The finding brings its own "rule_id", different from its member `rule_id`, to show which of
  // the two wins.
  finding.fields = {{"rule_id", "a2"}, {"count", "2"}};
  const logs::Event e = FirewallFindingEvent(kNow, finding);
  // The prefix is added even though the finding's id already begins with it.
  EXPECT_EQ(e.id, "firewall-analysis-firewall-analysis-shadow-a");
  // "a2" replaces "a", so the finding's own fields are applied after the standard ones; "count" is
  // simply added.
  EXPECT_EQ(e.fields, (Fields{{"time_source", "current_state"},
                              {"finding_id", "firewall-analysis-shadow-a"},
                              {"rule_id", "a2"},
                              {"count", "2"}}));
}

// One alert is judged three times: without an action, blocked at the minimum severity, and blocked
// below it.
TEST(IntrusionAlertEvent, VerdictFields) {
  auto alert = Make<intrusion::Alert>([](auto& a) {
    a.id = "suricata-00000001";
    a.timestamp = kNow;
    a.signature_id = 2001;
    a.category = "Attempted Recon";
    a.severity = 2;
    a.proto = "TCP";
    a.src_ip = "203.0.113.9";
    a.src_port = 4444;
    a.dest_ip = "198.51.100.2";
  });
  // This decision names no action, target or lifetime. The alert must then be mere information,
  // and the gate fields that would have no value must be left out.
  IntrusionGateDecision none;
  none.source = "et-open";
  none.category = "scan";
  none.direction = "wan_to_router";
  none.reason = "no rule";
  none.confidence = 0.9;
  const logs::Event quiet = IntrusionAlertEvent(alert, none, 2, "block");
  EXPECT_EQ(quiet.severity, "info");
  // The alert has a signature id but no signature text, so the summary is the general one.
  EXPECT_EQ(quiet.summary, "Intrusion detection alert");
  EXPECT_EQ(quiet.fields.at("block"), "false");
  // The confidence is written with two decimals, so 0.9 becomes "0.90".
  EXPECT_EQ(quiet.fields.at("gate_confidence"), "0.90");
  EXPECT_EQ(quiet.fields.at("src_port"), "4444");
  EXPECT_FALSE(quiet.fields.contains("dest_port"));
  EXPECT_FALSE(quiet.fields.contains("gate_ttl_seconds"));

  IntrusionGateDecision block = none;
  block.action = "block";
  block.target_role = "source";
  block.target = netaddr::ParsePrefix("203.0.113.9/32").value();
  // Fifteen minutes are 900 seconds, and counted from 12:00 they end at 12:15; both appear in the
  // fields checked below.
  block.ttl = std::chrono::minutes(15);
  block.expires_at = kNow.Add(block.ttl);
  const logs::Event loud = IntrusionAlertEvent(alert, block, 2, "block");
  // The alert's severity 2 equals the minimum of 2, which is enough for an error.
  EXPECT_EQ(loud.severity, "error");
  EXPECT_EQ(loud.fields.at("gate_ttl_seconds"), "900");
  EXPECT_EQ(loud.fields.at("gate_target"), "203.0.113.9/32");
  EXPECT_EQ(loud.fields.at("gate_expires_at"), "2026-01-31T12:15:00Z");
  // Suricata counts severity downwards, 1 being the gravest, so 3 falls short of the minimum of 2.
  // The verdict is still a block, but the event drops from error to warning.
  alert.severity = 3;
  EXPECT_EQ(IntrusionAlertEvent(alert, block, 2, "block").severity, "warning");
}

// Each kind of network event has its own wording, made from the members that matter to it; the
// last row has no type at all and gets the general text.
TEST(IntrusionNSMEvent, SummaryIdAndSeverity) {
  struct Case {
    std::string name;
    intrusion::NSMEvent event;
    std::string summary, severity;
  } cases[] = {
      {"dns", Make<intrusion::NSMEvent>([](auto& e) {
         e.event_type = "dns";
         e.dns_query = "example.org";
         e.alert_severity = 3;
       }),
       "Suricata NSM DNS query example.org", "info"},
      {"flow", Make<intrusion::NSMEvent>([](auto& e) {
         e.event_type = "flow";
         e.src_ip = "10.0.0.2";
         e.dest_ip = "192.0.2.1";
       }),
       "Suricata NSM flow 10.0.0.2 -> 192.0.2.1", "info"},
      {"alert", Make<intrusion::NSMEvent>([](auto& e) {
         e.event_type = "alert";
         e.alert_signature = "ET SCAN";
         e.alert_severity = 2;
       }),
       "Suricata NSM alert ET SCAN", "warning"},
      {"http", Make<intrusion::NSMEvent>([](auto& e) {
         e.event_type = "http";
         e.http_host = "h.example";
         e.http_url = "/x";
       }),
       "Suricata NSM HTTP h.example /x", "info"},
      {"no destination", intrusion::NSMEvent{}, "Suricata NSM event", "info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const logs::Event e = IntrusionNSMEvent(c.event);
    EXPECT_EQ(e.summary, c.summary);
    EXPECT_EQ(e.severity, c.severity);
    EXPECT_EQ(e.kind, "intrusion.nsm.observed");
    EXPECT_EQ(e.fields.at("time_source"), "suricata_eve_nsm");
  }
  // An id that Suricata's record already has is trimmed and used as it is, without a hash.
  EXPECT_EQ(StableIntrusionNSMID(Make<intrusion::NSMEvent>([](auto& e) { e.id = " nsm-1 "; })),
            "intrusion-nsm-nsm-1");
  const auto anon = Make<intrusion::NSMEvent>([](auto& e) {
    e.timestamp = kNow;
    e.event_type = "flow";
    e.src_port = 5;
  });
  // Without an id the members are joined with bars and hashed. Unset texts leave an empty place
  // between their bars and an unset number shows as 0, so a value cannot slide into its
  // neighbour's place and produce the same text.
  EXPECT_EQ(StableIntrusionNSMID(anon),
            "intrusion-nsm-" + Hex8(FNVHashBytes("2026-01-31T12:00:00Z|flow||||5||0||||||")));
}

}  // namespace
}  // namespace corvane::service
