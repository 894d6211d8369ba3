// The live export bundle: one self-describing JSON document ("vantel-router-live-export-v1")
// of the router's training-safe world facts, rewritten so that public IPv4 addresses, MAC
// addresses, secret markers, payloads and identity labels do not leave the router, with
// score blocks from the observability report and a SHA-256 over the served bytes. Build
// is pure; gathering the snapshot and the report, and serving, are the service's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "base/time.h"
#include "observability/metrics/report.h"
#include "router/store/records.h"
#include "world/fact.h"

namespace corvane::liveexport {

inline constexpr std::string_view kSchemaVersion = "vantel-router-live-export-v1";
// The fact limit when BundleInput::limit is below 1.
inline constexpr int64_t kDefaultLimit = 250;

// What the bundle is made of. Texts are trimmed before their defaults apply.
struct BundleInput {
  std::string export_id;       // empty: derived, "live-export-" and 12 hex digits
  std::string router_id;       // empty: "router-redacted"
  std::string router_version;  // empty: "unknown"
  std::string stage;           // empty: "proxmox"
  base::Time created_at;       // zero: the current time
  base::Time window_start;     // zero: the oldest exported fact's time
  base::Time window_end;       // zero: the newest exported fact's time
  store::WorldSnapshot world;
  metrics::Report report;
  int64_t limit = 0;  // most facts kept; below 1: kDefaultLimit
  bool training_consent = false;
  std::map<std::string, std::string> labels;

  bool operator==(const BundleInput&) const = default;
};

// The redactions every bundle claims; the same values in each.
struct Redaction {
  std::string status;
  std::vector<std::string> applied;
  std::vector<std::string> blocked_fields;
  double score = 0;
  double anonymization_score = 0;
  double secret_marker_score = 0;
  double payload_score = 0;
  double identifier_leak_score = 0;
  double privacy_leak_score = 0;

  bool operator==(const Redaction&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = Redaction;
    return std::tuple{F("status", &R::status),
                      F("applied", &R::applied),
                      F("blocked_fields", &R::blocked_fields),
                      F("score", &R::score),
                      F("anonymization_score", &R::anonymization_score),
                      F("secret_marker_score", &R::secret_marker_score),
                      F("payload_score", &R::payload_score),
                      F("identifier_leak_score", &R::identifier_leak_score),
                      F("privacy_leak_score", &R::privacy_leak_score)};
  }
};

// The integrity block; see IntegrityEnvelope (scores.h).
struct Integrity {
  std::string bundle_hash;  // "sha256:" and 64 hex digits, BundleHash
  bool signature_present = false;
  double signature_score = 0;
  double valid_score = 0;
  std::string nonce;  // the export id
  bool nonce_reused = false;
  double source_consensus_score = 0;
  double chain_of_custody_score = 0;
  double feature_contract_score = 0;
  double unknown_feature_score = 0;
  double time_skew_minutes = 0;
  double clock_quality_score = 0;

  bool operator==(const Integrity&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = Integrity;
    return std::tuple{F("bundle_hash", &R::bundle_hash),
                      F("signature_present", &R::signature_present),
                      F("signature_score", &R::signature_score),
                      F("valid_score", &R::valid_score),
                      F("nonce", &R::nonce),
                      F("nonce_reused", &R::nonce_reused),
                      F("source_consensus_score", &R::source_consensus_score),
                      F("chain_of_custody_score", &R::chain_of_custody_score),
                      F("feature_contract_score", &R::feature_contract_score),
                      F("unknown_feature_score", &R::unknown_feature_score),
                      F("time_skew_minutes", &R::time_skew_minutes),
                      F("clock_quality_score", &R::clock_quality_score)};
  }
};

struct PolicySnapshot {
  bool present = false;
  bool match = false;
  double age_minutes = 0;
  bool approval_state_present = false;
  bool rollback_plan_present = false;
  double approval_freshness_score = 0;
  double rollback_freshness_score = 0;
  double training_promotion_score = 0;
  double promotion_gate_score = 0;

  bool operator==(const PolicySnapshot&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = PolicySnapshot;
    return std::tuple{F("present", &R::present),
                      F("match", &R::match),
                      F("age_minutes", &R::age_minutes),
                      F("approval_state_present", &R::approval_state_present),
                      F("rollback_plan_present", &R::rollback_plan_present),
                      F("approval_freshness_score", &R::approval_freshness_score),
                      F("rollback_freshness_score", &R::rollback_freshness_score),
                      F("training_promotion_score", &R::training_promotion_score),
                      F("promotion_gate_score", &R::promotion_gate_score)};
  }
};

struct AssetSnapshot {
  bool present = false;
  bool match = false;
  int64_t device_count = 0;
  int64_t network_count = 0;
  int64_t critical_asset_count = 0;
  bool asset_criticality_present = false;
  double match_score = 0;

  bool operator==(const AssetSnapshot&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = AssetSnapshot;
    return std::tuple{F("present", &R::present),
                      F("match", &R::match),
                      F("device_count", &R::device_count),
                      F("network_count", &R::network_count),
                      F("critical_asset_count", &R::critical_asset_count),
                      F("asset_criticality_present", &R::asset_criticality_present),
                      F("match_score", &R::match_score)};
  }
};

// One source of the exported facts, or a report counter standing for one.
struct SourceSummary {
  std::string name;
  std::string package;
  std::string kind;
  int64_t count = 0;
  double quality_score = 0;
  base::Time last_observed_at;

