// The one-shot observability report: one member record per area of the router, built
// fresh on every request and serialised to JSON. Measuring the values is left to the
// observability service; this package only fixes the records and their vocabulary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "base/time.h"
#include "observability/metrics/conntrack.h"
#include "observability/metrics/dns.h"
#include "observability/metrics/interfaces.h"
#include "observability/metrics/ipv6.h"
#include "observability/metrics/management.h"
#include "observability/metrics/routing.h"
#include "observability/metrics/rule_counter.h"
#include "observability/metrics/security.h"

namespace corvane::metrics {

// Counts of audit records by action.
struct AuditStats {
  int64_t total_records = 0;
  int64_t config_applies = 0;
  int64_t config_apply_failures = 0;
  int64_t config_rollbacks = 0;
  int64_t config_rollback_failures = 0;
  int64_t interface_assignments = 0;
  int64_t dhcp_static_lease_changes = 0;
  int64_t dns_host_changes = 0;
  int64_t static_route_changes = 0;
  int64_t policy_route_changes = 0;
  int64_t failover_changes = 0;
  int64_t startup_reconciliations = 0;
  int64_t last_record_id = 0;
  std::optional<base::Time> last_record_at;
  std::string last_record_action;

  bool operator==(const AuditStats&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using M = AuditStats;
    return std::tuple{F("total_records", &M::total_records),
                      F("config_applies", &M::config_applies),
                      F("config_apply_failures", &M::config_apply_failures),
                      F("config_rollbacks", &M::config_rollbacks),
                      F("config_rollback_failures", &M::config_rollback_failures),
                      F("interface_assignments", &M::interface_assignments),
                      F("dhcp_static_lease_changes", &M::dhcp_static_lease_changes),
                      F("dns_host_changes", &M::dns_host_changes),
                      F("static_route_changes", &M::static_route_changes),
                      F("policy_route_changes", &M::policy_route_changes),
                      F("failover_changes", &M::failover_changes),
                      F("startup_reconciliations", &M::startup_reconciliations),
                      F("last_record_id", &M::last_record_id, kOmitEmpty),
                      F("last_record_at", &M::last_record_at, kOmitEmpty),
                      F("last_record_action", &M::last_record_action, kOmitEmpty)};
  }
};

// The stored configuration and its lifecycle. When `present` is false the values describe
// the built-in default configuration; `snapshot_count` is -1 when listing snapshots failed.
struct ConfigMetrics {
  bool present = false;
  std::string state;
  std::string version;
  std::optional<base::Time> updated_at;
  std::optional<base::Time> confirmed_at;
  std::optional<base::Time> reconciled_at;
  std::string pending_rollback_snapshot_id;
  std::optional<base::Time> pending_confirm_by;
  bool pending_expired = false;
  int64_t pending_seconds_remaining = 0;
  int64_t snapshot_count = 0;
  AuditStats audit;

  bool operator==(const ConfigMetrics&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using M = ConfigMetrics;
    return std::tuple{
        F("present", &M::present),
        F("state", &M::state, kOmitEmpty),
        F("version", &M::version, kOmitEmpty),
        F("updated_at", &M::updated_at, kOmitEmpty),
        F("confirmed_at", &M::confirmed_at, kOmitEmpty),
        F("reconciled_at", &M::reconciled_at, kOmitEmpty),
        F("pending_rollback_snapshot_id", &M::pending_rollback_snapshot_id, kOmitEmpty),
        F("pending_confirm_by", &M::pending_confirm_by, kOmitEmpty),
        F("pending_expired", &M::pending_expired, kOmitEmpty),
        F("pending_seconds_remaining", &M::pending_seconds_remaining, kOmitEmpty),
        F("snapshot_count", &M::snapshot_count),
        F("audit", &M::audit)};
  }
};

// WireGuard; `status` is "disabled", "warning" or "ok".
struct VPNMetrics {
  int64_t wireguard_interfaces = 0;
  int64_t wireguard_peers = 0;
  int64_t active_wireguard_peers = 0;
  std::string status;

