// Report records of routes, policy rules, WAN failover and load balancing, and the
// monitored gateways.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::metrics {

// One expected policy routing rule that is missing from the host.
struct PolicyRuleMetric {
  std::string id;
  // Signed and zero by default. The key is written even at zero, so a priority of 0 stays visible
  // in the report.
  int64_t priority = 0;
  std::string source;
  std::string destination;
  std::string table;
  std::string status;
  std::vector<std::string> reasons;

  // Memberwise comparison in declaration order, with reasons compared element by element. A new
  // member takes part without further work, but its type needs an operator== of its own.
  bool operator==(const PolicyRuleMetric&) const = default;
  // D carries no information. It makes JsonFields a template, so the body, which depends on
  // FieldMaker<D>, is instantiated only where something uses the field list and not in each file
  // that includes this header.
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using M = PolicyRuleMetric;
    // Each entry ties a JSON key to a member, and the order here is the order of the keys in the
    // text. Source is written even when empty, while an empty destination is left out. A member
    // added above but not here would compare in operator== yet never reach the JSON.
    return std::tuple{F("id", &M::id, kOmitEmpty),
                      F("priority", &M::priority),
                      F("source", &M::source),
                      F("destination", &M::destination, kOmitEmpty),
                      F("table", &M::table),
                      F("status", &M::status),
                      F("reasons", &M::reasons, kOmitEmpty)};
  }
};

// The runtime state of one WAN failover member. `status` is "ok", "warning", "degraded" or
// "unknown" (no probe has decided yet); `last_probe_at` is RFC 3339 with whole seconds.
struct FailoverMemberMetric {
  std::string group_id;
  std::string network_id;
  std::string interface;
  std::string gateway;
  // Both metrics are plain stored values; nothing in this record derives the effective one from
  // the base one, so whoever fills it sets both.
  int64_t base_metric = 0;
  int64_t effective_metric = 0;
  std::string status;
  std::string probe_profile;
  std::vector<std::string> probe_targets;
  // The two thresholds sit beside the consecutive counters below, so a reader can compare a count
  // with its limit. This record does not do that comparison, and `status` has to be set
  // separately.
  int64_t failure_threshold = 0;
  int64_t recovery_threshold = 0;
  // Milliseconds, as the key also says; a change of unit would need a new key for readers of the
  // JSON.
  int64_t probe_timeout_ms = 0;
  // Held as text, so this record does not check the format. An empty string leaves the key out.
  std::string last_probe_at;
  std::string last_probe_target;
  int64_t consecutive_failures = 0;
  int64_t consecutive_successes = 0;
  std::vector<std::string> reasons;

  bool operator==(const FailoverMemberMetric&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using M = FailoverMemberMetric;
    // Only group_id, network_id and status are written without condition. The numbers carry
    // kOmitEmpty here, so a member with consecutive_failures at 0 has no such key, and a reader
    // must take its absence as zero.
    return std::tuple{F("group_id", &M::group_id),
                      F("network_id", &M::network_id),
                      F("interface", &M::interface, kOmitEmpty),
                      F("gateway", &M::gateway, kOmitEmpty),
                      F("base_metric", &M::base_metric, kOmitEmpty),
                      F("effective_metric", &M::effective_metric, kOmitEmpty),
                      F("status", &M::status),
                      F("probe_profile", &M::probe_profile, kOmitEmpty),
                      F("probe_targets", &M::probe_targets, kOmitEmpty),
                      F("failure_threshold", &M::failure_threshold, kOmitEmpty),
                      F("recovery_threshold", &M::recovery_threshold, kOmitEmpty),
                      F("probe_timeout_ms", &M::probe_timeout_ms, kOmitEmpty),
                      F("last_probe_at", &M::last_probe_at, kOmitEmpty),
                      F("last_probe_target", &M::last_probe_target, kOmitEmpty),
                      F("consecutive_failures", &M::consecutive_failures, kOmitEmpty),
                      F("consecutive_successes", &M::consecutive_successes, kOmitEmpty),
                      F("reasons", &M::reasons, kOmitEmpty)};
  }
};

