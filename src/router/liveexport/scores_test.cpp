/*
 * Pins the numbers a live export derives from a metrics report, a list of world facts and a store
 * snapshot: policy age, asset counts, source summaries, telemetry trust, consensus, bundle metrics
 * and the integrity envelope. The tests build their inputs in memory and compare either single
 * fields or the whole encoded JSON, which also fixes member order and number formatting. Scores
 * are compared with exact equality, so a change in rounding or in the order of floating-point
 * steps can fail a test. Trust and consensus scores enter the later builders as arguments instead
 * of being recomputed there.
 */
#include "router/liveexport/scores.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "router/liveexport/export_fixture_test.h"

namespace corvane::liveexport {
namespace {

// Facts built here share one fixed time, 05:53:20Z, which the source summaries below expect back
// as last_observed_at. Family and kind default to values that the DNS and WAN counters do not look
// for, so a test names them only where they matter.
world::Fact MakeFact(std::string system, std::string subject_type, std::string subject_id,
                     std::string family = "world.system", std::string kind = "world.system.x") {
  world::Fact f;
  // The id is built before subject_id is moved from; after the move below, the string's content
  // would be unspecified. Two facts on one subject therefore also share an id.
  f.id = "fact-" + subject_id;
  f.family = std::move(family);
  f.kind = std::move(kind);
  f.at = base::Time::FromUnix(1765778000);
  f.source.system = std::move(system);
  f.subject.type = std::move(subject_type);
  f.subject.id = std::move(subject_id);
  return f;
}

// The tests need only a hash that is not blank; its content is not checked against anything.
store::WorldSnapshot Hashed() {
  store::WorldSnapshot s;
  s.integrity_hash = "sha256:00";
  return s;
}

// The freshness steps include their upper bound: 60 minutes still scores 0.98, 1440 still 0.92 and
// 10080 still 0.8, while half a minute past the week drops to 0.65. Consent alone moves the
// promotion score, from 0.08 to 0.94, whatever the age.
TEST(PolicySnapshotOf, AgeFreshnessAndPromotion) {
  struct Case {
    std::string name;
    // Empty leaves updated_at unset, which gives age 0 and the freshest score; a negative value
    // puts the update after created-at, and the age is then held at 0 instead of going below it.
    std::optional<double> minutes_before;  // config.updated_at this long before created-at
    bool consent;
    double age, freshness, promotion;
  } cases[] = {
      {"no stored configuration", std::nullopt, false, 0, 0.98, 0.08},
      {"an hour exactly", 60, true, 60, 0.98, 0.94},
      {"ninety minutes", 90, false, 90, 0.92, 0.08},
      {"rounded half away from zero", 90.125, false, 90.13, 0.92, 0.08},
      {"a day exactly", 1440, false, 1440, 0.92, 0.08},
      {"a week exactly", 10080, false, 10080, 0.8, 0.08},
      {"past a week", 10080.5, false, 10080.5, 0.65, 0.08},
      {"updated after created-at", -30, false, 0, 0.98, 0.08},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::Report report;
    if (c.minutes_before) {
      // A minute is 60e9 nanoseconds, so 90.125 minutes become exactly 5407500000000. The age thus
      // reaches the rounding as a true half, and 90.13 shows that it goes up.
      const auto nanos = static_cast<int64_t>(*c.minutes_before * 60e9);
      // The one-hour offset changes how the time is written, not the instant, so the expected ages
      // hold only if the subtraction works on instants.
      report.config.updated_at = kCreated.Add(std::chrono::nanoseconds(-nanos)).In(3600);
    }
    const PolicySnapshot p = PolicySnapshotOf(kCreated, c.consent, report, Hashed());
    EXPECT_EQ(p.age_minutes, c.age);
    EXPECT_EQ(p.approval_freshness_score, c.freshness);
    EXPECT_EQ(p.rollback_freshness_score, c.freshness);
    EXPECT_EQ(p.training_promotion_score, c.promotion);
    EXPECT_EQ(p.promotion_gate_score, c.promotion);
  }
}

// Either source can establish presence: a snapshot hash sets all four flags with an empty
// configuration, and a configuration can do so with no hash.
TEST(PolicySnapshotOf, PresenceFromConfigOrSnapshotHash) {
  metrics::Report report;
  PolicySnapshot p = PolicySnapshotOf(kCreated, false, report, Hashed());
  EXPECT_TRUE(p.present && p.match && p.approval_state_present && p.rollback_plan_present);

  // An expired pending change clears match even though the hash is still there.
  report.config.pending_expired = true;
  EXPECT_FALSE(PolicySnapshotOf(kCreated, false, report, Hashed()).match);

  // Without the hash only the configuration speaks.
  store::WorldSnapshot unhashed;
  // A hash of spaces counts as no hash, so the value has to be trimmed before it is tested.
  unhashed.integrity_hash = "  ";
  report.config.pending_expired = false;
  // A state by itself proves only the approval state. The other three flags stay false until the
  // configuration is marked present and counts a snapshot, as set further down.
  report.config.state = "confirmed";
  p = PolicySnapshotOf(kCreated, false, report, unhashed);
  EXPECT_FALSE(p.present || p.match || p.rollback_plan_present);
  EXPECT_TRUE(p.approval_state_present);
  report.config.present = true;
  report.config.snapshot_count = 1;
  p = PolicySnapshotOf(kCreated, false, report, unhashed);
  EXPECT_TRUE(p.present && p.match && p.rollback_plan_present);
}

// Devices and networks are counted as sets of ids gathered from facts and report together, and the
// two sets are independent: device:d is in both.
TEST(AssetSnapshotOf, DistinctDevicesAndNetworks) {
  metrics::Report report;
  // With nothing to count the score falls to its base of 0.7, and the members are still written as
  // zeros and false.
  EXPECT_EQ(json::Encode(AssetSnapshotOf({}, report)),
            R"({"present":false,"match":false,"device_count":0,"network_count":0,)"
            R"("critical_asset_count":0,"asset_criticality_present":false,"match_score":0.7})");

  std::vector<world::Fact> facts = {
      MakeFact("s", "device", "device:a"), MakeFact("s", "dhcp_lease", "dhcp_lease:b"),
      MakeFact("s", "device", "device:a"), MakeFact("s", "router", "router:c", "world.dhcp"),
      // One id, once as a device and once as a network.
      MakeFact("s", "device", "device:d", "world.wan"), MakeFact("s", "vlan", "vlan:10"),
      MakeFact("s", "interface", "interface:lan0", "world.routing"),
      MakeFact("s", "Device", "device:e"),  // types compare exactly
  };
  // Of the three interfaces only "lan" adds a network: the blank id is skipped, and "vlan:10" is
  // already known from a fact. With "wan" from the WAN list, three ids from facts grow to five.
  report.interfaces.resize(3);
  report.interfaces[0].network_id = "lan";
  report.interfaces[1].network_id = " ";
  report.interfaces[2].network_id = "vlan:10";
  report.wan.resize(1);
  report.wan[0].network_id = "wan";
  // Three leases are fewer than the four distinct devices, so the lease count has no effect here;
  // raised to 12 below, it replaces the smaller number. The two are not added, which would give
  // 16.
  report.dhcp.active_leases = 3;
  AssetSnapshot a = AssetSnapshotOf(facts, report);
  EXPECT_EQ(a.device_count, 4);   // device:a, dhcp_lease:b, router:c, device:d
  EXPECT_EQ(a.network_count, 5);  // device:d, vlan:10, interface:lan0, lan, wan
  EXPECT_TRUE(a.present && a.match && a.asset_criticality_present);
  EXPECT_EQ(a.match_score, 0.94);

  report.dhcp.active_leases = 12;
  EXPECT_EQ(AssetSnapshotOf(facts, report).device_count, 12);
}

// Covers how an entry gets its name, how facts merge under it, and which report counters add
// entries of their own. The result is ordered by name, not by input.
TEST(SourceSummaries, FactEntriesAndSyntheticCounters) {
  std::vector<world::Fact> facts = {MakeFact("", "device", "a"), MakeFact("", "device", "b"),
                                    MakeFact(" ", "device", "c"), MakeFact("dns", "x", "d")};
  // With no system, the trimmed generated_by names the source, so the first two facts merge into
  // one "collector" entry. The third has neither and falls back to "router".
  facts[0].provenance.generated_by = "collector";
  facts[1].provenance.generated_by = " collector ";
  // The later of the two collector times, 06:01:40Z, must win, and it is written in UTC although
  // it was given with an offset.
  facts[1].at = base::Time::FromUnix(1765778500).In(3600);
  facts[3].source.package = "dnsmasq";
  facts[3].source.kind = "query_counter";

  metrics::Report report;
  report.generated_at = base::Time::FromUnix(1765778581).In(-7200);
  report.dns.query_count = 50;  // named by a fact already: no synthetic entry
  report.conntrack.entries = 9;
  // Above the int64 range, so the expected count is the largest int64, 9223372036854775807, and
  // not a wrapped negative number.
  report.wan_privacy.wan_probe_packets = std::numeric_limits<uint64_t>::max();
  report.intrusion.enabled = true;
  // A source error lowers the suricata quality to 0.78; the next test gets 0.94 without one.
  report.intrusion.source_errors = 1;

  EXPECT_EQ(json::Encode(SourceSummaries(facts, report)),
            R"([{"name":"collector","count":2,"quality_score":0.96,)"
            R"("last_observed_at":"2025-12-15T06:01:40Z"},)"
            R"({"name":"conntrack","package":"kernel","kind":"state_table","count":9,)"
            R"("quality_score":0.93,"last_observed_at":"2025-12-15T06:03:01Z"},)"
            R"({"name":"dns","package":"dnsmasq","kind":"query_counter","count":1,)"
            R"("quality_score":0.96,"last_observed_at":"2025-12-15T05:53:20Z"},)"
            R"({"name":"router","count":1,"quality_score":0.96,)"
            R"("last_observed_at":"2025-12-15T05:53:20Z"},)"
            R"({"name":"suricata","package":"suricata","kind":"eve_alerts","count":1,)"
            R"("quality_score":0.78,"last_observed_at":"2025-12-15T06:03:01Z"},)"
            R"({"name":"wan_privacy","package":"nftables","kind":"drop_counters",)"
            R"("count":9223372036854775807,"quality_score":0.95,)"
            R"("last_observed_at":"2025-12-15T06:03:01Z"}])");
}

// Counters alone are enough for entries, and an unset generation time is written as year 1 instead
// of being left out. Recent alerts bring in suricata even though intrusion is not enabled.
TEST(SourceSummaries, ReportAloneWithoutGenerationTime) {
  metrics::Report report;
  EXPECT_EQ(json::Encode(SourceSummaries({}, report)), "[]");
  report.dns.query_count = 5;
  report.intrusion.recent_alerts = 4;
  EXPECT_EQ(json::Encode(SourceSummaries({}, report)),
            R"([{"name":"dns","package":"dnsmasq","kind":"query_counter","count":5,)"
            R"("quality_score":0.94,"last_observed_at":"0001-01-01T00:00:00Z"},)"
            R"({"name":"suricata","package":"suricata","kind":"eve_alerts","count":4,)"
            R"("quality_score":0.94,"last_observed_at":"0001-01-01T00:00:00Z"}])");
}

// The three kinds of trouble weigh the same: one of each scores like three warnings, 0.97 - 3 *
// 0.04 = 0.85 for trust and 3 * 0.1 = 0.3 for repair. Ten would take trust to 0.57, so the
// expected 0.65 is its floor.
TEST(TelemetryScores, FromWarningsParseWarningsAndSourceErrors) {
  struct Case {
    std::string name;
    size_t warnings;
    int64_t parse_warnings, source_errors;
    double trust, repair;
  } cases[] = {
      {"clean", 0, 0, 0, 0.97, 0},
      {"three warnings", 3, 0, 0, 0.85, 0.3},
      {"mixed three", 1, 1, 1, 0.85, 0.3},
      {"ten warnings clamp both", 10, 0, 0, 0.65, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::Report report;
    report.warnings.assign(c.warnings, "dns: unreadable");
    report.conntrack.parse_warnings = c.parse_warnings;
    report.intrusion.source_errors = c.source_errors;
    const TelemetryScore t = TelemetryScores(report);
    EXPECT_EQ(t.trust, c.trust);
    EXPECT_EQ(t.repair_need, c.repair);
  }
}

// The score rises with the systems seen in facts and report and falls with warnings; with neither
// facts nor counters it is 0.82.
TEST(SourceConsensusScore, SystemsAndWarnings) {
  std::vector<world::Fact> four = {MakeFact("a", "x", "1"), MakeFact("b", "x", "2"),
                                   MakeFact("c", "x", "3"), MakeFact("d", "x", "4"),
                                   MakeFact("a", "x", "5")};
  // Copied before the unnamed fact is added to the other list, so this one holds the systems a to
  // h and no blank one.
  std::vector<world::Fact> eight = four;
  for (const char* s : {"e", "f", "g", "h"}) eight.push_back(MakeFact(s, "x", s));
  world::Fact unnamed = MakeFact(" ", "x", "6");  // no "router" default here
  four.push_back(unnamed);

  metrics::Report report;
  EXPECT_EQ(SourceConsensusScore({}, report), 0.82);
  // Adds dns as a fifth system beside a, b, c and d. It stays set for the checks that follow,
  // where one warning takes 0.96 down to 0.93.
  report.dns.query_count = 1;
  EXPECT_EQ(SourceConsensusScore(four, report), 0.96);
  report.warnings = {"w"};
  EXPECT_EQ(SourceConsensusScore(four, report), 0.93);
  report.warnings.assign(5, "w");
  EXPECT_EQ(SourceConsensusScore(eight, report), 0.84);

  metrics::Report counters;  // conntrack and WAN privacy count as systems; intrusion not
  counters.conntrack.entries = 1;
  counters.wan_privacy.wan_probe_packets = 1;
  counters.intrusion.enabled = true;
  counters.intrusion.recent_alerts = 3;
  EXPECT_EQ(SourceConsensusScore({}, counters), 0.89);
}

// An empty report gives plain zeros except for trust, which starts at 0.97. The text also fixes
// the full list of members and their order.
TEST(BundleMetricsOf, ZeroReportAndNoFacts) {
  const metrics::Report report;
  EXPECT_EQ(json::Encode(BundleMetricsOf({}, kCreated, TelemetryScores(report), report)),
            R"({"dns_query_count":0,"dns_entropy_score":0,"blocked_flow_count":0,)"
            R"("firewall_state_count":0,"wan_probe_count":0,"wan_probe_unique_sources":0,)"
            R"("wan_probe_unique_ports":0,"auth_failed_count":0,"router_cpu_pressure_score":0,)"
            R"("memory_pressure_score":0,"interrupt_rate_score":0,)"
            R"("suricata_alert_severity_score":0,"suricata_eve_stats_health_score":0,)"
            R"("suricata_packet_drop_gap_score":0,"telemetry_staleness_minutes":0,)"
            R"("telemetry_trust_score":0.97,"telemetry_repair_need_score":0,)"
            R"("outbound_bytes_mb":0,"upload_ratio_score":0})");
}

// The facts hold two observed queries and three probes from two hosts, so counting facts and
// counting distinct subjects give different results.
TEST(BundleMetricsOf, CountersAndScores) {
  std::vector<world::Fact> facts = {
      MakeFact("s", "host", "host:a", "world.dns", "world.dns.domain.blocked"),
      MakeFact("s", "host", "host:b", "world.dns", "world.dns.query.observed"),
      MakeFact("s", "host", "host:c", "world.dns", "world.dns.query.observed"),
      MakeFact("s", "host", "host:p", "world.wan", "world.wan.privacy.probe"),
      MakeFact("s", "host", "host:p", "world.wan", "world.wan.privacy.probe"),
      MakeFact("s", "host", "host:q", "world.wan", "world.wan.privacy.probe"),
  };
  metrics::Report report;
  report.generated_at = kCreated.Add(-std::chrono::seconds(150));
  report.dns.security_blocked_domains = 1;
  report.conntrack.entries = 40;
  report.wan_privacy.wan_probe_packets = std::numeric_limits<uint64_t>::max();
  report.wan_privacy.generic_drop_packets = 0;
  // Only the last two rules count as blocked: one matches "Block" in its label despite the
  // capital, the other by its drop_invalid name. The 1000 packets of the allow rule stay out.
  report.firewall = {{"forward", "r1", "forward", "allow lan", 1000, 0},
                     {"zone", "r2", "input", "Block telnet", 5, 0},
                     {"drop_invalid", "r3", "", "", 7, 0}};
  // Named "drop" in two places and given a large count, so that including NAT rules in the blocked
  // flows would be plain to see.
  report.nat = {{"port_forward", "drop-me", "", "drop", 100000, 0}};
  report.intrusion.high_severity = 3;
  report.intrusion.enabled = true;
  report.intrusion.status = "OK";
  report.interfaces.resize(2);
  // Bytes are summed over the interfaces: 1 MiB + 0.5 MiB sent gives 1.5, and 1.5 / (3 + 1.5)
  // rounds to 0.33.
  report.interfaces[0].counters.rx_bytes = 3 * 1048576;
  report.interfaces[0].counters.tx_bytes = 1048576;
  report.interfaces[1].counters.tx_bytes = 1048576 / 2;

  // The report has no warnings and would score 0.97 itself, so 0.5 and 0.25 can only come from the
  // argument.
  const BundleMetrics m = BundleMetricsOf(facts, kCreated, {0.5, 0.25}, report);
  EXPECT_EQ(m.dns_query_count, 2);  // from the facts, the report counting none
  EXPECT_EQ(m.wan_probe_unique_sources, 2);
  EXPECT_EQ(m.firewall_state_count, 40);
  EXPECT_EQ(m.suricata_alert_severity_score, 0.3);
  EXPECT_EQ(m.suricata_eve_stats_health_score, 0.7);  // "OK" is not "ok"
  EXPECT_EQ(m.telemetry_staleness_minutes, 2.5);
  EXPECT_EQ(m.telemetry_trust_score, 0.5);
  EXPECT_EQ(m.telemetry_repair_need_score, 0.25);
  EXPECT_EQ(m.outbound_bytes_mb, 1.5);
  EXPECT_EQ(m.upload_ratio_score, 0.33);
  const std::string text = json::Encode(m);
  // 0.2 + 0.1 keeps its residue; the probe counter, far beyond int64, is the double
  // nearest 2^64 - 1, which the writer gives as its exact integer.
  EXPECT_NE(text.find(R"("dns_entropy_score":0.30000000000000004,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("wan_probe_count":18446744073709551616,)"), std::string::npos) << text;
  // The 5 and 7 blocked rule packets vanish here, because doubles near 2^64 lie thousands apart.
  // The sum equals the probe count.
  EXPECT_NE(text.find(R"("blocked_flow_count":18446744073709551616,)"), std::string::npos) << text;

  report.wan_privacy.wan_probe_packets = 2;
  report.dns.query_count = 1001;
  // At 0.1 for each high-severity alert this would be 2.5, so the expected 1 shows the upper
  // clamp.
  report.intrusion.high_severity = 25;
  for (int i = 0; i < 9; ++i) {
    facts.push_back(MakeFact("s", "host", "host:x", "world.dns", "world.dns.domain.blocked"));
  }
  const BundleMetrics n = BundleMetricsOf(facts, kCreated, {}, report);
  EXPECT_EQ(n.blocked_flow_count, 14);  // 2 probes, "Block" 5, "drop_invalid" 7; no NAT
  EXPECT_EQ(n.dns_query_count, 1001);   // the report's count wins
  EXPECT_EQ(n.dns_entropy_score, 1);
  EXPECT_EQ(n.suricata_alert_severity_score, 1);
}

// With intrusion off and no alerts the health is 0 whatever the status says; alerts alone are
// enough for the status to count. An empty status scores like "ok", and one that is not recognised
// gets 0.7. Matching is by exact case.
TEST(BundleMetricsOf, SuricataHealthByStatus) {
  struct Case {
    bool enabled;
    int64_t recent_alerts;
    std::string status;
    double want;
  } cases[] = {
      {false, 0, "down", 0},         {true, 0, "", 0.96},         {true, 0, "ok", 0.96},
      {false, 2, "warning", 0.82},   {true, 0, "degraded", 0.55}, {true, 0, "down", 0.2},
      {true, 0, "unavailable", 0.2}, {true, 0, "OK", 0.7},        {true, 0, "disabled", 0.7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    metrics::Report report;
    report.intrusion.enabled = c.enabled;
    report.intrusion.recent_alerts = c.recent_alerts;
    report.intrusion.status = c.status;
    EXPECT_EQ(BundleMetricsOf({}, kCreated, {}, report).suricata_eve_stats_health_score, c.want);
  }
}

// Signature, validity and custody scores drop to 0 without a snapshot hash, while the clock score
// does not depend on it. The nonce and the consensus score are passed through as given.
TEST(IntegrityEnvelope, ScoresFollowTheSnapshotHash) {
  EXPECT_EQ(json::Encode(IntegrityEnvelope("live-export-1", 0.9, Hashed())),
            R"({"bundle_hash":"","signature_present":true,"signature_score":0.96,)"
            R"("valid_score":0.98,"nonce":"live-export-1","nonce_reused":false,)"
            R"("source_consensus_score":0.9,"chain_of_custody_score":0.96,)"
            R"("feature_contract_score":1,"unknown_feature_score":0,"time_skew_minutes":0,)"
            R"("clock_quality_score":0.96})");
  const Integrity none = IntegrityEnvelope("x", 0.9, store::WorldSnapshot{});
  EXPECT_FALSE(none.signature_present);
  EXPECT_EQ(none.signature_score, 0);
  EXPECT_EQ(none.valid_score, 0);
  EXPECT_EQ(none.chain_of_custody_score, 0);
  EXPECT_EQ(none.clock_quality_score, 0.96);
}

}  // namespace
}  // namespace corvane::liveexport
