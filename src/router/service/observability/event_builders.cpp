// The events of the router's bookkeeping and its local network: audit entries, DHCP
// warnings and leases, neighbours, network integrity runs and gateway monitors.
#include "router/service/observability/event_builders.h"

#include <array>

#include "base/text.h"
#include "devices/neighbors/neighbors.h"
#include "dhcpdns/leases/leases.h"
#include "integrity/integrity.h"
#include "integrity/sanitize.h"
#include "observability/metrics/routing.h"
#include "router/service/observability/event_stream.h"
#include "router/store/audit.h"
#include "router/store/records.h"

namespace corvane::service {
namespace {

// One row of the prefix table: an action that starts with `prefix` gets `source`. Both views point
// at string literals, which live as long as the program.
struct AuditSource {
  std::string_view prefix;
  std::string_view source;
};

// Each prefix ends in its dot, so only a whole first word matches: "routing.failover.upsert" is
// "routing", while "routingx.update" is not. No prefix begins another, so the order of the rows
// does not matter. The array size must equal the number of rows: a spare row would have an empty
// prefix, which every action starts with, and "system" would never be returned.
constexpr std::array<AuditSource, 8> kAuditSources = {{
    {"config.", "config"},
    {"dhcp.", "dhcp"},
    {"dns.", "dns"},
    {"diagnostics.", "diagnostics"},
    {"security.", "security"},
    {"integrity.", "integrity"},
    {"interface.", "network"},
    {"routing.", "routing"},
}};

// The comparison is case-sensitive, so "Config.apply" matches no row and ends up as "system".
std::string AuditEventSource(std::string_view action) {
  for (const AuditSource& row : kAuditSources) {
    if (action.starts_with(row.prefix)) return std::string(row.source);
  }
  return "system";
}

// The observation map and the lease lookup must both build their keys here, or a lease would miss
// its device. "AA:BB:CC:DD:EE:01 " and "aa:bb:cc:dd:ee:01" give one key. When both texts are blank
// the key is empty, so such records share one entry.
std::string DeviceKey(std::string_view mac, std::string_view ip) {
  std::string_view trimmed = base::TrimSpace(mac);
  if (!trimmed.empty()) return base::ToLower(trimmed);
  return std::string(base::TrimSpace(ip));
}

// The first of the texts that is not blank, trimmed; empty when all are.
std::string FirstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    std::string_view trimmed = base::TrimSpace(text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

}  // namespace

logs::Event AuditEvent(const store::AuditRecord& record) {
  std::string severity(logs::kSeverityInfo);
  // The words are searched for anywhere in the action, so "user.login.failed.extra" is an error
  // too. ".failed" is tested first and wins when an action holds both.
  if (record.action.find(".failed") != std::string::npos) {
    severity = logs::kSeverityError;
  } else if (record.action.find(".skipped") != std::string::npos) {
    severity = logs::kSeverityWarning;
  }
  return logs::Event{.id = "audit-" + std::to_string(record.id),
                     .at = record.created_at,
                     .source = AuditEventSource(record.action),
                     .kind = record.action,
                     .severity = std::move(severity),
                     .summary = record.summary,
                     .fields = {{"actor", record.actor}}};
}

// The line number keeps the same message on two lines apart, and the hash keeps two messages on
// one line apart. The collection time is left out, so a warning that is still there at the next
// collection keeps its id although its `at` has moved on.
std::string StableDHCPWarningID(int64_t line, std::string_view message) {
  return "dhcp-warning-" + std::to_string(line) + "-" + Hex8(FNVHashBytes(message));
}

logs::Event DHCPWarningEvent(const leases::Warning& warning, base::Time now) {
  return logs::Event{.id = StableDHCPWarningID(warning.line, warning.message),
                     .at = now,
                     .source = "dhcp",
                     .kind = "dhcp.lease_parse.warning",
                     .severity = std::string(logs::kSeverityWarning),
                     .summary = warning.message,
                     .fields = {{"time_source", std::string(kTimeSourceCurrentState)},
                                {"line", std::to_string(warning.line)}}};
}

std::map<std::string, store::DeviceObservation> DeviceObservationsByID(
    const std::vector<store::DeviceObservation>& observations) {
  std::map<std::string, store::DeviceObservation> out;
  for (const store::DeviceObservation& o : observations) out[DeviceKey(o.mac, o.ip)] = o;
  return out;
}

std::pair<base::Time, std::string> LeaseEventTime(
    const std::map<std::string, store::DeviceObservation>& observations, base::Time now,
    const leases::Lease& lease) {
  auto it = observations.find(DeviceKey(lease.mac, lease.ip));
  if (it != observations.end()) {
    // A zero time counts as not set. An observation with both times zero falls through to `now`,
    // just like a lease without an observation.
    if (!it->second.first_seen.IsZero()) {
      return {it->second.first_seen, std::string(kTimeSourceFirstSeen)};
    }
    if (!it->second.last_seen.IsZero()) {
      return {it->second.last_seen, std::string(kTimeSourceLastSeen)};
    }
  }
  return {now, std::string(kTimeSourceCurrentState)};
}

logs::Event LeaseEvent(const std::map<std::string, store::DeviceObservation>& observations,
                       base::Time now, const leases::Lease& lease) {
  auto [at, time_source] = LeaseEventTime(observations, now, lease);
  // The id takes the MAC and the IP as the lease spells them, not the normalised device key used
  // for the time lookup.
  return logs::Event{.id = "dhcp-lease-" + lease.mac + "-" + lease.ip,
                     .at = at,
                     .source = "dhcp",
                     .kind = "dhcp.lease.active",
                     .severity = std::string(logs::kSeverityInfo),
                     .summary = "active DHCP lease " + lease.ip,
                     .fields = {{"mac", lease.mac},
                                {"ip", lease.ip},
                                {"hostname", lease.hostname},
                                {"time_source", std::move(time_source)}}};
}

logs::Event NeighborEvent(const neighbors::Neighbor& neighbor, base::Time now) {
  // Neither the time nor the state is part of the id, so a neighbour keeps its id when its state
  // changes between collections.
  return logs::Event{.id = "neighbor-" + neighbor.mac + "-" + neighbor.ip,
                     .at = now,
                     .source = "devices",
                     .kind = "neighbor.observed",
                     .severity = std::string(logs::kSeverityInfo),
                     .summary = "observed neighbor " + neighbor.ip,
                     .fields = {{"time_source", std::string(kTimeSourceCurrentState)},
                                {"mac", neighbor.mac},
                                {"ip", neighbor.ip},
                                {"interface", neighbor.interface},
                                {"state", neighbor.state}}};
}

// For example "site_may_be_down" becomes "integrity.run.site-may-be-down". NetworkIntegrityEvent
// replaces a blank verdict before it calls this, so its events do not take the blank case.
std::string NetworkIntegrityEventKind(std::string_view verdict) {
  std::string trimmed(base::TrimSpace(verdict));
  if (trimmed.empty() || trimmed == "no_interference_detected") return "integrity.run";
  for (char& c : trimmed) {
    if (c == '_') c = '-';
  }
  return "integrity.run." + trimmed;
}

std::string StableNetworkIntegrityID(const integrity::Result& result) {
  // Converting to UTC first makes the id depend on the instant and not on the zone the time was
  // stored in.
  const std::string finished = base::FormatRFC3339Nano(result.finished_at.UTC());
  return Hex8(FNVHashStrings({result.target, result.host, result.verdict, finished}));
}

// The nested result is preferred throughout; the record's own columns fill in where a text of the
// result is blank. The sanitised copy has to be made first, since the time, the texts and the
// fallback id are all read from it.
logs::Event NetworkIntegrityEvent(const store::NetworkIntegrityRecord& record) {
  const integrity::Result result = integrity::SanitizeResult(record.result);
  base::Time at = record.created_at;
  std::string_view time_source = kTimeSourceCreatedAt;
  // The finish time is preferred, then the start time, then the record's creation time. `at` and
  // `time_source` must change together, because the field tells the reader which of the three was
  // used.
  if (!result.finished_at.IsZero()) {
    at = result.finished_at;
    time_source = kTimeSourceFinishedAt;
  } else if (!result.started_at.IsZero()) {
    at = result.started_at;
    time_source = kTimeSourceStartedAt;
  }
  std::string verdict = FirstNonBlank({result.verdict, record.verdict});
  // The default is set before the kind and the severity are derived, so a run without a verdict
  // becomes "integrity.run.inconclusive" with a warning instead of passing as a plain
  // "integrity.run".
  if (verdict.empty()) verdict = "inconclusive";
  std::string summary = FirstNonBlank({result.summary, record.summary});
  if (summary.empty()) summary = "network integrity test completed";
  logs::Event event{
      .id = {},
      .at = at,
      .source = "integrity",
      .kind = NetworkIntegrityEventKind(verdict),
      .severity = verdict == "no_interference_detected" ? std::string(logs::kSeverityInfo)
                                                        : std::string(logs::kSeverityWarning),
      .summary = std::move(summary),
      .fields = {{"target", FirstNonBlank({result.target, record.target})},
                 {"host", FirstNonBlank({result.host, record.host})},
                 {"verdict", verdict},
                 {"confidence", FirstNonBlank({result.confidence, record.confidence})},
                 {"checks", std::to_string(result.checks.size())},
                 {"duration_ms", std::to_string(result.duration_ms)},
                 {"time_source", std::string(time_source)}}};
  // The interfaces and the result id are added only when present, whereas the fields above exist
  // even when their value is empty.
  if (!result.interface.empty()) event.fields["interface"] = result.interface;
  if (!result.alternate_interface.empty()) {
    event.fields["alternate_interface"] = result.alternate_interface;
  }
  if (!result.id.empty()) event.fields["result_id"] = result.id;
  std::string id = FirstNonBlank({result.id, record.id});
  // The hash is the last resort, when neither the result nor the record has an id. It reads the
  // result alone, without the fallbacks to the record's columns.
  if (id.empty()) id = StableNetworkIntegrityID(result);
  event.id = "network-integrity-" + id;
  return event;
}

logs::Event GatewayMonitorEvent(base::Time now, const metrics::GatewayMetric& monitor) {
  // The status is matched exactly and nothing is filtered out here: any other word, even "OK",
  // still yields a "gateway.degraded" event, with a warning. The caller therefore decides which
  // monitors deserve an event.
  const bool bad = monitor.status == "down" || monitor.status == "degraded";
  return logs::Event{
      .id = "gateway-" + monitor.id,
      .at = now,
      .source = "routing",
      .kind = "gateway.degraded",
      .severity = bad ? std::string(logs::kSeverityError) : std::string(logs::kSeverityWarning),
      .summary =
          "gateway " + monitor.gateway + " on " + monitor.interface + " is " + monitor.status,
      .fields = {{"time_source", std::string(kTimeSourceCurrentState)},
                 {"network_id", monitor.network_id},
                 {"interface", monitor.interface},
                 {"gateway", monitor.gateway},
                 {"metric", std::to_string(monitor.metric)},
                 {"probe_profile", monitor.probe_profile},
                 {"probe_targets", base::JoinStrings(monitor.probe_targets, ",")},
                 {"failure_threshold", std::to_string(monitor.failure_threshold)},
                 {"recovery_threshold", std::to_string(monitor.recovery_threshold)},
                 {"probe_timeout_ms", std::to_string(monitor.probe_timeout_ms)},
                 {"status", monitor.status},
                 {"reasons", base::JoinStrings(monitor.reasons, "; ")}}};
}

}  // namespace corvane::service
