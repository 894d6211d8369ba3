// The bundle metrics and the telemetry trust and repair-need scores.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>

#include "base/text.h"
#include "router/liveexport/detail/formulas.h"
#include "router/liveexport/scores.h"

namespace corvane::liveexport {
namespace {

using detail::Round2;

// The comparison is exact and case-sensitive.
int64_t CountFactsByKind(const std::vector<world::Fact>& facts, std::string_view kind) {
  return std::count_if(facts.begin(), facts.end(),
                       [&](const world::Fact& f) { return f.kind == kind; });
}

// Counters of absurd size saturate instead of wrapping round to small totals.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  // Compares against max - b, which cannot wrap, instead of testing a sum that already might have.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

struct Bytes {
  uint64_t received = 0;
  uint64_t sent = 0;
};

// Totals over all interfaces in the report; with no interfaces both stay 0.
Bytes InterfaceBytes(const metrics::Report& report) {
  Bytes b;
  for (const metrics::InterfaceMetric& i : report.interfaces) {
    b.received = SaturatingAdd(b.received, i.counters.rx_bytes);
    b.sent = SaturatingAdd(b.sent, i.counters.tx_bytes);
  }
  return b;
}

bool BlocksOrDrops(const metrics::RuleCounter& c) {
  // The spaces keep the end of one field and the start of the next from forming a match together.
  // Any of the four fields is enough, so a rule whose comment reads "Blocked guests" counts.
  const std::string text = base::ToLower(c.kind + " " + c.chain + " " + c.comment + " " + c.id);
  return text.find("drop") != std::string::npos || text.find("block") != std::string::npos;
}

// The NAT counters are the report's `nat` list and never counted.
double BlockedFlowCount(const metrics::Report& report) {
  // Converted before adding, so large counters lose precision at worst and do not overflow.
  double total = static_cast<double>(report.wan_privacy.wan_probe_packets) +
                 static_cast<double>(report.wan_privacy.generic_drop_packets);
  for (const metrics::RuleCounter& c : report.firewall) {
    if (BlocksOrDrops(c)) total += static_cast<double>(c.packets);
  }
  return total;
}

// Not rounded: sums keep their residue (0.2 + 0.1 is 0.30000000000000004).
double DNSEntropyApproximation(const std::vector<world::Fact>& facts,
                               const metrics::Report& report) {
  // Exactly 1000 queries add nothing. With blocked domains, 1500 queries and eight blocked-domain
  // facts the sum is about 1.1, which is capped at 1.
  double score = report.dns.security_blocked_domains > 0 ? 0.2 : 0;
  if (report.dns.query_count > 1000) score += 0.1;
  for (const world::Fact& f : facts) {
    if (f.kind == "world.dns.domain.blocked") score += 0.1;
  }
  return std::min(1.0, score);
}

double TelemetryStaleness(base::Time created_at, const metrics::Report& report) {
  if (report.generated_at.IsZero()) return 0;
  // A report generated after created_at counts as fresh, 0, not negative. One generated 581
  // seconds before gives 9.68.
  return Round2(std::max(0.0, detail::MinutesBetween(report.generated_at, created_at)));
}

double SuricataSeverityScore(const metrics::Report& report) {
  const int64_t high = report.intrusion.high_severity;
  if (high <= 0) return 0;
  // Three high-severity alerts give 0.3; ten or more give 1.
  return std::min(1.0, static_cast<double>(high) / 10);
}

double SuricataHealthScore(const metrics::Report& report) {
  const metrics::IntrusionMetrics& ids = report.intrusion;
  // Recent alerts prove activity even when the report says disabled, so such a report is still
  // graded by its status.
  if (!ids.enabled && ids.recent_alerts == 0) return 0;
  const std::string& status = ids.status;
  // A missing status is graded like "ok"; an unrecognised one falls through to 0.7.
  if (status.empty() || status == "ok") return 0.96;
  if (status == "warning") return 0.82;
  if (status == "degraded") return 0.55;
  if (status == "down" || status == "unavailable") return 0.2;
  return 0.7;
}

double UniqueWANProbeSources(const std::vector<world::Fact>& facts) {
  // Views into the facts' own ids, valid because the set does not outlive this call. Repeated
  // probes from one subject count once.
  std::unordered_set<std::string_view> sources;
  for (const world::Fact& f : facts) {
    if (f.kind == "world.wan.privacy.probe") sources.insert(f.subject.id);
  }
  return static_cast<double>(sources.size());
}

}  // namespace

// Both scores come from one problem count, n: trust falls by 0.04 for each problem down to a floor
// of 0.65, repair need rises by 0.1 up to 1. No problems give 0.97 and 0, three give 0.85 and 0.3;
// trust reaches its floor at eight.
TelemetryScore TelemetryScores(const metrics::Report& report) {
  const auto n =
      static_cast<double>(static_cast<int64_t>(report.warnings.size()) +
                          report.conntrack.parse_warnings + report.intrusion.source_errors);
  return TelemetryScore{Round2(std::max(0.65, 0.97 - 0.04 * n)), Round2(std::min(1.0, 0.1 * n))};
}

BundleMetrics BundleMetricsOf(const std::vector<world::Fact>& facts, base::Time created_at,
                              TelemetryScore telemetry, const metrics::Report& report) {
  const Bytes bytes = InterfaceBytes(report);
  const double received = static_cast<double>(bytes.received);
  const double sent = static_cast<double>(bytes.sent);
  BundleMetrics m;
  // The report's counter wins when it is not zero; otherwise the query facts passed in are
  // counted, so the two are never added together.
  m.dns_query_count = static_cast<double>(
      report.dns.query_count != 0 ? report.dns.query_count
                                  : CountFactsByKind(facts, "world.dns.query.observed"));
  m.dns_entropy_score = DNSEntropyApproximation(facts, report);
  m.blocked_flow_count = BlockedFlowCount(report);
  m.firewall_state_count = static_cast<double>(report.conntrack.entries);
  m.wan_probe_count = static_cast<double>(report.wan_privacy.wan_probe_packets);
  m.wan_probe_unique_sources = UniqueWANProbeSources(facts);
  m.suricata_alert_severity_score = SuricataSeverityScore(report);
  m.suricata_eve_stats_health_score = SuricataHealthScore(report);
  m.telemetry_staleness_minutes = TelemetryStaleness(created_at, report);
  m.telemetry_trust_score = telemetry.trust;
  m.telemetry_repair_need_score = telemetry.repair_need;
  m.outbound_bytes_mb = Round2(sent / 1048576);
  // Without any traffic the quotient would be 0/0, which is NaN, hence the explicit 0. With 300
  // bytes received and 100 sent the score is 0.25.
  m.upload_ratio_score =
      bytes.received == 0 && bytes.sent == 0 ? 0 : Round2(sent / (received + sent));
  return m;
}

}  // namespace corvane::liveexport
