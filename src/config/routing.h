// The routing section: static and policy routes, WAN probe profiles, failover and load balancing.
// Plain values; the field lists give JSON keys in declaration order and write policies.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::config {

// Five texts, a switch and two numbers that start out empty, false and zero. Nothing here checks
// them, so a default-constructed route is a valid C++ value but names no source, interface or
// table.
struct PolicyRoute {
  std::string id;
  bool enabled = false;
  std::string source;
  std::string destination;
  std::string interface;
  std::string gateway;
  // Written even at 0, as is priority below, so a stored policy route states both numbers
  // outright. The metric of StaticRoute is treated the other way round and disappears at 0.
  int64_t table = 0;
  int64_t priority = 0;

  bool operator==(const PolicyRoute&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // Only destination and gateway may be missing from the output; source and interface appear
    // even when empty. Adding kOmitEmpty to another entry would change the written form of
    // existing configurations.
    return std::tuple{F("id", &PolicyRoute::id),
                      F("enabled", &PolicyRoute::enabled),
                      F("source", &PolicyRoute::source),
                      F("destination", &PolicyRoute::destination, json::kOmitEmpty),
                      F("interface", &PolicyRoute::interface),
                      F("gateway", &PolicyRoute::gateway, json::kOmitEmpty),
                      F("table", &PolicyRoute::table),
                      F("priority", &PolicyRoute::priority)};
  }
};

// A reusable set of probe settings. The failover and load-balance groups carry a probe_profile
// text next to their own probe_targets, so several groups can name one profile instead of
// repeating its thresholds.
struct RoutingProbeProfile {
  std::string id;
  std::string description;
  std::string mode;
  std::vector<std::string> targets;
  // Zero doubles as "not given" for both thresholds and the timeout, because kOmitEmpty drops it
  // on writing; a reader of the JSON cannot tell an explicit 0 from a missing key.
  int64_t failure_threshold = 0;
  int64_t recovery_threshold = 0;
  int64_t timeout_ms = 0;

  // Order matters in targets: the same addresses listed differently make two profiles unequal.
  bool operator==(const RoutingProbeProfile&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &RoutingProbeProfile::id),
                      F("description", &RoutingProbeProfile::description, json::kOmitEmpty),
                      F("mode", &RoutingProbeProfile::mode, json::kOmitEmpty),
                      F("targets", &RoutingProbeProfile::targets, json::kOmitEmpty),
                      F("failure_threshold", &RoutingProbeProfile::failure_threshold, json::kOmitEmpty),
                      F("recovery_threshold", &RoutingProbeProfile::recovery_threshold, json::kOmitEmpty),
                      F("timeout_ms", &RoutingProbeProfile::timeout_ms, json::kOmitEmpty)};
  }
};

// Unlike PolicyRoute it has no enabled switch, so a static route is taken out by removing it from
// the list.
struct StaticRoute {
  std::string id;
  std::string destination;
  std::string gateway;
  std::string interface;
  int64_t metric = 0;

  bool operator==(const StaticRoute&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // The destination and interface keys are written even when empty, while a route without a
    // gateway simply has no such key.
    return std::tuple{F("id", &StaticRoute::id),
                      F("destination", &StaticRoute::destination),
                      F("gateway", &StaticRoute::gateway, json::kOmitEmpty),
                      F("interface", &StaticRoute::interface),
                      F("metric", &StaticRoute::metric, json::kOmitEmpty)};
  }
};

// One uplink of a failover group. It has no id of its own; network_id is the one key that is
// written even when empty.
struct WANFailoverMember {
  std::string network_id;
  std::string gateway;
  int64_t metric = 0;

  bool operator==(const WANFailoverMember&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("network_id", &WANFailoverMember::network_id),
                      F("gateway", &WANFailoverMember::gateway, json::kOmitEmpty),
                      F("metric", &WANFailoverMember::metric, json::kOmitEmpty)};
  }
};

// Owns its members by value, so copying a group copies its whole member list and later edits to
// one copy leave the other alone.
struct WANFailover {
  std::string id;
  bool enabled = false;
  std::string probe_profile;
  std::vector<WANFailoverMember> members;
  std::vector<std::string> probe_targets;

  // Compares members through WANFailoverMember's own ==, position by position, so swapping two
  // uplinks counts as a change even if their metrics are the same.
  bool operator==(const WANFailover&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // enabled is written in both states, so a switched-off group with no members still appears as
    // an object with id and enabled.
    return std::tuple{F("id", &WANFailover::id),
                      F("enabled", &WANFailover::enabled),
                      F("probe_profile", &WANFailover::probe_profile, json::kOmitEmpty),
                      F("members", &WANFailover::members, json::kOmitEmpty),
                      F("probe_targets", &WANFailover::probe_targets, json::kOmitEmpty)};
  }
};

// Has the same shape as WANFailoverMember but carries a weight in place of the metric. The two
// stay separate types, so a member of one group kind cannot be put into the other by mistake.
struct WANLoadBalanceMember {
  std::string network_id;
  std::string gateway;
  // A weight of 0 is left out on writing and therefore looks the same as one that was never set.
  int64_t weight = 0;

  bool operator==(const WANLoadBalanceMember&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("network_id", &WANLoadBalanceMember::network_id),
                      F("gateway", &WANLoadBalanceMember::gateway, json::kOmitEmpty),
                      F("weight", &WANLoadBalanceMember::weight, json::kOmitEmpty)};
  }
};

// The metric sits on the group here, whereas in WANFailover each member has its own.
struct WANLoadBalance {
  std::string id;
  bool enabled = false;
  int64_t metric = 0;
  std::string probe_profile;
  std::vector<WANLoadBalanceMember> members;
  std::vector<std::string> probe_targets;

  bool operator==(const WANLoadBalance&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &WANLoadBalance::id),
                      F("enabled", &WANLoadBalance::enabled),
                      F("metric", &WANLoadBalance::metric, json::kOmitEmpty),
                      F("probe_profile", &WANLoadBalance::probe_profile, json::kOmitEmpty),
                      F("members", &WANLoadBalance::members, json::kOmitEmpty),
                      F("probe_targets", &WANLoadBalance::probe_targets, json::kOmitEmpty)};
  }
};

// Owns the five lists of the section. Groups name their probe profile by text, so changing the id
// of a RoutingProbeProfile also means updating probe_profile in the failover and load-balance
// entries.
struct RoutingConfig {
  std::vector<StaticRoute> static_routes;
  std::vector<PolicyRoute> policy_routes;
  std::vector<RoutingProbeProfile> probe_profiles;
  std::vector<WANFailover> failover;
  std::vector<WANLoadBalance> load_balance;

  // Any difference in any list, including order alone, makes two sections unequal; lists of
  // different length are unequal without their elements being compared.
  bool operator==(const RoutingConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // Each list is omitted when empty, so a section with one static route and nothing else is
    // written with the single key static_routes.
    return std::tuple{F("static_routes", &RoutingConfig::static_routes, json::kOmitEmpty),
                      F("policy_routes", &RoutingConfig::policy_routes, json::kOmitEmpty),
                      F("probe_profiles", &RoutingConfig::probe_profiles, json::kOmitEmpty),
                      F("failover", &RoutingConfig::failover, json::kOmitEmpty),
                      F("load_balance", &RoutingConfig::load_balance, json::kOmitEmpty)};
  }
};

}  // namespace corvane::config
