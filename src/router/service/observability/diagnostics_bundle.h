// The diagnostics bundle: the router's state gathered in one document for offline
// support, with the stored configuration's secrets replaced by "[redacted]". Built on
// demand, never stored; a read that fails is one issue in the bundle, and only a
// cancelled or timed-out request fails the whole bundle.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "alerts/alert.h"
#include "base/json/codec.h"
#include "base/json/fields.h"
#include "base/json/spliced_text.h"
#include "base/time.h"
#include "config/codec_field.h"
#include "config/config.h"
#include "devices/neighbors/neighbors.h"
#include "dhcpdns/dnsmasq/query_log.h"
#include "dhcpdns/leases/leases.h"
#include "firewall/analyze/report.h"
#include "firewall/nft/logs.h"
#include "ids/intrusion/records.h"
#include "network/conntrack/conntrack.h"
#include "network/routes/routes.h"
#include "observability/logs/event.h"
#include "observability/metrics/report.h"
#include "router/service/devices/records.h"
#include "router/service/network/views.h"
#include "router/store/audit.h"
#include "router/store/config_record.h"
#include "security/envelope/envelope.h"

namespace corvane::service {

// One read that failed: its section name and the error, cleaned as report warnings are.
struct DiagnosticIssue {
  std::string section;
  std::string message;

  bool operator==(const DiagnosticIssue&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("section", &DiagnosticIssue::section),
                      F("message", &DiagnosticIssue::message)};
  }
};

// Every list is written [] when empty or when its read failed.
struct DiagnosticsBundle {
  base::Time generated_at;
  metrics::Report report;
  // The redacted configuration (RedactedDiagnosticsConfig), as compact text.
  json::SharedRawMessage config;
  bool config_persisted = false;
  std::vector<InterfaceView> interfaces;
  std::vector<routes::Route> routes;
  std::vector<routes::Rule> policy_rules;
  std::vector<conntrack::Entry> conntrack;
  std::vector<neighbors::Neighbor> neighbors;
  leases::ListResult dhcp;
  DeviceList devices;
  std::vector<config::DNSHost> dns_hosts;
  std::vector<dnsmasq::QueryLogEntry> dns_queries;
  std::vector<intrusion::Alert> intrusion_alerts;
  std::vector<nft::LogEntry> firewall_logs;
  std::vector<store::Snapshot> snapshots;
  std::vector<store::AuditRecord> audit;
  std::vector<logs::Event> events;
  std::vector<alerts::Alert> alerts;
  std::vector<envelope::Envelope> security_envelopes;
  analyze::Report firewall_analysis;
  std::vector<DiagnosticIssue> errors;  // in the order of the reads; left out when none

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using B = DiagnosticsBundle;
    return std::tuple{F("generated_at", &B::generated_at),
                      F("report", &B::report),
                      F("config", &B::config),
                      F("config_persisted", &B::config_persisted),
                      F("interfaces", &B::interfaces),
                      F("routes", &B::routes),
                      F("policy_rules", &B::policy_rules),
                      F("conntrack", &B::conntrack),
                      F("neighbors", &B::neighbors),
                      F("dhcp", &B::dhcp),
                      F("devices", &B::devices),
                      F("dns_hosts", &B::dns_hosts),
                      F("dns_queries", &B::dns_queries),
                      F("intrusion_alerts", &B::intrusion_alerts),
                      F("firewall_logs", &B::firewall_logs),
                      F("snapshots", &B::snapshots),
                      F("audit", &B::audit),
                      F("events", &B::events),
                      F("alerts", &B::alerts),
                      F("security_envelopes", &B::security_envelopes),
                      F("firewall_analysis", &B::firewall_analysis),
                      F("errors", &B::errors, json::kOmitEmpty)};
  }
};

// A normalised copy of `cfg` with every set secret replaced by "[redacted]": the PPPoE,
// dynamic DNS and mesh credentials when not blank, the WireGuard, Wi-Fi, cellular, HA,
// OpenVPN and IPsec secrets when not empty. Empty ones stay empty, so the bundle shows
// which are set. Public keys, user names and credential references are kept.
[[nodiscard]] config::Config RedactedDiagnosticsConfig(const config::Config& cfg);
// The compact encoding of RedactedDiagnosticsConfig(normal) for a configuration that is
// normal already, written without that copy.
[[nodiscard]] std::string RedactedDiagnosticsConfigText(const config::Config& normal);

// The bundle's compact JSON, the form the API serves. Encoded in one unit of its own, as
// its records' field lists are costly to compile.
[[nodiscard]] std::string EncodeDiagnosticsBundle(const DiagnosticsBundle& bundle);
// The same text in pieces that follow one another, the configuration's kept text one of
// them as it is (json::Writer::TakePieces).
[[nodiscard]] std::vector<json::Piece> EncodeDiagnosticsBundlePieces(
    const DiagnosticsBundle& bundle);

}  // namespace corvane::service
