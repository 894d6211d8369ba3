// The event stream's collection: eighteen sources read one after the other, each turned
// into events by its builder, in a fixed order; a failing source degrades only its part,
// except the audit log and the device observations, which fail the whole collection. The
// host is read through the request's observation, so a listing's two collections (and the
// report beside them) take each reading once.
#include <algorithm>
#include <utility>

#include "config/config.h"
#include "config/default.h"
#include "config/normalize.h"
#include "devices/neighbors/neighbors.h"
#include "dhcpdns/dnsmasq/query_log.h"
#include "dhcpdns/leases/leases.h"
#include "firewall/analyze/analyze.h"
#include "firewall/nft/logs.h"
#include "ids/intrusion/records.h"
#include "network/routes/routes.h"
#include "observability/metrics/routing.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/config_views.h"
#include "router/service/devices/devices.h"
#include "router/service/feeds/feeds.h"
#include "router/service/intrusion/gate.h"
#include "router/service/intrusion/intrusion.h"
#include "router/service/intrusion/runtime.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/network/network.h"
#include "router/service/observability/derived_views.h"
#include "router/service/observability/detail/routing_lookup.h"
#include "router/service/observability/dns_policy.h"
#include "router/service/observability/event_builders.h"
#include "router/service/observability/event_stream.h"
#include "router/service/observability/evidence_harvest.h"
#include "router/service/observability/observability.h"
#include "router/service/observability/observation.h"
#include "router/service/wan/observability_routing.h"
#include "router/service/wan/wan.h"
#include "router/store/audit.h"
#include "router/store/config_store.h"
#include "router/store/records.h"

namespace corvane::service {

// One collection: its time, its limit and the events so far.
class ObservabilityEventCollector {
 public:
  // now_ is fixed once here, so the builders that receive it stamp the same time however long the
  // run takes. The collector only borrows the service and the observation, so both must outlive
  // it.
  ObservabilityEventCollector(Observability& service, Observation& observed, int64_t limit)
      : s_(service),
        observed_(observed),
        ctx_(observed.Context()),
        limit_(limit),
        now_(StableCurrentFactTime(service.now_())) {}

  // Appends the sources in a fixed order and leaves the result unsorted;
  // CollectObservabilityEvents sorts and cuts it. The audit and DHCP steps come first and return
  // their error, so no later source is read after such a failure. events_ is moved out at the end,
  // so a collector serves a single run.
  [[nodiscard]] std::expected<std::vector<logs::Event>, base::Error> Run() {
    if (auto audit = AddAudit(); !audit) return std::unexpected(audit.error());
    if (auto dhcp = AddDHCP(); !dhcp) return std::unexpected(dhcp.error());
    AddNeighbors();
    // An error here, or from the integrity results below, is dropped without an event in its
    // place.
    if (auto identities = s_.devices_.DeviceIdentityObservabilityEvents(observed_, now_)) {
      Append(*identities);
    }
    // This reads the store and not the host, which is why it takes the context instead of the
    // observation.
    if (auto integrity = s_.NetworkIntegrityObservabilityEvents(ctx_, limit_)) Append(*integrity);
    Append(s_.feeds_.ScheduledRefreshFailureEvents());
    auto views = s_.reads_.ConfigViewsInForce(ctx_);
    if (!views) {
      AddIntrusion(nullptr);
      return std::move(events_);
    }
    // With nothing stored the default's flags are read as they are, before normalising.
    AddConfigured((*views)->AsRead(), **views);
    // The pointer stays owned by the local views, which lives until Run returns, so AddIntrusion
    // may use it freely but must not keep it.
    AddIntrusion(views->get());
    return std::move(events_);
  }