  bool operator==(const SourceSummary&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using R = SourceSummary;
    return std::tuple{F("name", &R::name),
                      F("package", &R::package, kOmitEmpty),
                      F("kind", &R::kind, kOmitEmpty),
                      F("count", &R::count),
                      F("quality_score", &R::quality_score),
                      F("last_observed_at", &R::last_observed_at)};
  }
};

struct BundleMetrics {
  double dns_query_count = 0;
  double dns_entropy_score = 0;
  double blocked_flow_count = 0;
  double firewall_state_count = 0;
  double wan_probe_count = 0;
  double wan_probe_unique_sources = 0;
  double wan_probe_unique_ports = 0;
  double auth_failed_count = 0;
  double router_cpu_pressure_score = 0;
  double memory_pressure_score = 0;
  double interrupt_rate_score = 0;
  double suricata_alert_severity_score = 0;
  double suricata_eve_stats_health_score = 0;
  double suricata_packet_drop_gap_score = 0;
  double telemetry_staleness_minutes = 0;
  double telemetry_trust_score = 0;
  double telemetry_repair_need_score = 0;
  double outbound_bytes_mb = 0;
  double upload_ratio_score = 0;

  bool operator==(const BundleMetrics&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = BundleMetrics;
    return std::tuple{F("dns_query_count", &R::dns_query_count),
                      F("dns_entropy_score", &R::dns_entropy_score),
                      F("blocked_flow_count", &R::blocked_flow_count),
                      F("firewall_state_count", &R::firewall_state_count),
                      F("wan_probe_count", &R::wan_probe_count),
                      F("wan_probe_unique_sources", &R::wan_probe_unique_sources),
                      F("wan_probe_unique_ports", &R::wan_probe_unique_ports),
                      F("auth_failed_count", &R::auth_failed_count),
                      F("router_cpu_pressure_score", &R::router_cpu_pressure_score),
                      F("memory_pressure_score", &R::memory_pressure_score),
                      F("interrupt_rate_score", &R::interrupt_rate_score),
                      F("suricata_alert_severity_score", &R::suricata_alert_severity_score),
                      F("suricata_eve_stats_health_score", &R::suricata_eve_stats_health_score),
                      F("suricata_packet_drop_gap_score", &R::suricata_packet_drop_gap_score),
                      F("telemetry_staleness_minutes", &R::telemetry_staleness_minutes),
                      F("telemetry_trust_score", &R::telemetry_trust_score),
                      F("telemetry_repair_need_score", &R::telemetry_repair_need_score),
                      F("outbound_bytes_mb", &R::outbound_bytes_mb),
                      F("upload_ratio_score", &R::upload_ratio_score)};
  }
};

// The exported document. Lists are written [] when empty; times in UTC.
struct Bundle {
  std::string schema_version;
  std::string export_id;
  std::string router_id;
  std::string router_version;
  std::string world_version;
  std::string stage;
  base::Time created_at;
  base::Time window_start;
  base::Time window_end;
  bool sanitized = false;
  bool training_consent = false;
  Redaction redaction;
  Integrity integrity;
  PolicySnapshot policy_snapshot;
  AssetSnapshot asset_snapshot;
  std::vector<SourceSummary> sources;
  std::vector<world::Fact> facts;
  BundleMetrics metrics;
  std::map<std::string, std::string> labels;

  bool operator==(const Bundle&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = Bundle;
    return std::tuple{F("schema_version", &R::schema_version),
                      F("export_id", &R::export_id),
                      F("router_id", &R::router_id),
                      F("router_version", &R::router_version),
                      F("world_version", &R::world_version),
                      F("stage", &R::stage),
                      F("created_at", &R::created_at),
                      F("window_start", &R::window_start),
                      F("window_end", &R::window_end),
                      F("sanitized", &R::sanitized),
                      F("training_consent", &R::training_consent),
                      F("redaction", &R::redaction),
                      F("integrity", &R::integrity),
                      F("policy_snapshot", &R::policy_snapshot),
                      F("asset_snapshot", &R::asset_snapshot),
                      F("sources", &R::sources),
                      F("facts", &R::facts),
                      F("metrics", &R::metrics),
                      F("labels", &R::labels, json::kOmitEmpty)};
  }
};

// The bundle of `input`, which is not changed. Never fails; reads the clock only when
// created_at is zero. The snapshot is normalised first; of its facts the newest `limit`
// whose redaction is "training_safe" are copied and sanitised (SanitizeFact, sanitize.h),
// the others counted in the label "omitted_not_training_safe". Labels: the input's, then
// "source_snapshot_id", "source_snapshot_integrity_hash" and "omitted_not_training_safe".
// The same snapshot, created-at and stage give the same derived export id. Re-entrant.
[[nodiscard]] Bundle Build(const BundleInput& input);

// "sha256:" and 64 lower-case hex digits of SHA-256 over EncodeBundle of the bundle with
// integrity.bundle_hash "": the served text with its hash written "" hashes to it.
[[nodiscard]] std::string BundleHash(const Bundle& bundle);

// The compact JSON in which a bundle is served and hashed.
[[nodiscard]] std::string EncodeBundle(const Bundle& bundle);

}  // namespace corvane::liveexport