// The runtime state of one WAN load-balance member: a failover member with a metric and
// weights in place of the metrics, and whether it is in the active weighted route.
struct LoadBalanceMemberMetric {
  // The members from here on repeat those of FailoverMemberMetric by hand, with no shared base, so
  // a change to the common probe fields has to be made in both records and both field lists.
  std::string group_id;
  std::string network_id;
  std::string interface;
  std::string gateway;
  int64_t metric = 0;
  // The base and effective weights are stored independently, like the two metrics of a failover
  // member; no code here keeps one within the other.
  int64_t base_weight = 0;
  int64_t effective_weight = 0;
  bool active = false;
  std::string status;
  std::string probe_profile;
  std::vector<std::string> probe_targets;
  int64_t failure_threshold = 0;
  int64_t recovery_threshold = 0;
  int64_t probe_timeout_ms = 0;
  std::string last_probe_at;
  std::string last_probe_target;
  int64_t consecutive_failures = 0;
  int64_t consecutive_successes = 0;
  std::vector<std::string> reasons;

  bool operator==(const LoadBalanceMemberMetric&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using M = LoadBalanceMemberMetric;
    // The flag `active` has no kOmitEmpty, so an inactive member says false outright. The weights
    // do have it: an effective_weight of 0 disappears from the text and decodes back to the
    // default 0, which keeps the round trip equal.
    return std::tuple{F("group_id", &M::group_id),
                      F("network_id", &M::network_id),
                      F("interface", &M::interface, kOmitEmpty),
                      F("gateway", &M::gateway, kOmitEmpty),
                      F("metric", &M::metric, kOmitEmpty),
                      F("base_weight", &M::base_weight, kOmitEmpty),
                      F("effective_weight", &M::effective_weight, kOmitEmpty),
                      F("active", &M::active),
                      F("status", &M::status),
                      F("probe_profile", &M::probe_profile, kOmitEmpty),
                      F("probe_targets", &M::probe_targets, kOmitEmpty),
                      F("failure_threshold", &M::failure_threshold, kOmitEmpty),
                      F("recovery_threshold", &M::recovery_threshold, kOmitEmpty),
                      F("probe_timeout_ms", &M::probe_timeout_ms, kOmitEmpty),
                      F("last_probe_at", &M::last_probe_at, kOmitEmpty),
                      F("last_probe_target", &M::last_probe_target, kOmitEmpty),
                      F("consecutive_failures", &M::consecutive_failures, kOmitEmpty),
                      F("consecutive_successes", &M::consecutive_successes, kOmitEmpty),
                      F("reasons", &M::reasons, kOmitEmpty)};
  }
};

// One routing problem; `severity` is "error" or "warning".
struct RoutingFinding {
  // The id, severity and summary are written even when empty, so a consumer can count on the three
  // keys in each finding. The route and rule keys appear only when they hold text.
  std::string id;
  std::string severity;
  std::string summary;
  std::string route;  // one-line summary of the route concerned
  std::string rule;   // one-line summary of the policy rule concerned

  bool operator==(const RoutingFinding&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using M = RoutingFinding;
    // Short entries share lines here, but the rule is the same: the tuple order sets the key
    // order, and moving an entry changes the encoded text.
    return std::tuple{F("id", &M::id), F("severity", &M::severity), F("summary", &M::summary),
                      F("route", &M::route, kOmitEmpty), F("rule", &M::rule, kOmitEmpty)};
  }
};

// One monitored gateway; `status` is "ok", or "warning" when no matching default route is
// present.
struct GatewayMetric {
  // Unlike the ids of the member records, this one may be left out of the JSON when empty, so
  // consumers cannot rely on it being there.
  std::string id;
  std::string network_id;
  std::string interface;
  std::string gateway;
  int64_t metric = 0;
  std::string status;
  std::string probe_profile;
  std::vector<std::string> probe_targets;
  int64_t failure_threshold = 0;
  int64_t recovery_threshold = 0;
  int64_t probe_timeout_ms = 0;
  std::vector<std::string> reasons;

  bool operator==(const GatewayMetric&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using M = GatewayMetric;
    // Status is the one key written without condition. A default GatewayMetric therefore encodes
    // as a single status key with an empty string, and all its other members are restored from
    // their defaults on decoding.
    return std::tuple{F("id", &M::id, kOmitEmpty),
                      F("network_id", &M::network_id, kOmitEmpty),
                      F("interface", &M::interface, kOmitEmpty),
                      F("gateway", &M::gateway, kOmitEmpty),
                      F("metric", &M::metric, kOmitEmpty),
                      F("status", &M::status),
                      F("probe_profile", &M::probe_profile, kOmitEmpty),
                      F("probe_targets", &M::probe_targets, kOmitEmpty),
                      F("failure_threshold", &M::failure_threshold, kOmitEmpty),
                      F("recovery_threshold", &M::recovery_threshold, kOmitEmpty),
                      F("probe_timeout_ms", &M::probe_timeout_ms, kOmitEmpty),
                      F("reasons", &M::reasons, kOmitEmpty)};
  }
};