 private:
  // Takes the vector by value and moves the elements out, so a caller that passes an lvalue keeps
  // its own copy intact.
  void Append(std::vector<logs::Event> more) {
    events_.insert(events_.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
  }

  base::Status AddAudit() {
    auto audit = s_.lifecycle_.ListAudit(ctx_, limit_);
    if (!audit) return std::unexpected(audit.error());
    for (const store::AuditRecord& record : *audit) events_.push_back(AuditEvent(record));
    return {};
  }

  // The two reads fail differently. A lease report that cannot be read gives success with no DHCP
  // events, while device observations that cannot be read give an error that ends the collection.
  // The observations are read only after a good report, so a broken lease source also hides a
  // broken observations table.
  base::Status AddDHCP() {
    const auto& report = observed_.Leases();
    if (!report) return {};
    auto observations = s_.store_.ListDeviceObservations(ctx_);
    if (!observations) return std::unexpected(observations.error());
    for (const leases::Warning& warning : report->warnings) {
      events_.push_back(DHCPWarningEvent(warning, now_));
    }
    // Indexed once before the loop, since LeaseEvent consults the observations for each lease.
    const auto by_id = DeviceObservationsByID(*observations);
    for (const leases::Lease& lease : report->leases) {
      if (lease.active) events_.push_back(LeaseEvent(by_id, now_, lease));
    }
    return {};
  }

  // A failed reading adds nothing, not even a visibility event, so missing neighbours in the
  // stream do not prove that there are none.
  void AddNeighbors() {
    const auto& neighbors = observed_.Neighbors();
    if (!neighbors) return;
    for (const neighbors::Neighbor& n : *neighbors) {
      if (n.active) events_.push_back(NeighborEvent(n, now_));
    }
  }

  // Steps on the configuration: `as_read` for the enabled flags, the normal configuration
  // for the builders, and what that alone gives from the views of the record in force.
  void AddConfigured(const config::Config& as_read, const ConfigViews& views) {
    const config::Config& normal = views.Normal();
    // Either flag is enough. The result also goes to AddDNSQueries, where it decides whether
    // queries are annotated and checked for blocking.
    const bool filtering = as_read.dns.security.enabled || as_read.dns.shield.enabled;
    if (filtering) {
      events_.push_back(DNSSecurityEvent(now_, normal, DNSFilteringCountsOf(views)));
      Append(DNSShieldFeedEvents(now_, normal));
    }
    // Called whether or not filtering is on: plain query events are wanted in both cases.
    AddDNSQueries(views, filtering);
    if (as_read.security.ip_reputation.enabled) events_.push_back(IPReputationEvent(now_, normal));
    for (const analyze::Finding& finding : FirewallEventFindingsOf(views)) {
      events_.push_back(FirewallFindingEvent(now_, finding));
    }
    // Success gives one event per log entry, failure a single visibility event that carries the
    // error. The name logs stays in scope in the else branch, which is what lets it pass the
    // error's address.
    if (auto logs = s_.ListFirewallLogs(observed_, limit_)) {
      for (const nft::LogEntry& entry : *logs) events_.push_back(FirewallLogEvent(entry, normal));
    } else {
      events_.push_back(RuntimeEvidenceVisibilityEvent(
          "firewall", "firewall.kernel_log.visibility_degraded",
          "firewall kernel log visibility is degraded", &logs.error(), now_));
    }
    AddGatewayMonitors(normal);
    // Members with status "ok" are skipped, so healthy failover adds no events; the load-balance
    // loop below follows the same rule.
    for (const metrics::FailoverMemberMetric& m : s_.wan_.WANFailoverMetricSnapshot()) {
      if (m.status != "ok") events_.push_back(ActiveFailoverEvent(now_, m));
    }
    for (const metrics::LoadBalanceMemberMetric& m : s_.wan_.WANLoadBalanceMetricSnapshot()) {
      if (m.status != "ok") events_.push_back(ActiveLoadBalanceEvent(now_, m));
    }
  }

  // Each query gives one event, and a blocked one gives a second right behind it. With filtering
  // on, a single query for a blocked name therefore appends two events, the observed query and
  // then the blocked query.
  void AddDNSQueries(const ConfigViews& views, bool filtering) {
    // Read as Observability::ListDNSQueries reads them, and annotated below with the listing's
    // policy rather than one built (from another copy of the configuration) per read.
    auto queries = s_.deps_.dns_query_logs == nullptr ? std::vector<dnsmasq::QueryLogEntry>{}
                                                      : observed_.DNSQueries(limit_);
    if (!queries) {
      events_.push_back(RuntimeEvidenceVisibilityEvent("dns", "dns.query_log.visibility_degraded",
                                                       "DNS query log visibility is degraded",
                                                       &queries.error(), now_));
      return;
    }
    // The domain sets only when a query can be blocked.
    const DNSQueryPolicy* policy = nullptr;
    // policy stays null when filtering is off or there are no queries, and the loop below relies
    // on that null to skip the blocked check.
    if (filtering && !queries->empty()) {
      policy = &DNSQueryPolicyOf(views);
      *queries = AnnotateDNSQueries(std::move(*queries), *policy);
    }
    for (const dnsmasq::QueryLogEntry& entry : *queries) {
      events_.push_back(DNSQueryEvent(entry));
      // The name is tested against the same policy that annotated the entry, so the annotation and
      // the extra event come from one set of rules.
      if (policy && policy->Blocked(entry.name)) {
        events_.push_back(DNSBlockedQueryEvent(entry, policy->SinkholeAnswer()));
      }
    }
  }

  // Missing or unreadable routes add nothing here. With intrusion protection enabled, a routes
  // failure still shows in the stream, through the event AddIntrusion appends when it cannot load
  // the runtime addresses.
  void AddGatewayMonitors(const config::Config& normal) {
    if (s_.deps_.routes == nullptr) return;
    const auto& routes = observed_.Routes();
    if (!routes) return;
    for (const metrics::GatewayMetric& m : detail::GatewayMonitorsOfNormalized(*routes, normal)) {
      if (m.status != "ok") events_.push_back(GatewayMonitorEvent(now_, m));
    }
  }

  // Without a readable configuration: judged against the default with the normalised
  // default's intrusion section swapped in, as IntrusionJudgedConfigOf judges an empty store.
  static config::Config IntrusionJudged() {
    // The intrusion section is normalised on its own first, then the whole configuration is
    // normalised with that section in place, so the section passes through Normalize twice.
    config::Config judged = config::Default();
    judged.security.intrusion = config::Normalize(config::Default()).security.intrusion;
    return config::Normalize(std::move(judged));
  }

  // Steps 15 to 17; `views` is null when the configuration could not be read.
  void AddIntrusion(const ConfigViews* views) {
    // own holds the fallback configuration that judged may refer to, so it has to stay alive until
    // AddAlerts has returned.
    std::optional<config::Config> own;
    if (views == nullptr) own = IntrusionJudged();
    const config::Config& judged = own ? *own : IntrusionJudgedConfigOf(*views);
    IntrusionRuntimeAddresses addresses;
    // The runtime addresses are read only when the configuration was readable and enables
    // intrusion protection. Otherwise, or when that read fails, addresses stays empty and the
    // alerts are still judged, without known router or gateway addresses.
    if (views != nullptr && views->Normal().security.intrusion.enabled) {
      if (auto read = s_.intrusion_.IntrusionProtectionRuntime(observed_)) {
        addresses = std::move(*read);
      } else {
        events_.push_back(IntrusionGateRuntimeEvent(read.error(), now_));
      }
    }
    // Alerts come before the NSM events, and a failure of one does not stop the other.
    AddAlerts(judged, addresses);
    if (auto nsm = s_.network_.ListIntrusionNSM(observed_, limit_)) {
      for (const intrusion::NSMEvent& e : nsm->events) events_.push_back(IntrusionNSMEvent(e));
    } else {
      events_.push_back(RuntimeEvidenceVisibilityEvent(
          "intrusion", "intrusion.nsm.visibility_degraded", "intrusion NSM visibility is degraded",
          &nsm.error(), now_));
    }
  }

  void AddAlerts(const config::Config& judged, const IntrusionRuntimeAddresses& addresses) {
    auto alerts = s_.network_.ListIntrusionAlerts(observed_, limit_);
    if (!alerts) {
      events_.push_back(RuntimeEvidenceVisibilityEvent(
          "intrusion", "intrusion.alert_log.visibility_degraded",
          "intrusion alert log visibility is degraded", &alerts.error(), now_));
      return;
    }
    // Leaves before the gate is built, as there is nothing to judge.
    if (alerts->empty()) return;
    // One gate serves all alerts of the run; only the time handed to Evaluate changes between
    // them.
    const IntrusionGate gate =
        IntrusionGate::FromNormal(addresses.router_addresses, addresses.gateway_addresses, judged);
    const auto& policy = judged.security.intrusion.response_policy;
    for (const intrusion::Alert& alert : *alerts) {
      // The current time at each alert, not the collection time.
      const IntrusionGateDecision decision = gate.Evaluate(s_.now_().UTC(), alert);
      events_.push_back(IntrusionAlertEvent(alert, decision, policy.minimum_severity, policy.mode));
    }
  }

  // limit_ is passed to the sources as it came in and bounds each of those reads, not the total.
  // Neighbours and leases take no limit, so events_ can grow well beyond it.
  Observability& s_;
  Observation& observed_;
  const base::Context& ctx_;
  int64_t limit_;
  base::Time now_;
  std::vector<logs::Event> events_;
};

std::expected<std::vector<logs::Event>, base::Error>
Observability::CollectObservabilityEventCandidates(const base::Context& ctx, int64_t limit) {
  // The observation lives for this call only; a caller that wants to share readings between
  // collections passes its own to the overload below.
  Observation observed(deps_, ctx);
  return CollectObservabilityEventCandidates(observed, limit);
}

std::expected<std::vector<logs::Event>, base::Error>
Observability::CollectObservabilityEventCandidates(Observation& observed, int64_t limit) {
  return ObservabilityEventCollector(*this, observed, limit).Run();
}

std::expected<std::vector<logs::Event>, base::Error> Observability::CollectObservabilityEvents(
    const base::Context& ctx, int64_t limit) {
  Observation observed(deps_, ctx);
  return CollectObservabilityEvents(observed, limit);
}

std::expected<std::vector<logs::Event>, base::Error> Observability::CollectObservabilityEvents(
    Observation& observed, int64_t limit) {
  // The clamped limit is used twice, for each source's read and for the final cut. A limit of 0 or
  // -5 comes out as 100, and 5000 as 1000.
  const int bounded = ClampEventLimit(limit);
  auto events = CollectObservabilityEventCandidates(observed, bounded);
  if (!events) return std::unexpected(events.error());
  // Sorting must come before the cut. The candidates are in source order, so cutting first would
  // keep the audit log and drop later sources whatever their age.
  SortObservabilityEventsDescending(*events);
  if (events->size() > static_cast<size_t>(bounded)) events->resize(static_cast<size_t>(bounded));
  return events;
}

std::expected<std::vector<logs::Event>, base::Error> Observability::ListObservabilityEvents(
    const base::Context& ctx, int64_t limit) {
  Observation observed(deps_, ctx);
  return ListObservabilityEvents(observed, limit);
}

std::expected<std::vector<logs::Event>, base::Error> Observability::ListObservabilityEvents(
    Observation& observed, int64_t limit) {
  const int bounded = ClampEventLimit(limit);
  // Every read of the stream also feeds the ledger; its outcome changes nothing here. Both
  // collections take their readings and the configuration's results once between them.
  (void)HarvestEvidence(observed, kEventListingHarvestLimit);
  // Collected after the harvest on the same observation, so readings already taken are reused.
  auto current = CollectObservabilityEvents(observed, bounded);
  if (!current) return std::unexpected(current.error());
  auto history = ListEvidenceEvents(observed.Context(), kEventListingLedgerLimit);
  // An unreadable ledger costs only the history: current is already sorted and within the limit,
  // so it can be returned as it is.
  if (!history) return current;
  // The ledger was read with its own limit, so the caller's limit is applied again to the merged
  // list.
  return MergeCurrentAndHistoricalEvidenceEvents(*current, *history, bounded);
}

std::expected<std::vector<logs::Event>, base::Error>
Observability::NetworkIntegrityObservabilityEvents(const base::Context& ctx, int64_t limit) {
  // The error is returned here, but the collector ignores it and goes on without these events.
  auto records = store_.ListNetworkIntegrityResults(ctx, limit);
  if (!records) return std::unexpected(records.error());
  std::vector<logs::Event> out;
  out.reserve(records->size());
  for (const store::NetworkIntegrityRecord& record : *records) {
    out.push_back(NetworkIntegrityEvent(record));
  }
  return out;
}

}  // namespace corvane::service