  bool operator==(const VPNMetrics&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using M = VPNMetrics;
    return std::tuple{F("wireguard_interfaces", &M::wireguard_interfaces),
                      F("wireguard_peers", &M::wireguard_peers),
                      F("active_wireguard_peers", &M::active_wireguard_peers),
                      F("status", &M::status)};
  }
};

// The services a report gives health for, in the order of its `services` list.
inline constexpr std::string_view kServiceNames[] = {
    "corvane",        "config_store",
    "apply_executor", "dnsmasq",
    "unbound",        "ntp",
    "nat64",          "dhcpv6_pd",
    "wireguard",      "intrusion_detection",
    "nftables",       "native_management_gateway",
};

// `status` is "ok", "warning", "degraded", "disabled" or "unavailable".
struct ServiceHealth {
  std::string name;
  std::string status;
  std::string message;
  base::Time checked_at;

  bool operator==(const ServiceHealth&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using M = ServiceHealth;
    return std::tuple{F("name", &M::name), F("status", &M::status),
                      F("message", &M::message, json::kOmitEmpty), F("checked_at", &M::checked_at)};
  }
};

// Apply and rollback statistics; the last_* values describe the last plan execution since
// the daemon started.
struct ApplyMetrics {
  int64_t total_applies = 0;
  int64_t failed_applies = 0;
  int64_t total_rollbacks = 0;
  int64_t failed_rollbacks = 0;
  std::string last_action;
  int64_t last_duration_ms = 0;
  int64_t last_step_count = 0;
  int64_t last_failed_step_count = 0;

  bool operator==(const ApplyMetrics&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using M = ApplyMetrics;
    return std::tuple{F("total_applies", &M::total_applies),
                      F("failed_applies", &M::failed_applies),
                      F("total_rollbacks", &M::total_rollbacks),
                      F("failed_rollbacks", &M::failed_rollbacks),
                      F("last_action", &M::last_action, kOmitEmpty),
                      F("last_duration_ms", &M::last_duration_ms, kOmitEmpty),
                      F("last_step_count", &M::last_step_count, kOmitEmpty),
                      F("last_failed_step_count", &M::last_failed_step_count, kOmitEmpty)};
  }
};

// The report. `router_status` is "ok"; `executor_mode` is "dry-run" or "linux". The lists
// `interfaces`, `wan`, `firewall`, `nat` and `services` are always written, [] when empty;
// `firewall` and `nat` are the halves of SplitRuleCounters.
struct Report {
  base::Time generated_at;
  int64_t uptime_seconds = 0;
  std::string router_status;
  std::string executor_mode;
  ConfigMetrics config;
  std::vector<InterfaceMetric> interfaces;
  AccessMetrics access;
  std::vector<WANMetric> wan;
  DHCPMetrics dhcp;
  DNSMetrics dns;
  IPv6Metrics ipv6;
  SecurityMetrics security;
  IntrusionMetrics intrusion;
  WANPrivacyMetrics wan_privacy;
  ManagementMetrics management;
  RoutingMetrics routing;
  ConntrackMetrics conntrack;
  VPNMetrics vpn;
  std::vector<RuleCounter> firewall;
  std::vector<RuleCounter> nat;
  std::vector<ServiceHealth> services;
  ApplyMetrics applies;
  std::vector<std::string> warnings;

  bool operator==(const Report&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using M = Report;
    return std::tuple{F("generated_at", &M::generated_at),
                      F("uptime_seconds", &M::uptime_seconds),
                      F("router_status", &M::router_status),
                      F("executor_mode", &M::executor_mode),
                      F("config", &M::config),
                      F("interfaces", &M::interfaces),
                      F("access", &M::access),
                      F("wan", &M::wan),
                      F("dhcp", &M::dhcp),
                      F("dns", &M::dns),
                      F("ipv6", &M::ipv6),
                      F("security", &M::security),
                      F("intrusion", &M::intrusion),
                      F("wan_privacy", &M::wan_privacy),
                      F("management", &M::management),
                      F("routing", &M::routing),
                      F("conntrack", &M::conntrack),
                      F("vpn", &M::vpn),
                      F("firewall", &M::firewall),
                      F("nat", &M::nat),
                      F("services", &M::services),
                      F("applies", &M::applies),
                      F("warnings", &M::warnings, json::kOmitEmpty)};
  }
};

}  // namespace corvane::metrics

namespace corvane::json {
class Writer;
class Value;
class DecodeContext;
template <typename T>
struct Codec;

// The report is encoded through one unit of this package (report_json.cpp), not in every
// unit that writes it: its field lists took seconds of each such unit.
template <>
struct Codec<metrics::Report> {
  static void Write(Writer& w, const metrics::Report& report);
  static bool IsEmpty(const metrics::Report&) { return false; }
  static bool Read(const Value& v, metrics::Report& out, DecodeContext& ctx);
};

}  // namespace corvane::json
