/*
 * Answers questions about networks and WAN groups by scanning the configuration in its own order,
 * and builds the text by which routes are compared. Nothing is cached or changed.
 */
#include "router/service/observability/detail/routing_lookup.h"

#include "config/config.h"

namespace corvane::service::detail {

const config::NetworkConfig* FindNetwork(const config::Config& cfg, std::string_view id) {
  for (const config::NetworkConfig& n : cfg.networks) {
    // Points into `cfg.networks`, so it is valid only while that list lives unchanged.
    if (n.id == id) return &n;
  }
  return nullptr;
}

std::string InterfaceOfNetworkOrSelf(const config::Config& cfg, std::string_view text) {
  for (const config::NetworkConfig& n : cfg.networks) {
    // A match with a blank interface name does not end the search: a later network with the same
    // id may still supply one.
    if (n.id == text && !n.interface.name.empty()) return n.interface.name;
  }
  return std::string(text);
}

std::unordered_set<std::string> GroupedNetworkIDs(const config::Config& cfg) {
  std::unordered_set<std::string> out;
  for (const config::WANFailover& group : cfg.routing.failover) {
    if (!group.enabled) continue;
    // The set absorbs repeats, so a network in both a failover and a load-balance group counts
    // once.
    for (const config::WANFailoverMember& m : group.members) out.insert(m.network_id);
  }
  for (const config::WANLoadBalance& group : cfg.routing.load_balance) {
    if (!group.enabled) continue;
    for (const config::WANLoadBalanceMember& m : group.members) out.insert(m.network_id);
  }
  return out;
}

std::string RouteKey(std::string_view destination, std::string_view interface,
                     std::string_view gateway, int64_t metric) {
  std::string key;
  // The 24 covers three separators and the longest int64 text, 20 characters with its sign.
  key.reserve(destination.size() + interface.size() + gateway.size() + 24);
  key.append(destination).append("|").append(interface).append("|").append(gateway);
  key.append("|").append(std::to_string(metric));
  return key;
}

bool IsDefaultDestination(std::string_view destination) {
  return destination == "0.0.0.0/0" || destination == "default";
}

}  // namespace corvane::service::detail