// Routes, policy rules, WAN failover and load balancing. The group statuses are
// "degraded", "warning", "ok", "unknown" or "disabled"; `policy_rules_status` is "ok",
// "warning" or "unknown".
struct RoutingMetrics {
  // The configured, observed and missing counts are separate values. Nothing here computes missing
  // as configured minus observed, so the code that fills the record must keep them consistent.
  int64_t static_routes_configured = 0;
  int64_t static_routes_observed = 0;
  int64_t static_routes_missing = 0;
  int64_t policy_routes_configured = 0;
  int64_t policy_routes_enabled = 0;
  int64_t policy_routes_observed = 0;
  int64_t policy_routes_missing = 0;
  // Empty until set, and then the key is left out; none of the status words stands for the unset
  // state.
  std::string policy_rules_status;
  int64_t policy_rules_observed = 0;
  int64_t policy_rules_missing = 0;
  int64_t unexpected_policy_rules = 0;
  // Stored apart from policy_rules_missing, so the length of this list and that count agree only
  // if the filler makes them agree.
  std::vector<PolicyRuleMetric> policy_rules;  // the expected rules that are missing
  int64_t failover_groups_configured = 0;
  int64_t failover_groups_enabled = 0;
  int64_t failover_members = 0;
  std::string failover_status;
  std::vector<FailoverMemberMetric> failover_runtime;
  int64_t load_balance_groups_configured = 0;
  int64_t load_balance_groups_enabled = 0;
  int64_t load_balance_members = 0;
  std::string load_balance_status;
  std::vector<LoadBalanceMemberMetric> load_balance_runtime;
  int64_t default_routes_observed = 0;
  int64_t unexpected_default_routes = 0;
  // Problems are listed in the order they were added, and that order counts: operator== on vectors
  // treats the same findings in another order as different.
  std::vector<RoutingFinding> findings;
  std::vector<GatewayMetric> gateway_monitors;

  // Compares the nested lists through the operator== of each element type, so one changed probe
  // target in a single member makes two RoutingMetrics unequal.
  bool operator==(const RoutingMetrics&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using M = RoutingMetrics;
    // The counts are written even at zero, whereas the status strings and the lists vanish when
    // empty. With only failover_status set to "disabled", for example, the text has all the counts
    // and that one status, but no load_balance_status and no policy_rules key. Giving a count
    // kOmitEmpty would change the text of an empty report.
    return std::tuple{F("static_routes_configured", &M::static_routes_configured),
                      F("static_routes_observed", &M::static_routes_observed),
                      F("static_routes_missing", &M::static_routes_missing),
                      F("policy_routes_configured", &M::policy_routes_configured),
                      F("policy_routes_enabled", &M::policy_routes_enabled),
                      F("policy_routes_observed", &M::policy_routes_observed),
                      F("policy_routes_missing", &M::policy_routes_missing),
                      F("policy_rules_status", &M::policy_rules_status, kOmitEmpty),
                      F("policy_rules_observed", &M::policy_rules_observed),
                      F("policy_rules_missing", &M::policy_rules_missing),
                      F("unexpected_policy_rules", &M::unexpected_policy_rules),
                      F("policy_rules", &M::policy_rules, kOmitEmpty),
                      F("failover_groups_configured", &M::failover_groups_configured),
                      F("failover_groups_enabled", &M::failover_groups_enabled),
                      F("failover_members", &M::failover_members),
                      F("failover_status", &M::failover_status, kOmitEmpty),
                      F("failover_runtime", &M::failover_runtime, kOmitEmpty),
                      F("load_balance_groups_configured", &M::load_balance_groups_configured),
                      F("load_balance_groups_enabled", &M::load_balance_groups_enabled),
                      F("load_balance_members", &M::load_balance_members),
                      F("load_balance_status", &M::load_balance_status, kOmitEmpty),
                      F("load_balance_runtime", &M::load_balance_runtime, kOmitEmpty),
                      F("default_routes_observed", &M::default_routes_observed),
                      F("unexpected_default_routes", &M::unexpected_default_routes),
                      F("findings", &M::findings, kOmitEmpty),
                      F("gateway_monitors", &M::gateway_monitors, kOmitEmpty)};
  }
};

}  // namespace corvane::metrics
