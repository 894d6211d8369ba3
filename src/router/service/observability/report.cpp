// The observability report: the liveness and configuration reads that may fail it, the
// runtime reads (report_reads.cpp), and the assembly of the sections in their fixed order.

#include <chrono>
#include <utility>

#include "dhcpdns/ipv6pd/runtime_checker.h"
#include "router/apply/executor.h"
#include "router/service/core/core.h"
#include "router/service/core/runtime_form.h"
#include "router/service/core/telemetry.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/management/management.h"
#include "router/service/observability/ipv6_section.h"
#include "router/service/observability/network_sections.h"
#include "router/service/observability/observability.h"
#include "router/service/observability/observation.h"
#include "router/service/observability/report.h"
#include "router/service/observability/report_basis.h"
#include "router/service/observability/routing_section.h"
#include "router/service/observability/security_sections.h"
#include "router/service/observability/service_health.h"
#include "router/service/wan/wan.h"

namespace corvane::service {

// Takes the addresses of what core.InForce() and core.Tasks() return, so both must outlive this
// object. ReportBasisOf later tests management_listen_ for emptiness to decide whether the
// service's own address overrides the one in the stored document.
Observability::Observability(Core& core, Storage& room, WAN& wan, Lifecycle& lifecycle,
                             Devices& devices, Network& network, Intrusion& intrusion, Feeds& feeds,
                             Management& management)
    : core_(core),
      reads_(core.ConfigReads()),
      runtime_form_(core.RuntimeForm()),
      room_(room),
      wan_(wan),
      lifecycle_(lifecycle),
      devices_(devices),
      network_(network),
      intrusion_(intrusion),
      feeds_(feeds),
      management_(management),
      store_(core.Store()),
      config_in_force_(&core.InForce()),
      deps_(core.Dependencies()),
      now_(core.Clock()),
      management_listen_(core.RuntimeForm().ManagementListen()),
      tasks_(&core.Tasks()),
      logger_(core.Logger()) {}

// Makes an Observation for this one call and hands it to the other overload, which a caller that
// already has one uses directly.
std::expected<metrics::Report, base::Error> Observability::ObservabilityReport(
    const base::Context& ctx) const {
  Observation observed(deps_, ctx);
  return ObservabilityReport(observed);
}

std::expected<metrics::Report, base::Error> Observability::ObservabilityReport(
    Observation& observed) const {
  const base::Context& ctx = observed.Context();
  ReportReads reads;
  // One clock reading serves the whole report: the seconds left on a pending confirmation, the
  // uptime and the intrusion section are all measured against it, so they cannot disagree with
  // generated_at.
  reads.generated_at = now_().UTC();
  auto health = lifecycle_.Health(ctx);
  if (!health) return std::unexpected(health.error());
  reads.router_status = health->status;
  reads.started_at = health->started_at;
  auto config = ConfigObservability(ctx, reads.generated_at);
  if (!config) return std::unexpected(config.error());
  reads.observed = std::move(*config);
  // Copied before the runtime reads append theirs, so a snapshot warning stays at the head of the
  // list.
  reads.warnings = reads.observed.warnings;
  ReadReportRuntime(core_, intrusion_, network_, observed, reads);
  return AssembleReport(core_, wan_, management_, std::move(reads));
}

// Takes `reads` by value so that it can move parts out. Precondition: reads.observed.basis is not
// null, since it is dereferenced without a check.
metrics::Report AssembleReport(const Core& core, const WAN& wan, const Management& management,
                               ReportReads reads) {
  const ServiceDependencies& deps = core.Dependencies();
  // Refers into the object the shared pointer in `reads` owns. Moving reads.observed.metrics out
  // below leaves that pointer in place, so `basis` and `cfg` hold until the return.
  const ReportBasis& basis = *reads.observed.basis;
  const config::Config& cfg = basis.Config();
  metrics::Report r;
  r.generated_at = reads.generated_at;
  r.router_status = reads.router_status;
  r.config = std::move(reads.observed.metrics);
  // The privacy section reads split.firewall, so the split comes first and its halves are moved
  // into the report only near the end.
  metrics::SplitCounters split = metrics::SplitRuleCounters(std::move(reads.firewall_counters));
  r.wan_privacy = BuildWANPrivacyMetrics(split.firewall, cfg, basis.ManagementListen());
  for (std::string& w : WANPrivacyWarnings(r.wan_privacy)) reads.warnings.push_back(std::move(w));

  const std::optional<ipv6pd::RuntimeStatus> pd_runtime = IPv6PDRuntimeStatusOfNormal(core, cfg);
  const auto uptime = reads.generated_at.Sub(reads.started_at);
  // The cast drops the fraction: 90.9 seconds of uptime is reported as 90.
  r.uptime_seconds = std::chrono::duration_cast<std::chrono::seconds>(uptime).count();
  // Without an executor the mode reads "dry-run". It is set here because the IPv6 and intrusion
  // sections below take it from the report.
  r.executor_mode = deps.executor != nullptr ? deps.executor->Mode() : apply::Mode("dry-run");

  r.interfaces = BuildInterfaceMetrics(reads.views, reads.counters);
  r.access = std::move(reads.access);
  r.dhcp = BuildDHCPMetrics(reads.dhcp, cfg);
  r.dns = BuildDNSMetrics(reads.dns_queries, reads.dns_query_error, cfg, basis.DNSSEC());
  r.ipv6 = BuildIPv6MetricsOfNormal(cfg, reads.views, pd_runtime, r.executor_mode);
  r.security = BuildSecurityMetrics(cfg);
  r.intrusion =
      BuildIntrusionMetrics({.alerts = reads.intrusion_alerts,
                             .executor_mode = r.executor_mode,
                             .has_enforcer = deps.protection_enforcer != nullptr,
                             .router_addresses = reads.intrusion_runtime.router_addresses,
                             .gateway_addresses = reads.intrusion_runtime.gateway_addresses,
                             .now = reads.generated_at},
                            cfg);
  r.management.gateway = management.ManagementGatewayMetrics();
  // The failover and load-balance snapshots are taken from `wan` now and are not part of `reads`,
  // so assembling equal reads twice can give different routing sections. `policy_rules` keeps a
  // failed read (no value) apart from an empty rule list.
  r.routing = BuildRoutingMetricsOfNormal(cfg, reads.routes, wan.WANFailoverMetricSnapshot(),
                                          wan.WANLoadBalanceMetricSnapshot(), reads.policy_rules);
  r.conntrack = BuildConntrackMetricsFromReport(reads.conntrack);
  r.vpn = BuildVPNMetrics(reads.wireguard, cfg);
  metrics::ApplyMetrics counts;
  // These totals come from the audit counts moved into r.config above. With a store that has no
  // statistics they cover at most the 500 records ConfigObservability lists.
  counts.total_applies = r.config.audit.config_applies;
  counts.failed_applies = r.config.audit.config_apply_failures;
  counts.total_rollbacks = r.config.audit.config_rollbacks;
  counts.failed_rollbacks = r.config.audit.config_rollback_failures;
  r.applies = core.Telemetry().ApplyMetrics(counts);

  // Reads r.interfaces, so the interface section must already be built.
  r.wan = BuildWANMetrics(r.interfaces, reads.routes, cfg);
  r.services = ServiceHealthOfNormal(core, management, reads.observed.present,
                                     reads.firewall_status, reads.wireguard, reads.wireguard_error,
                                     cfg, basis.Rendered(), reads.generated_at);
  r.firewall = std::move(split.firewall);
  r.nat = std::move(split.nat);
  r.warnings = std::move(reads.warnings);
  return r;
}

}  // namespace corvane::service
