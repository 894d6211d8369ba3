// The observability report's own parts: the configuration metrics, the audit counts, the
// interface and access members, the warning texts, and the reads the assembly hands to the
// section builders (network_sections.h, security_sections.h and the routing, IPv6 and
// health builders). Pure functions over plain values; Observability::ObservabilityReport does
// the reads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/inventory/inventory.h"
#include "base/error.h"
#include "config/config.h"
#include "dhcpdns/dnsmasq/query_log.h"
#include "dhcpdns/leases/leases.h"
#include "ids/intrusion/records.h"
#include "network/conntrack/conntrack.h"
#include "network/interfaces/interfaces.h"
#include "network/routes/routes.h"
#include "observability/metrics/report.h"
#include "router/service/intrusion/runtime.h"
#include "router/service/network/views.h"
#include "router/store/audit.h"
#include "vpn/wireguard/status.h"

namespace corvane::service {

class ReportBasis;

// What the configuration part of the report found. The basis holds the effective
// configuration every section is built from, normalised: the stored one through
// RuntimeConfig, else the built-in default.
struct ObservedConfig {
  std::shared_ptr<const ReportBasis> basis;  // never null once read
  bool present = false;                      // a configuration record is stored
  metrics::ConfigMetrics metrics;
  std::vector<std::string> warnings;  // at most the snapshot warning
};

// Every read of one report, in the order they are made, each already degraded to its
// empty value when it failed (its warning is then in `warnings`).
struct ReportReads {
  base::Time generated_at;
  base::Time started_at;  // the service's, from its liveness answer
  std::string router_status;
  ObservedConfig observed;
  std::vector<InterfaceView> views;
  metrics::AccessMetrics access;
  std::vector<routes::Route> routes;
  std::optional<std::vector<routes::Rule>> policy_rules;  // none when the read failed
  conntrack::Report conntrack;
  leases::ListResult dhcp;
  std::vector<dnsmasq::QueryLogEntry> dns_queries;
  std::optional<base::Error> dns_query_error;
  std::vector<intrusion::Alert> intrusion_alerts;
  IntrusionRuntimeAddresses intrusion_runtime;
  std::vector<wireguard::PeerStatus> wireguard;
  std::optional<base::Error> wireguard_error;
  std::map<std::string, interfaces::CounterSnapshot, std::less<>> counters;
  std::vector<metrics::RuleCounter> firewall_counters;
  std::string firewall_status;  // "ok", or "unavailable" without a readable counter reader
  std::vector<std::string> warnings;
};

class Core;
class Intrusion;
class Management;
class Network;
class WAN;
class Observation;

// The reads after the configuration's, in their fixed order, each taken through `observed`
// (the request's observation) and each failure a warning with its section prefix appended
// to `reads.warnings`.
void ReadReportRuntime(const Core& core, const Intrusion& intrusion, const Network& network,
                       Observation& observed, ReportReads& reads);

// The report of `reads`: every section built, the WAN privacy warnings appended last.
[[nodiscard]] metrics::Report AssembleReport(const Core& core, const WAN& wan,
                                             const Management& management, ReportReads reads);

// Empty without an error; otherwise its text through NormalizeMutationReason.
[[nodiscard]] std::string DiagnosticErrorMessage(const std::optional<base::Error>& err);
// "<section>: " and DiagnosticErrorMessage of `err`.
[[nodiscard]] std::string ReportWarning(std::string_view section, const base::Error& err);

// The store's statistics as the report writes them.
[[nodiscard]] metrics::AuditStats ConvertAuditStats(const store::AuditStats& stats);
// The counts of a store without statistics: `records`, newest first, each counted once by
// its exact action; the newest is the last record.
[[nodiscard]] metrics::AuditStats CountAuditRecords(const std::vector<store::AuditRecord>& records);

// One metric per view, in the views' order, joined with the counter snapshot of its name.
[[nodiscard]] std::vector<metrics::InterfaceMetric> BuildInterfaceMetrics(
    const std::vector<InterfaceView>& views,
    const std::map<std::string, interfaces::CounterSnapshot, std::less<>>& counters);

// The Wi-Fi and cellular capabilities of an inventory snapshot, with their interface names
// sorted.
[[nodiscard]] metrics::AccessMetrics BuildAccessMetrics(const inventory::Snapshot& snapshot);
// Both capabilities "unavailable" with `reason`.
[[nodiscard]] metrics::AccessMetrics UnavailableAccessMetrics(std::string_view reason);

// The report's warnings about the WAN privacy section, in their fixed order.
[[nodiscard]] std::vector<std::string> WANPrivacyWarnings(
    const metrics::WANPrivacyMetrics& privacy);

}  // namespace corvane::service
