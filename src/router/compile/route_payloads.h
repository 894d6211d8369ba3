// Payloads of the route steps of a plan: static and policy routes, WAN failover and load
// balancing. Every payload holds resolved device names and gateways, so a step runs from its
// payload alone. Plain values; the field lists give JSON keys in order and write policies.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::compile {

// One static route. BuildStaticRoutePayload leaves `gateway` empty when the route names none, even
// if the network behind the interface has a gateway.
struct StaticRoutePayload {
  std::string id;
  std::string destination;
  std::string gateway;
  // Kept next to the resolved name so the payload still shows what was configured. "lan" here may
  // stand beside "br0" in `interface`.
  std::string interface_selector;  // as configured: a network id or an interface name
  std::string interface;           // resolved
  int64_t metric = 0;

  // Compares the id and the selector too, so two payloads can be unequal while
  // StaticRouteSignature gives the same text for both.
  bool operator==(const StaticRoutePayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    // Only gateway and metric carry kOmitEmpty, as a route may do without either.
    return std::tuple{F("id", &StaticRoutePayload::id),
                      F("destination", &StaticRoutePayload::destination),
                      F("gateway", &StaticRoutePayload::gateway, kOmitEmpty),
                      F("interface_selector", &StaticRoutePayload::interface_selector),
                      F("interface", &StaticRoutePayload::interface),
                      F("metric", &StaticRoutePayload::metric, kOmitEmpty)};
  }
};

// One policy rule and the table it belongs to. The builder fills this struct by position, so the
// order of the fields is part of its contract.
struct PolicyRoutePayload {
  std::string id;
  // Holds "all" when the rule takes any source; the builder never leaves it empty.
  std::string source;
  // Empty when the rule takes any destination, where `source` would hold "all".
  std::string destination;
  std::string interface_selector;
  std::string interface;
  // Unlike a static route's, this falls back to the gateway of the selected network, and is empty
  // only when that gives none either.
  std::string gateway;
  int64_t table = 0;
  int64_t priority = 0;

  bool operator==(const PolicyRoutePayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // Destination alone may be left out, since an empty one has a meaning of its own: any
    // destination. An empty gateway is still written.
    return std::tuple{F("id", &PolicyRoutePayload::id),
                      F("source", &PolicyRoutePayload::source),
                      F("destination", &PolicyRoutePayload::destination, json::kOmitEmpty),
                      F("interface_selector", &PolicyRoutePayload::interface_selector),
                      F("interface", &PolicyRoutePayload::interface),
                      F("gateway", &PolicyRoutePayload::gateway),
                      F("table", &PolicyRoutePayload::table),
                      F("priority", &PolicyRoutePayload::priority)};
  }
};

// One uplink of a failover group, with its device and gateway already looked up from `network_id`.
struct WANFailoverMemberPayload {
  std::string network_id;
  std::string interface;
  std::string gateway;
  // A configured 0 has been replaced by the time it gets here: a third member without a metric
  // holds 300.
  int64_t metric = 0;

  bool operator==(const WANFailoverMemberPayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("network_id", &WANFailoverMemberPayload::network_id),
                      F("interface", &WANFailoverMemberPayload::interface),
                      F("gateway", &WANFailoverMemberPayload::gateway),
                      F("metric", &WANFailoverMemberPayload::metric)};
  }
};

struct WANFailoverPayload {
  std::string id;
  std::string probe_profile;
  // In configured order, which the default metrics, the comparison and the signature depend on.
  std::vector<WANFailoverMemberPayload> members;
  std::vector<std::string> probe_targets;

  bool operator==(const WANFailoverPayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    // Members has no kOmitEmpty, so a group without members still carries the key.
    return std::tuple{F("id", &WANFailoverPayload::id),
                      F("probe_profile", &WANFailoverPayload::probe_profile, kOmitEmpty),
                      F("members", &WANFailoverPayload::members),
                      F("probe_targets", &WANFailoverPayload::probe_targets, kOmitEmpty)};
  }
};

// Differs from a failover member in having a weight in place of a metric; the metric belongs to
// the whole group here.
struct WANLoadBalanceMemberPayload {
  std::string network_id;
  std::string interface;
  std::string gateway;
  // A configured 0 arrives as 1, so an unset weight counts as one share.
  int64_t weight = 0;

  bool operator==(const WANLoadBalanceMemberPayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("network_id", &WANLoadBalanceMemberPayload::network_id),
                      F("interface", &WANLoadBalanceMemberPayload::interface),
                      F("gateway", &WANLoadBalanceMemberPayload::gateway),
                      F("weight", &WANLoadBalanceMemberPayload::weight)};
  }
};

struct WANLoadBalancePayload {
  std::string id;
  // One value for the whole group. The builder turns a configured 0 into 100, so the key is
  // written without kOmitEmpty.
  int64_t metric = 0;
  std::string probe_profile;
  std::vector<WANLoadBalanceMemberPayload> members;
  std::vector<std::string> probe_targets;

  // Vectors compare element by element, so the same members or probe targets in another order make
  // a different payload.
  bool operator==(const WANLoadBalancePayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("id", &WANLoadBalancePayload::id),
                      F("metric", &WANLoadBalancePayload::metric),
                      F("probe_profile", &WANLoadBalancePayload::probe_profile, kOmitEmpty),
                      F("members", &WANLoadBalancePayload::members),
                      F("probe_targets", &WANLoadBalancePayload::probe_targets, kOmitEmpty)};
  }
};

}  // namespace corvane::compile
