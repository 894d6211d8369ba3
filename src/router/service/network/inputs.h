// Input records of the service's single-object network changes and of its WireGuard
// client profile, as the HTTP API decodes them from a request body. Every key may be left
// out: an absent key gives the empty text, 0, false, an empty list or no block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "config/network.h"
#include "config/routing.h"

namespace corvane::service {

// A static route to insert, or to replace by its id.
struct StaticRouteInput {
  std::string id;
  std::string destination;
  std::string gateway;
  std::string interface;
  int64_t metric = 0;
  std::string reason;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = StaticRouteInput;
    return std::tuple{F("id", &R::id),           F("destination", &R::destination),
                      F("gateway", &R::gateway), F("interface", &R::interface),
                      F("metric", &R::metric),   F("reason", &R::reason)};
  }
};

// A policy route; left out, `enabled` stores the route disabled.
struct PolicyRouteInput {
  std::string id;
  bool enabled = false;
  std::string source;
  std::string destination;
  std::string interface;
  std::string gateway;
  int64_t table = 0;
  int64_t priority = 0;
  std::string reason;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = PolicyRouteInput;
    return std::tuple{F("id", &R::id),
                      F("enabled", &R::enabled),
                      F("source", &R::source),
                      F("destination", &R::destination),
                      F("interface", &R::interface),
                      F("gateway", &R::gateway),
                      F("table", &R::table),
                      F("priority", &R::priority),
                      F("reason", &R::reason)};
  }
};

struct RoutingProbeProfileInput {
  std::string id;
  std::string description;
  std::string mode;
  std::vector<std::string> targets;
  int64_t failure_threshold = 0;
  int64_t recovery_threshold = 0;
  int64_t timeout_ms = 0;
  std::string reason;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = RoutingProbeProfileInput;
    return std::tuple{F("id", &R::id),
                      F("description", &R::description),
                      F("mode", &R::mode),
                      F("targets", &R::targets),
                      F("failure_threshold", &R::failure_threshold),
                      F("recovery_threshold", &R::recovery_threshold),
                      F("timeout_ms", &R::timeout_ms),
                      F("reason", &R::reason)};
  }
};

// A WAN failover group; left out, `enabled` stores the group disabled.
struct WANFailoverInput {
  std::string id;
  bool enabled = false;
  std::string probe_profile;
  std::vector<config::WANFailoverMember> members;
  std::vector<std::string> probe_targets;
  std::string reason;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = WANFailoverInput;
    return std::tuple{F("id", &R::id),
                      F("enabled", &R::enabled),
                      F("probe_profile", &R::probe_profile),
                      F("members", &R::members),
                      F("probe_targets", &R::probe_targets),
                      F("reason", &R::reason)};
  }
};

// A WAN load-balance group; left out, `enabled` stores the group disabled.
struct WANLoadBalanceInput {
  std::string id;
  bool enabled = false;
  int64_t metric = 0;
  std::string probe_profile;
  std::vector<config::WANLoadBalanceMember> members;
  std::vector<std::string> probe_targets;
  std::string reason;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = WANLoadBalanceInput;
    return std::tuple{F("id", &R::id),           F("enabled", &R::enabled),
                      F("metric", &R::metric),   F("probe_profile", &R::probe_profile),
                      F("members", &R::members), F("probe_targets", &R::probe_targets),
                      F("reason", &R::reason)};
  }
};

// One network's interface assignment: the fields given replace the stored ones (the merge
// in network/mutations.h), the clear flags empty them. Nothing is trimmed.
struct InterfaceAssignment {
  std::string network_id;
  std::string name;
  std::string role;
  std::string mode;
  std::string address;
  std::string gateway;
  int64_t mtu = 0;
  int64_t mss_clamp = 0;
  std::optional<config::BridgeConfig> bridge;
  std::optional<config::BondConfig> bond;
  std::optional<config::VRFConfig> vrf;
  std::optional<config::PPPoEConfig> pppoe;
  std::optional<config::VLANConfig> vlan;
  std::string cidr;
  std::string profile;
  std::optional<config::DNSNetworkPolicy> dns_policy;
  std::optional<config::DHCPConfig> dhcp;
  bool clear_mtu = false;
  bool clear_mss_clamp = false;
  bool clear_bridge = false;
  bool clear_bond = false;
  bool clear_vrf = false;
  bool clear_pppoe = false;
  bool clear_vlan = false;
  bool clear_profile = false;
  bool clear_dns_policy = false;
  std::string reason;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = InterfaceAssignment;
    return std::tuple{F("network_id", &R::network_id),
                      F("name", &R::name),
                      F("role", &R::role),
                      F("mode", &R::mode),
                      F("address", &R::address),
                      F("gateway", &R::gateway),
                      F("mtu", &R::mtu),
                      F("mss_clamp", &R::mss_clamp),
                      F("bridge", &R::bridge),
                      F("bond", &R::bond),
                      F("vrf", &R::vrf),
                      F("pppoe", &R::pppoe),
                      F("vlan", &R::vlan),
                      F("cidr", &R::cidr),
                      F("profile", &R::profile),
                      F("dns_policy", &R::dns_policy),
                      F("dhcp", &R::dhcp),
                      F("clear_mtu", &R::clear_mtu),
                      F("clear_mss_clamp", &R::clear_mss_clamp),
                      F("clear_bridge", &R::clear_bridge),
                      F("clear_bond", &R::clear_bond),
                      F("clear_vrf", &R::clear_vrf),
                      F("clear_pppoe", &R::clear_pppoe),
                      F("clear_vlan", &R::clear_vlan),
                      F("clear_profile", &R::clear_profile),
                      F("clear_dns_policy", &R::clear_dns_policy),
                      F("reason", &R::reason)};
  }
};

// A client profile request. `private_key` is the client's own secret: it goes into that
// one profile and nowhere else (no log, audit, store or error).
struct WireGuardClientConfigInput {
  std::string interface_id;
  std::string peer_id;
  std::string private_key;
  std::string endpoint;
  std::vector<std::string> dns;
  std::vector<std::string> allowed_ips;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = WireGuardClientConfigInput;
    return std::tuple{F("interface_id", &R::interface_id),
                      F("peer_id", &R::peer_id),
                      F("private_key", &R::private_key),
                      F("endpoint", &R::endpoint),
                      F("dns", &R::dns),
                      F("allowed_ips", &R::allowed_ips)};
  }
};

}  // namespace corvane::service
