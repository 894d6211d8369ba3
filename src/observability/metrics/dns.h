// Report records of the DHCP and DNS services.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json/fields.h"

namespace corvane::metrics {

// Counts of the DHCP side. All of them start at zero and none carries kOmitEmpty, so a record
// nobody filled in is written with the same zeros as a router that has no networks or leases.
struct DHCPMetrics {
  int64_t enabled_networks = 0;
  int64_t relay_networks = 0;
  int64_t custom_options = 0;
  int64_t active_leases = 0;
  int64_t total_leases = 0;
  int64_t static_leases = 0;
  int64_t warnings = 0;  // from reading the lease files

  // The defaulted comparison covers a new member by itself, but JsonFields does not: a member
  // added without an entry there takes part in equality and is missing from the JSON.
  bool operator==(const DHCPMetrics&) const = default;
  // The unused-looking parameter D makes the body a template whose calls depend on D, so the field
  // tuple is instantiated only where something asks for it. Units that merely hold or copy the
  // record do not pay for it.
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using M = DHCPMetrics;
    // Keys are written in the order of this tuple. They are literals, not derived from the
    // members, so renaming a member leaves the JSON alone while editing a literal changes what
    // readers of the report see.
    return std::tuple{F("enabled_networks", &M::enabled_networks),
                      F("relay_networks", &M::relay_networks),
                      F("custom_options", &M::custom_options),
                      F("active_leases", &M::active_leases),
                      F("total_leases", &M::total_leases),
                      F("static_leases", &M::static_leases),
                      F("warnings", &M::warnings)};
  }
};

// DNS service, privacy, security and shield. `query_counter` is "ok" when the query log
// was read, "unavailable" when not.
struct DNSMetrics {
  std::string domain;
  int64_t upstream_servers = 0;
  std::string provider;
  std::string transport;
  bool encrypted = false;
  bool leak_protection = false;
  bool custody_protection = false;
  bool dnssec_validation = false;
  // Text beside the dnssec_validation flag. The flag is written even when false, while an empty
  // status drops its key, so readers can rely on the flag alone being there.
  std::string dnssec_status;
  int64_t host_records = 0;
  int64_t record_sets = 0;
  int64_t local_zones = 0;
  int64_t forward_zones = 0;
  int64_t device_policies = 0;
  // This count and the blocked one are stored beside device_policies, not derived from it; the
  // record does not check that the three agree, which is left to whoever fills it.
  int64_t device_policies_resolved = 0;
  int64_t device_policies_blocked = 0;
  // Read this together with query_counter. A count of 0 with "ok" is a measured zero, whereas 0
  // with "unavailable" says only that the log could not be read; the number is written in both
  // cases.
  int64_t query_count = 0;
  std::string query_counter;
  bool security_enabled = false;
  int64_t security_blocked_domains = 0;
  int64_t security_allowed_domains = 0;
  std::string security_sinkhole;
  bool shield_enabled = false;
  bool shield_block_ads = false;
  bool shield_block_telemetry = false;
  bool shield_auto_refresh = false;
  std::string shield_refresh_interval;  // duration text
  int64_t shield_builtin_domains = 0;
  int64_t shield_managed_domains = 0;
  // The five feed counts are separate values with no sum enforced. Each is written even at zero,
  // so a report without feeds still carries the full set of keys.
  int64_t shield_feeds_configured = 0;
  int64_t shield_feeds_enabled = 0;
  int64_t shield_feeds_healthy = 0;
  int64_t shield_feeds_failed = 0;
  int64_t shield_feeds_pending = 0;
  // Held as text and not as base::Time, so the record passes on whatever was stored without
  // parsing it. An empty string means no value and leaves the key out.
  std::string shield_feeds_last_updated;  // as stored

  bool operator==(const DNSMetrics&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using M = DNSMetrics;
    // Of the strings, query_counter is the one without kOmitEmpty, so an unset value shows up as
    // "query_counter":"" while an unset domain disappears. Flags and counts are written
    // unconditionally; a default record therefore begins with "upstream_servers":0.
    return std::tuple{F("domain", &M::domain, kOmitEmpty),
                      F("upstream_servers", &M::upstream_servers),
                      F("provider", &M::provider, kOmitEmpty),
                      F("transport", &M::transport, kOmitEmpty),
                      F("encrypted", &M::encrypted),
                      F("leak_protection", &M::leak_protection),
                      F("custody_protection", &M::custody_protection),
                      F("dnssec_validation", &M::dnssec_validation),
                      F("dnssec_status", &M::dnssec_status, kOmitEmpty),
                      F("host_records", &M::host_records),
                      F("record_sets", &M::record_sets),
                      F("local_zones", &M::local_zones),
                      F("forward_zones", &M::forward_zones),
                      F("device_policies", &M::device_policies),
                      F("device_policies_resolved", &M::device_policies_resolved),
                      F("device_policies_blocked", &M::device_policies_blocked),
                      F("query_count", &M::query_count),
                      F("query_counter", &M::query_counter),
                      F("security_enabled", &M::security_enabled),
                      F("security_blocked_domains", &M::security_blocked_domains),
                      F("security_allowed_domains", &M::security_allowed_domains),
                      F("security_sinkhole", &M::security_sinkhole, kOmitEmpty),
                      F("shield_enabled", &M::shield_enabled),
                      F("shield_block_ads", &M::shield_block_ads),
                      F("shield_block_telemetry", &M::shield_block_telemetry),
                      F("shield_auto_refresh", &M::shield_auto_refresh),
                      F("shield_refresh_interval", &M::shield_refresh_interval, kOmitEmpty),
                      F("shield_builtin_domains", &M::shield_builtin_domains),
                      F("shield_managed_domains", &M::shield_managed_domains),
                      F("shield_feeds_configured", &M::shield_feeds_configured),
                      F("shield_feeds_enabled", &M::shield_feeds_enabled),
                      F("shield_feeds_healthy", &M::shield_feeds_healthy),
                      F("shield_feeds_failed", &M::shield_feeds_failed),
                      F("shield_feeds_pending", &M::shield_feeds_pending),
                      F("shield_feeds_last_updated", &M::shield_feeds_last_updated, kOmitEmpty)};
  }
};

}  // namespace corvane::metrics
