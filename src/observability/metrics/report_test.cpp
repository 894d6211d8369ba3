/*
 * Pins the JSON form of Report to stored text and checks that decoding returns an equal value. The
 * helpers fill one Report in steps, and PopulatedReport joins them with split rule counters and a
 * row per service name. Two tests encode a report built in code, compare it with a golden file and
 * decode it strictly; the third starts from stored text and encodes it again. Whole records are
 * compared with operator==, so a field the codec loses shows up there only if the fixture gives it
 * a non-default value.
 */
#include "observability/metrics/report.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/json/codec.h"
#include "base/time.h"
#include "testing/golden.h"

namespace corvane::metrics {
namespace {

base::Time At(int64_t unix_seconds, int64_t nanos = 0) {
  return base::Time::FromUnix(unix_seconds, nanos);
}

// Bytes are derived as 60 per packet, so 4 packets give 240 bytes. The comment member stays empty.
RuleCounter Counter(std::string kind, std::string id, std::string chain, uint64_t packets) {
  RuleCounter c;
  c.kind = std::move(kind);
  c.id = std::move(id);
  c.chain = std::move(chain);
  c.packets = packets;
  c.bytes = packets * 60;
  return c;
}

void FillInterfaces(Report& r) {
  InterfaceMetric& lan = r.interfaces.emplace_back();
  lan.name = "eth1";
  lan.network_id = "lan";
  lan.role = "lan";
  lan.present = true;
  lan.mtu = 1500;
  lan.link_state = "up";
  // An explicit false is not the same as an unset optional; eth9 below never assigns carrier.
  lan.carrier = false;
  lan.network_manager.emplace().state = "unmanaged";
  lan.counters_available = true;
  // The largest uint64_t, 2^64 - 1. A codec that passed it through a double could not return it
  // exactly.
  lan.counters.rx_bytes = 18446744073709551615u;
  lan.counters.tx_packets = 7;

  InterfaceMetric& missing = r.interfaces.emplace_back();
  missing.name = "eth9";
  missing.desired_address = "192.0.2.1/24";
  missing.counter_error = "interface eth9 is not present";

  r.access.wifi.state = "unavailable";
  r.access.wifi.reason = "access inventory reader is not configured";
  r.access.cellular.state = "available";
  r.access.cellular.interfaces = {"wwan0"};
  r.access.cellular.modems = 1;

  WANMetric& wan = r.wan.emplace_back();
  wan.network_id = "wan";
  wan.interface = "eth0";
  wan.mode = "dhcp";
  wan.status = "warning";
  wan.reasons = {"default route is not present"};
}

void FillObservations(Report& r) {
  ConntrackMetrics& ct = r.conntrack;
  ct.entries = 3;
  ct.tcp = 2;
  ct.udp = 1;
  ct.packets = 40;
  ct.bytes = 4000;
  ct.status = "ok";
  ct.sample_limit = 500;
  ct.table_count = 3;
  ct.table_max = 8;
  // 3 entries of 8 make 37.5 percent, which binary floating point holds exactly, so equality after
  // decoding is a fair check.
  ct.table_usage_percent = 37.5;
  ct.states = {MetricCounter{"ESTABLISHED", 2}, MetricCounter{"stateless", 1}};

  r.wan_privacy.status = "warning";
  r.wan_privacy.score = 80;
  r.wan_privacy.plain_dns_fallback = true;
  r.wan_privacy.cwmp_probe_packets = 9;
  const WANPrivacyFindingText& plain = kWANPrivacyFindings[0];
  r.wan_privacy.findings.push_back(WANPrivacyFinding{
      std::string(plain.id), std::string(plain.severity), std::string(plain.summary), 0, 0});

  r.vpn.status = "disabled";
  r.management.gateway.status = "disabled";
  r.management.gateway.https_status = "disabled";
  r.routing.failover_status = "disabled";
  // A negative count exercises the signed side of the codec.
  r.config.snapshot_count = -1;
  r.config.audit.last_record_at = At(1765778581, 500000000).In(3600);
}

// A report as the service builds it while most readers fail.
Report PopulatedReport() {
  Report r;
  r.generated_at = At(1765778581, 120000000);
  r.uptime_seconds = 42;
  r.router_status = "ok";
  r.executor_mode = "dry-run";
  FillInterfaces(r);
  FillObservations(r);

  // Only the reflection SNAT counter lands in split.nat; the firewall list gets "allow-dns" and
  // then the unknown rule.
  SplitCounters split = SplitRuleCounters({
      Counter("firewall_rule", "allow-dns", "forward", 4),
      Counter("port_forward_reflection_snat", "web", "", 1),
      Counter("unknown", "", "input", 0),
  });
  r.firewall = std::move(split.firewall);
  r.nat = std::move(split.nat);

  for (std::string_view name : kServiceNames) {
    ServiceHealth& health = r.services.emplace_back();
    health.name = std::string(name);
    health.status = "ok";
    // Copies generated_at, which therefore has to be set before this loop.
    health.checked_at = r.generated_at;
  }
  // Indexing needs the loop above to have run and kServiceNames to hold at least two names.
  r.services[1].status = "warning";
  r.services[1].message = "serving default bootstrap config";

  r.applies.last_action = "apply";
  r.warnings = {"snapshots: store is closed", "dhcp leases: open /var/lib/misc/dnsmasq.leases"};
  return r;
}

TEST(ReportJSON, EmptyReportWritesEveryAlwaysWrittenKey) {
  const std::string text = json::Encode(Report{}, json::Format::kIndent);
  testing::ExpectGolden(METRICS_TESTDATA, "report_empty.json", text);

  auto back = json::Decode<Report>(text, json::Mode::kStrict);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, Report{});
}

// The fixture sets every field of every record, so a key, order or type slip in any field
// list breaks the byte-for-byte round trip (strict decoding refuses a misspelt key).
TEST(ReportJSON, EveryFieldRoundTripsByteForByte) {
  const std::string indented = testing::ReadTestdata(METRICS_TESTDATA, "report_rich.json");
  ASSERT_FALSE(indented.empty());

  auto first = json::Decode<Report>(indented, json::Mode::kStrict);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(json::Encode(*first, json::Format::kIndent), indented);
  // ASSERT stops the test here on a wrong size, because the next line indexes element 0.
  ASSERT_EQ(first->interfaces.size(), 1u);
  EXPECT_EQ(first->interfaces[0].carrier, std::optional<bool>(false));

  const std::string compact = json::Encode(*first);
  // Compact text and lenient mode cover the options that the first pass does not use.
  auto second = json::Decode<Report>(compact, json::Mode::kLenient);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(*second, *first);
}

TEST(ReportJSON, PopulatedReportMatchesGolden) {
  const Report report = PopulatedReport();
  const std::string text = json::Encode(report, json::Format::kIndent);
  testing::ExpectGolden(METRICS_TESTDATA, "report_populated.json", text);

  auto back = json::Decode<Report>(text, json::Mode::kStrict);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, report);
}

}  // namespace
}  // namespace corvane::metrics
