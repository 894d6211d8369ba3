// The runtime reads of the report, one after another on the caller's task, each through the
// request's observation. None fails the report: each failure leaves its input empty (or
// "unavailable") and adds one warning.

#include <utility>

#include "base/text.h"
#include "ids/intrusion/interfaces.h"
#include "observability/metrics/rule_counter_reader.h"
#include "router/service/audit/summaries.h"
#include "router/service/core/core.h"
#include "router/service/core/empty_readers.h"
#include "router/service/intrusion/intrusion.h"
#include "router/service/network/network.h"
#include "router/service/observability/observation.h"
#include "router/service/observability/report.h"
#include "router/service/observability/report_basis.h"

namespace corvane::service {
namespace {

constexpr int64_t kConntrackSample = 500;
constexpr int64_t kDNSQuerySample = 500;
constexpr int kIntrusionAlertSample = 100;

void ReadAccess(const ServiceDependencies& deps, Observation& observed, ReportReads& reads) {
  reads.access = UnavailableAccessMetrics("access inventory reader is not configured");
  if (deps.access_inventory == nullptr) return;
  const auto& snapshot = observed.AccessInventory();
  if (!snapshot) {
    reads.warnings.push_back(ReportWarning("access inventory", snapshot.error()));
    reads.access = UnavailableAccessMetrics("access inventory failed: " +
                                            DiagnosticErrorMessage(snapshot.error()));
    return;
  }
  reads.access = BuildAccessMetrics(*snapshot);
}

void ReadConntrack(Observation& observed, ReportReads& reads) {
  const auto& report = observed.ConntrackReport(kConntrackSample);
  if (!report) {
    reads.warnings.push_back(ReportWarning("conntrack", report.error()));
    reads.conntrack = conntrack::Report{};
    reads.conntrack.limit = kConntrackSample;
    reads.conntrack.status = "unavailable";
    return;
  }
  reads.conntrack = *report;
  const conntrack::Report& r = reads.conntrack;
  if (!r.status.empty() && r.status != "ok" && !r.reasons.empty()) {
    reads.warnings.push_back("conntrack: " +
                             NormalizeMutationReason(base::JoinStrings(r.reasons, "; ")));
  }
}

void ReadCounters(const ServiceDependencies& deps, Observation& observed, ReportReads& reads) {
  if (deps.interface_counters != nullptr) {
    const auto& snapshots = observed.InterfaceCounters();
    if (!snapshots) {
      reads.warnings.push_back(ReportWarning("interface counters", snapshots.error()));
    } else {
      // A later snapshot of the same name wins.
      for (const auto& snapshot : *snapshots)
        reads.counters.insert_or_assign(snapshot.name, snapshot);
    }
  }
  reads.firewall_status = "unavailable";
  if (deps.firewall_counters == nullptr) return;
  const auto& counters = observed.FirewallCounters();
  if (!counters) {
    reads.warnings.push_back(ReportWarning("firewall counters", counters.error()));
    return;
  }
  reads.firewall_counters = *counters;
  reads.firewall_status = "ok";
}

}  // namespace

void ReadReportRuntime(const Core& core, const Intrusion& intrusion, const Network& network,
                       Observation& observed, ReportReads& reads) {
  const ServiceDependencies& deps = core.Dependencies();
  auto& warnings = reads.warnings;
  const ReportBasis& basis = *reads.observed.basis;
  // ListInterfaces' merge, over the configuration the report has normalised already
  // rather than a copy of the stored one normalised again (the listen address it lays
  // over is no part of any view).
  if (const auto& listed = observed.Interfaces()) {
    reads.views = MergeNormalInterfaceViews(*listed, basis.Config());
  } else {
    warnings.push_back(ReportWarning("interfaces", listed.error()));
  }
  ReadAccess(deps, observed, reads);
  if (const auto& listed = observed.Routes()) {
    reads.routes = *listed;
  } else {
    warnings.push_back(ReportWarning("routes", listed.error()));
  }
  // The stand-in reader of a service built without one lists nothing, which is not a list.
  if (deps.policy_rules != nullptr &&
      dynamic_cast<const EmptyPolicyRuleReader*>(deps.policy_rules) == nullptr) {
    if (const auto& rules = observed.PolicyRules()) {
      reads.policy_rules = *rules;
    } else {
      warnings.push_back(ReportWarning("policy rules", rules.error()));
    }
  }
  ReadConntrack(observed, reads);
  if (const auto& report = observed.Leases()) {
    reads.dhcp = *report;
  } else {
    warnings.push_back(ReportWarning("dhcp leases", report.error()));
  }
  // The query view's read. Only the number of entries reaches the report, so marking the
  // blocked ones (ListDNSQueries' annotation) would change none of its bytes and the block
  // list is not indexed here.
  const auto queries = deps.dns_query_logs == nullptr ? std::vector<dnsmasq::QueryLogEntry>{}
                                                      : observed.DNSQueries(kDNSQuerySample);
  if (queries) {
    reads.dns_queries = *queries;
  } else {
    warnings.push_back(ReportWarning("dns query log", queries.error()));
    reads.dns_query_error = queries.error();
  }
  // ListIntrusionAlerts' rule, on the configuration normalised already.
  if (basis.Config().security.intrusion.enabled && deps.intrusion_alerts != nullptr) {
    if (const auto& alerts = observed.IntrusionAlerts(kIntrusionAlertSample)) {
      reads.intrusion_alerts = *alerts;
    } else {
      warnings.push_back(ReportWarning("intrusion alerts", alerts.error()));
    }
  }
  if (auto runtime = intrusion.IntrusionProtectionRuntime(observed)) {
    reads.intrusion_runtime = std::move(*runtime);
  } else {
    warnings.push_back(ReportWarning("intrusion gate runtime", runtime.error()));
  }
  if (auto peers = network.ListWireGuardStatus(observed)) {
    reads.wireguard = std::move(*peers);
  } else {
    warnings.push_back(ReportWarning("wireguard", peers.error()));
    reads.wireguard_error = peers.error();
  }
  ReadCounters(deps, observed, reads);
}

}  // namespace corvane::service
