// Report records of IP reputation, intrusion detection and the router's exposure on the
// WAN side, with the fixed vocabulary of WAN privacy findings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::metrics {

struct IPReputationMetrics {
  bool enabled = false;
  int64_t blocked_sources = 0;
  int64_t managed_blocked_sources = 0;
  int64_t allowed_sources = 0;
  int64_t feeds_configured = 0;
  int64_t feeds_enabled = 0;
  int64_t feeds_healthy = 0;
  int64_t feeds_failed = 0;
  int64_t blocked_ipv4 = 0;
  int64_t blocked_ipv6 = 0;
  int64_t allowed_ipv4 = 0;
  int64_t allowed_ipv6 = 0;

  bool operator==(const IPReputationMetrics&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using M = IPReputationMetrics;
    return std::tuple{F("enabled", &M::enabled),
                      F("blocked_sources", &M::blocked_sources),
                      F("managed_blocked_sources", &M::managed_blocked_sources),
                      F("allowed_sources", &M::allowed_sources),
                      F("feeds_configured", &M::feeds_configured),
                      F("feeds_enabled", &M::feeds_enabled),
                      F("feeds_healthy", &M::feeds_healthy),
                      F("feeds_failed", &M::feeds_failed),
                      F("blocked_ipv4", &M::blocked_ipv4),
                      F("blocked_ipv6", &M::blocked_ipv6),
                      F("allowed_ipv4", &M::allowed_ipv4),
                      F("allowed_ipv6", &M::allowed_ipv6)};
  }
};

struct SecurityMetrics {
  IPReputationMetrics ip_reputation;

  bool operator==(const SecurityMetrics&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("ip_reputation", &SecurityMetrics::ip_reputation)};
  }
};

// `enforcement_status` is "disabled", "active" or "ids_only"; `status` is "ok", "warning"
// or "degraded", and empty when intrusion detection is off. Severity 1 is the most severe.
struct IntrusionMetrics {
  bool enabled = false;
  std::string engine;
  std::string mode;
  bool auto_refresh = false;
  std::string refresh_interval;  // duration text
  std::string response_mode;
  int64_t minimum_severity = 0;
  bool enforcement = false;
  std::string enforcement_status;
  std::string status;
  int64_t interfaces = 0;
  int64_t rule_sources = 0;
  int64_t enabled_sources = 0;
  int64_t enabled_rule_files = 0;
  int64_t custom_rules = 0;
  int64_t suppressions = 0;
  int64_t recent_alerts = 0;
  int64_t high_severity = 0;
  int64_t blocked_alerts = 0;
  int64_t allowed_alerts = 0;
  int64_t source_errors = 0;

  bool operator==(const IntrusionMetrics&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using M = IntrusionMetrics;
    return std::tuple{F("enabled", &M::enabled),
                      F("engine", &M::engine, kOmitEmpty),
                      F("mode", &M::mode, kOmitEmpty),
                      F("auto_refresh", &M::auto_refresh, kOmitEmpty),
                      F("refresh_interval", &M::refresh_interval, kOmitEmpty),
                      F("response_mode", &M::response_mode, kOmitEmpty),
                      F("minimum_severity", &M::minimum_severity, kOmitEmpty),
                      F("enforcement", &M::enforcement),
                      F("enforcement_status", &M::enforcement_status, kOmitEmpty),
                      F("status", &M::status),
                      F("interfaces", &M::interfaces),
                      F("rule_sources", &M::rule_sources),
                      F("enabled_sources", &M::enabled_sources),
                      F("enabled_rule_files", &M::enabled_rule_files),
                      F("custom_rules", &M::custom_rules),
                      F("suppressions", &M::suppressions),
                      F("recent_alerts", &M::recent_alerts),
                      F("high_severity_alerts", &M::high_severity),
                      F("blocked_alerts", &M::blocked_alerts),
                      F("allowed_alerts", &M::allowed_alerts),
                      F("source_errors", &M::source_errors)};
  }
};

// One WAN privacy finding; id, severity and summary come from kWANPrivacyFindings.
struct WANPrivacyFinding {
  std::string id;
  std::string severity;
  std::string summary;
  uint64_t packets = 0;  // summed over the finding's rules
  uint64_t bytes = 0;

  bool operator==(const WANPrivacyFinding&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using M = WANPrivacyFinding;
    return std::tuple{F("id", &M::id), F("severity", &M::severity), F("summary", &M::summary),
                      F("packets", &M::packets, kOmitEmpty), F("bytes", &M::bytes, kOmitEmpty)};
  }
};

struct WANPrivacyFindingText {
  std::string_view id;
  std::string_view severity;
  std::string_view summary;
};

// Every WAN privacy finding the report knows, with its fixed severity and summary.
inline constexpr WANPrivacyFindingText kWANPrivacyFindings[] = {
    {"plain_dns", "warning",
     "Plain upstream DNS is configured; the ISP or upstream network may observe DNS metadata"},
    {"dns_custody_protection_disabled", "warning",
     "DNS custody protection is disabled for internal clients"},
    {"remote_management_exposed", "degraded",
     "Management API is configured on a WAN-reachable address"},
    {"cwmp_probe", "warning", "TR-069/CWMP-like WAN probe traffic was observed"},
    {"upnp_natpmp_probe", "warning", "UPnP/NAT-PMP/PCP probe traffic was observed on WAN"},
    {"unsolicited_dns_probe", "warning", "Unsolicited DNS traffic to the WAN side was observed"},
    {"remote_management_probe", "warning", "WAN remote-management probe traffic was observed"},
    {"dns_policy_bypass_blocked", "warning", "Internal DNS policy bypass traffic was blocked"},
};

// Exposure on the WAN side. `status` is "ok" for a score of 90 or more, "warning" for 60
// to 89 and "degraded" below; a score of 100 means nothing was found. At most one finding
// per id.
struct WANPrivacyMetrics {
  std::string status;
  int64_t score = 0;
  bool encrypted_dns = false;
  bool dns_leak_protection = false;
  bool dns_custody_protection = false;
  bool remote_management_exposed = false;
  bool plain_dns_fallback = false;
  uint64_t wan_probe_packets = 0;
  uint64_t dns_policy_bypass_packets = 0;
  uint64_t remote_management_probe_packets = 0;
  uint64_t cwmp_probe_packets = 0;
  uint64_t upnp_probe_packets = 0;
  uint64_t dns_probe_packets = 0;
  uint64_t generic_drop_packets = 0;
  std::vector<WANPrivacyFinding> findings;

  bool operator==(const WANPrivacyMetrics&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using M = WANPrivacyMetrics;
    return std::tuple{F("status", &M::status),
                      F("score", &M::score),
                      F("encrypted_dns", &M::encrypted_dns),
                      F("dns_leak_protection", &M::dns_leak_protection),
                      F("dns_custody_protection", &M::dns_custody_protection),
                      F("remote_management_exposed", &M::remote_management_exposed),
                      F("plain_dns_fallback", &M::plain_dns_fallback),
                      F("wan_probe_packets", &M::wan_probe_packets),
                      F("dns_policy_bypass_packets", &M::dns_policy_bypass_packets),
                      F("remote_management_probe_packets", &M::remote_management_probe_packets),
                      F("cwmp_probe_packets", &M::cwmp_probe_packets),
                      F("upnp_probe_packets", &M::upnp_probe_packets),
                      F("dns_probe_packets", &M::dns_probe_packets),
                      F("generic_drop_packets", &M::generic_drop_packets),
                      F("findings", &M::findings, json::kOmitEmpty)};
  }
};

}  // namespace corvane::metrics
