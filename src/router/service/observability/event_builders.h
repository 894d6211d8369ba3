// The builders of the event stream's events, one per kind of record: audit entries, DHCP
// warnings and leases, neighbours, network integrity runs, gateway monitors, the DNS
// filtering state and its feeds, DNS queries, IP reputation, firewall findings and log
// lines, intrusion alerts and monitoring events. Pure functions of their inputs and of the
// collection time `now`; which records reach them is the collection's.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "observability/logs/event.h"

namespace corvane::config {
struct Config;
struct DNSBlocklistFeed;
struct FirewallRule;
}  // namespace corvane::config
namespace corvane::store {
struct AuditRecord;
struct DeviceObservation;
struct NetworkIntegrityRecord;
}  // namespace corvane::store
namespace corvane::integrity {
struct Result;
}  // namespace corvane::integrity
namespace corvane::leases {
struct Lease;
struct Warning;
}  // namespace corvane::leases
namespace corvane::neighbors {
struct Neighbor;
}  // namespace corvane::neighbors
namespace corvane::metrics {
struct GatewayMetric;
}  // namespace corvane::metrics
namespace corvane::dnsmasq {
struct QueryLogEntry;
}  // namespace corvane::dnsmasq
namespace corvane::nft {
struct LogEntry;
}  // namespace corvane::nft
namespace corvane::analyze {
struct Finding;
}  // namespace corvane::analyze
namespace corvane::intrusion {
struct Alert;
struct NSMEvent;
}  // namespace corvane::intrusion

namespace corvane::service {

struct IntrusionGateDecision;

// ---- Bookkeeping and the local network.
// "audit-<id>"; the source by the action's prefix; "error" for an action containing
// ".failed", "warning" for ".skipped"; the field "actor".
[[nodiscard]] logs::Event AuditEvent(const store::AuditRecord& record);
// "dhcp-warning-<line>-<FNV-1a of the message's bytes>".
[[nodiscard]] std::string StableDHCPWarningID(int64_t line, std::string_view message);
[[nodiscard]] logs::Event DHCPWarningEvent(const leases::Warning& warning, base::Time now);
// The observations by device key (the trimmed lower-case MAC, else the trimmed IP); a
// later one of the same key wins.
[[nodiscard]] std::map<std::string, store::DeviceObservation> DeviceObservationsByID(
    const std::vector<store::DeviceObservation>& observations);
// The observation's first-seen time, else its last-seen time, else `now`, with its
// "time_source" word.
[[nodiscard]] std::pair<base::Time, std::string> LeaseEventTime(
    const std::map<std::string, store::DeviceObservation>& observations, base::Time now,
    const leases::Lease& lease);
[[nodiscard]] logs::Event LeaseEvent(
    const std::map<std::string, store::DeviceObservation>& observations, base::Time now,
    const leases::Lease& lease);
[[nodiscard]] logs::Event NeighborEvent(const neighbors::Neighbor& neighbor, base::Time now);
// One stored integrity run, its result sanitised first.
[[nodiscard]] logs::Event NetworkIntegrityEvent(const store::NetworkIntegrityRecord& record);
// "integrity.run" for no verdict or "no_interference_detected", else
// "integrity.run.<verdict with '_' as '-'>".
[[nodiscard]] std::string NetworkIntegrityEventKind(std::string_view verdict);
// FNV of target, host, verdict and finish time (UTC) of the sanitised result.
[[nodiscard]] std::string StableNetworkIntegrityID(const integrity::Result& result);
[[nodiscard]] logs::Event GatewayMonitorEvent(base::Time now,
                                              const metrics::GatewayMetric& monitor);

// ---- DNS, firewall, reputation and intrusion. `normal` is the normalised configuration.
// The numbers the DNS filtering event shows, each a count of unique domains in normal form:
// the effective blocked domains (config::EffectiveDNSBlockedDomains), the allowed domains
// of DNS security and the shield's built-in ones. Counted without building the sorted
// lists, which for a large block list cost more than the rest of the event stream.
struct DNSFilteringCounts {
  size_t blocked = 0;
  size_t allowed = 0;
  size_t builtin = 0;
};
[[nodiscard]] DNSFilteringCounts CountDNSFiltering(const config::Config& normal);
[[nodiscard]] logs::Event DNSSecurityEvent(base::Time now, const config::Config& normal);
// The same with the counts of `normal` given.
[[nodiscard]] logs::Event DNSSecurityEvent(base::Time now, const config::Config& normal,
                                           const DNSFilteringCounts& counts);
[[nodiscard]] std::vector<logs::Event> DNSShieldFeedEvents(base::Time now,
                                                           const config::Config& normal);
// The feed's trimmed URL, else its trimmed path.
[[nodiscard]] std::string DNSShieldFeedSource(const config::DNSBlocklistFeed& feed);
[[nodiscard]] logs::Event DNSQueryEvent(const dnsmasq::QueryLogEntry& entry);
// `sinkhole` is the sinkhole text (the configured address, else "0.0.0.0").
[[nodiscard]] logs::Event DNSBlockedQueryEvent(const dnsmasq::QueryLogEntry& entry,
                                               std::string_view sinkhole);
[[nodiscard]] std::string DNSSinkholeText(const config::Config& normal);
// "<prefix>-<FNV-1a of time (in its own zone)|client|name|type|raw line>".
[[nodiscard]] std::string StableDNSQueryID(std::string_view prefix,
                                           const dnsmasq::QueryLogEntry& entry);
[[nodiscard]] logs::Event IPReputationEvent(base::Time now, const config::Config& normal);
[[nodiscard]] logs::Event FirewallFindingEvent(base::Time now, const analyze::Finding& finding);
// The first rule of "firewall.rules" with exactly that id.
[[nodiscard]] const config::FirewallRule* FirewallRuleByID(std::string_view rule_id,
                                                           const config::Config& normal);
[[nodiscard]] logs::Event FirewallLogEvent(const nft::LogEntry& entry,
                                           const config::Config& normal);
[[nodiscard]] std::string FirewallLogSummary(const config::FirewallRule* rule,
                                             const nft::LogEntry& entry);
[[nodiscard]] std::string StableFirewallLogID(const nft::LogEntry& entry);
// The alert with the gate's verdict on it; `minimum_severity` and `response_mode` are the
// intrusion settings' response policy.
[[nodiscard]] logs::Event IntrusionAlertEvent(const intrusion::Alert& alert,
                                              const IntrusionGateDecision& decision,
                                              int64_t minimum_severity,
                                              std::string_view response_mode);
[[nodiscard]] logs::Event IntrusionNSMEvent(const intrusion::NSMEvent& event);
[[nodiscard]] std::string IntrusionNSMSummary(const intrusion::NSMEvent& event);
[[nodiscard]] std::string StableIntrusionNSMID(const intrusion::NSMEvent& event);

}  // namespace corvane::service
