/*
 * Turns what the report has read into its output types: audit figures, interface rows, Wi-Fi and
 * cellular state, and warning texts. Nothing here reads a device or keeps state between calls. The
 * runtime reads call these helpers as they go, passing a failed read's error to ReportWarning and,
 * for the access inventory, to UnavailableAccessMetrics as well. Audit figures come in one of two
 * ways, by converting the store's own statistics or by counting a list of records, and both end in
 * SetLastRecord so the last record is shown alike.
 */
#include <algorithm>
#include <string>
#include <utility>

#include "base/text.h"
#include "router/service/audit/summaries.h"
#include "router/service/observability/report.h"

namespace corvane::service {
namespace {

// The fall-back's counters by exact action.
struct ActionCounter {
  // Compared whole, not by prefix: "config.apply.failed" raises config_apply_failures and leaves
  // config_applies alone.
  std::string_view action;
  // A pointer to the member to raise, which lets one loop serve the whole table instead of a
  // branch per action.
  int64_t metrics::AuditStats::*counter;
};
// The three reconcile actions share one counter, so one record of each gives
// startup_reconciliations = 3. An action missing from this table still counts in total_records.
constexpr ActionCounter kActionCounters[] = {
    {"config.apply", &metrics::AuditStats::config_applies},
    {"config.apply.failed", &metrics::AuditStats::config_apply_failures},
    {"config.rollback", &metrics::AuditStats::config_rollbacks},
    {"config.rollback.failed", &metrics::AuditStats::config_rollback_failures},
    {"interface.assign", &metrics::AuditStats::interface_assignments},
    {"dhcp.static_lease.upsert", &metrics::AuditStats::dhcp_static_lease_changes},
    {"dns.host.upsert", &metrics::AuditStats::dns_host_changes},
    {"routing.static_route.upsert", &metrics::AuditStats::static_route_changes},
    {"routing.policy_route.upsert", &metrics::AuditStats::policy_route_changes},
    {"routing.failover.upsert", &metrics::AuditStats::failover_changes},
    {"config.reconcile", &metrics::AuditStats::startup_reconciliations},
    {"config.reconcile.failed", &metrics::AuditStats::startup_reconciliations},
    {"config.reconcile.skipped", &metrics::AuditStats::startup_reconciliations},
};

void SetLastRecord(metrics::AuditStats& out, const store::AuditRecord& last) {
  out.last_record_id = last.id;
  // A record without a time leaves last_record_at at its default rather than converting the zero
  // time.
  if (!last.created_at.IsZero()) out.last_record_at = last.created_at.UTC();
  // Stored texts are shown like every other text of the report.
  out.last_record_action = NormalizeMutationReason(last.action);
}

// Shared by Wi-Fi and cellular; the caller passes 0 for the device count that does not apply to
// it.
metrics::AccessCapabilityMetrics AccessCapabilityMetric(const config::CapabilityStateConfig& c,
                                                        int64_t radios,
                                                        std::vector<std::string> names,
                                                        int64_t modems) {
  metrics::AccessCapabilityMetrics out;
  const std::string_view state = base::TrimSpace(c.state);
  // A blank or whitespace-only state is reported as "unavailable", so the field is not left empty.
  out.state = state.empty() ? "unavailable" : std::string(state);
  out.backend = c.backend;
  out.reason = NormalizeMutationReason(c.reason);
  out.observed_at = c.observed_at;
  out.interfaces = std::move(names);
  out.radios = radios;
  out.modems = modems;
  return out;
}

// Works for radios and modems alike, as both have an interface and an id. A device with neither is
// left out, so the list can be shorter than the radios or modems count beside it. Equal names are
// kept.
template <typename Device>
std::vector<std::string> DeviceNames(const std::vector<Device>& devices) {
  std::vector<std::string> names;
  for (const Device& d : devices) {
    std::string_view name = base::TrimSpace(d.interface);
    if (name.empty()) name = base::TrimSpace(d.id);
    if (!name.empty()) names.emplace_back(name);
  }
  // Sorted so that the report does not depend on the order in which the inventory lists its
  // devices.
  std::ranges::sort(names);
  return names;
}

}  // namespace

// No error gives an empty string. Otherwise the text is cleaned first, so a line break or a token
// value in it does not reach the report.
std::string DiagnosticErrorMessage(const std::optional<base::Error>& err) {
  if (!err) return {};
  return NormalizeMutationReason(err->Text());
}

// The section is written as given and the error cleaned: "routes" with the error "reader
// failed\ntoken=abc" becomes "routes: reader failed token=[redacted]".
std::string ReportWarning(std::string_view section, const base::Error& err) {
  std::string out(section);
  out += ": ";
  out += DiagnosticErrorMessage(err);
  return out;
}

// Copies field by field, so a counter added to the store's type stays at its default in the report
// until it gets a line here. An empty log has no last record and leaves those fields unset.
metrics::AuditStats ConvertAuditStats(const store::AuditStats& stats) {
  metrics::AuditStats out;
  out.total_records = stats.total_records;
  out.config_applies = stats.config_applies;
  out.config_apply_failures = stats.config_apply_failures;
  out.config_rollbacks = stats.config_rollbacks;
  out.config_rollback_failures = stats.config_rollback_failures;
  out.interface_assignments = stats.interface_assignments;
  out.dhcp_static_lease_changes = stats.dhcp_static_lease_changes;
  out.dns_host_changes = stats.dns_host_changes;
  out.static_route_changes = stats.static_route_changes;
  out.policy_route_changes = stats.policy_route_changes;
  out.failover_changes = stats.failover_changes;
  out.startup_reconciliations = stats.startup_reconciliations;
  if (stats.last_record) SetLastRecord(out, *stats.last_record);
  return out;
}

// Expects the newest record first, since the front one becomes the last record. total_records is
// the length of the list passed in, so with a capped read it is the size of the sample and not of
// the whole log.
metrics::AuditStats CountAuditRecords(const std::vector<store::AuditRecord>& records) {
  metrics::AuditStats out;
  out.total_records = static_cast<int64_t>(records.size());
  for (const store::AuditRecord& record : records) {
    for (const ActionCounter& c : kActionCounters) {
      if (record.action == c.action) {
        ++(out.*c.counter);
        break;
      }
    }
  }
  if (!records.empty()) SetLastRecord(out, records.front());
  return out;
}

// Gives one row per view, in the order of the views. Counters under a name that no view has are
// dropped.
std::vector<metrics::InterfaceMetric> BuildInterfaceMetrics(
    const std::vector<InterfaceView>& views,
    const std::map<std::string, interfaces::CounterSnapshot, std::less<>>& counters) {
  std::vector<metrics::InterfaceMetric> out;
  out.reserve(views.size());
  for (const InterfaceView& view : views) {
    metrics::InterfaceMetric m;
    m.name = view.name;
    m.network_id = view.network_id;
    m.role = view.role;
    m.profile = view.profile;
    m.present = view.present;
    m.desired_address = view.desired_address;
    // A view without an observed interface keeps its configured fields, while the host's fields
    // stay at their defaults.
    if (view.observed) {
      const interfaces::Interface& o = *view.observed;
      m.hardware_addr = o.hardware_addr;
      m.mtu = o.mtu;
      m.admin_state = o.admin_state;
      m.oper_state = o.oper_state;
      m.link_state = o.link_state;
      m.carrier = o.carrier;
      m.type = o.type;
      m.driver = o.driver;
      m.alias = o.alias;
      m.master = o.master;
      m.parent = o.parent;
      m.address_source = o.address_source;
      m.network_manager = o.network_manager;
      m.address_error = NormalizeMutationReason(o.address_error);
    }
    // Looked up by name whether or not the interface was observed. Without an entry, as after a
    // failed counter read, counters_available and the counters keep their defaults.
    if (auto it = counters.find(view.name); it != counters.end()) {
      m.counters_available = it->second.available;
      m.counter_error = NormalizeMutationReason(it->second.error);
      m.counters = it->second.counters;
    }
    out.push_back(std::move(m));
  }
  return out;
}

metrics::AccessMetrics BuildAccessMetrics(const inventory::Snapshot& snapshot) {
  metrics::AccessMetrics out;
  out.wifi = AccessCapabilityMetric(snapshot.wifi.capability,
                                    static_cast<int64_t>(snapshot.wifi.radios.size()),
                                    DeviceNames(snapshot.wifi.radios), 0);
  out.cellular =
      AccessCapabilityMetric(snapshot.cellular.capability, 0, DeviceNames(snapshot.cellular.modems),
                             static_cast<int64_t>(snapshot.cellular.modems.size()));
  return out;
}

metrics::AccessMetrics UnavailableAccessMetrics(std::string_view reason) {
  metrics::AccessMetrics out;
  out.wifi.state = "unavailable";
  out.wifi.reason = NormalizeMutationReason(reason);
  // Both come from one inventory read, so they fail together and carry the same reason.
  out.cellular = out.wifi;
  return out;
}

// The order of these checks is the order of the warnings in the report. One probe packet is enough
// for a probe warning.
std::vector<std::string> WANPrivacyWarnings(const metrics::WANPrivacyMetrics& p) {
  std::vector<std::string> out;
  if (p.plain_dns_fallback) out.emplace_back("WAN privacy: plain upstream DNS is configured");
  if (!p.dns_leak_protection) out.emplace_back("WAN privacy: DNS custody protection is disabled");
  if (p.remote_management_exposed) {
    out.emplace_back("WAN privacy: management API appears WAN-reachable");
  }
  if (p.remote_management_probe_packets > 0) {
    out.emplace_back("WAN privacy: remote-management probe traffic observed");
  }
  if (p.cwmp_probe_packets > 0) {
    out.emplace_back("WAN privacy: TR-069/CWMP-like probe traffic observed");
  }
  if (p.upnp_probe_packets > 0)
    out.emplace_back("WAN privacy: UPnP/NAT-PMP probe traffic observed");
  return out;
}

}  // namespace corvane::service
