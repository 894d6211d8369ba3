/*
 * Judges static and policy routes one entry at a time and appends the findings to a `Result`. Each
 * list is walked in order with a stage object that remembers what earlier entries claimed, so a
 * conflict is reported on the later route. Parsed values travel between the checks as optionals or
 * null pointers, and a comparison is skipped when one of its sides is missing, which avoids
 * follow-on errors. Static routes also consult an index of the internal networks, built once per
 * list. Stages and index hold views and pointers into the config and the lookup, so both must
 * outlive the pass.
 */
#include "router/validate/network/routes.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "router/validate/addresses.h"
#include "router/validate/detail/checks.h"
#include "router/validate/detail/list_entries.h"
#include "router/validate/detail/overlap_limit.h"
#include "router/validate/endpoints.h"
#include "router/validate/network/routing_selectors.h"

namespace corvane::validate {
namespace {

using detail::CheckEntryID;
using detail::CheckField;
using detail::EntryPath;
using detail::SeenIDs;

// Finds the internal networks that overlap a destination without pairing every route with
// every network: two prefixes overlap exactly when one contains the other, so the wider
// ones are found by masking the destination to each length in use and the narrower ones
// by a range scan over the networks sorted by address.
class OverlapIndex {
 public:
  // Stores the addresses of the map's keys, not copies, so `prefixes` must stay alive and
  // unchanged as long as the index is used.
  explicit OverlapIndex(const IdMap<netaddr::Prefix>& prefixes) {
    for (const auto& [id, prefix] : prefixes) {
      netaddr::Prefix masked = prefix.Masked();
      if (!masked.IsValid()) continue;
      sorted_.push_back({masked, &id});
      by_prefix_[masked].push_back(&id);
      // Each length is kept once per family. A repeated length would search the same bucket again
      // and list its networks twice. The linear search stays short, since IPv4 has 33 possible
      // lengths and IPv6 129.
      auto& lengths = lengths_[Family(masked)];
      if (std::find(lengths.begin(), lengths.end(), masked.Bits()) == lengths.end()) {
        lengths.push_back(masked.Bits());
      }
    }
    std::stable_sort(sorted_.begin(), sorted_.end(), [](const Entry& a, const Entry& b) {
      return a.prefix.Addr() < b.prefix.Addr();
    });
  }

  // The ids of the networks whose prefix overlaps the masked `destination`, at most `limit`.
  [[nodiscard]] std::vector<const std::string*> Overlapping(const netaddr::Prefix& destination,
                                                            size_t limit) const {
    std::vector<const std::string*> out;
    for (int bits : lengths_[Family(destination)]) {
      // A longer prefix cannot contain the destination; the range scan below finds those.
      if (bits > destination.Bits()) continue;
      auto it = by_prefix_.find(netaddr::PrefixFrom(destination.Addr(), bits).Masked());
      if (it == by_prefix_.end()) continue;
      for (const std::string* id : it->second) {
        // Stops as soon as the limit is met, so which networks are returned beyond that point
        // depends on the search order.
        if (out.size() == limit) return out;
        out.push_back(id);
      }
    }
    auto first = std::lower_bound(
        sorted_.begin(), sorted_.end(), destination.Addr(),
        [](const Entry& entry, const netaddr::Addr& addr) { return entry.prefix.Addr() < addr; });
    for (auto it = first; it != sorted_.end() && destination.Contains(it->prefix.Addr()); ++it) {
      // Lengths up to the destination's contain it and were found above.
      if (it->prefix.Bits() <= destination.Bits()) continue;
      if (out.size() == limit) return out;
      out.push_back(it->id);
    }
    return out;
  }

 private:
  struct Entry {
    netaddr::Prefix prefix;
    const std::string* id;
  };

  // Selects the slot in `lengths_`: 0 for IPv4, 1 for the rest. A destination is masked only to
  // lengths that its own family uses.
  static size_t Family(const netaddr::Prefix& prefix) { return prefix.Addr().Is4() ? 0 : 1; }

  std::vector<Entry> sorted_;
  // Several networks may share one prefix, so each prefix keeps a list of ids.
  std::unordered_map<netaddr::Prefix, std::vector<const std::string*>> by_prefix_;
  std::array<std::vector<int>, 2> lengths_;
};

// Looks the interface up as the route spells it. Null means that no prefix is known for it, and
// callers then skip the family and reachability checks without reporting anything. The pointer
// leads into `lookup`.
const netaddr::Prefix* InterfacePrefix(const Lookup& lookup, std::string_view interface) {
  auto it = lookup.interface_prefixes.find(interface);
  return it == lookup.interface_prefixes.end() ? nullptr : &it->second;
}

// The masked destination when it parses, host bits set or not.
std::optional<netaddr::Prefix> CheckDestination(EntryPath& path, const config::StaticRoute& route,
                                                const OverlapIndex& overlaps, Result& result) {
  auto parsed = netaddr::ParsePrefix(route.destination);
  if (!parsed.has_value()) {
    result.AddErrorFragment(path.Get(), ".destination must be a valid CIDR prefix");
    return std::nullopt;
  }
  netaddr::Prefix destination = parsed->Masked();
  if (destination != *parsed) {
    result.AddErrorFragment(path.Get(), ".destination must have host bits set to zero");
  }
  if (!destination.Addr().Is4()) {
    result.AddErrorFragment(path.Get(), ".destination IPv6 static routes are not supported yet");
  }
  if (destination.Bits() == 0) {
    result.AddWarningFragment(
        path.Get(),
        ".destination is a default route; WAN gateway/failover config is usually safer");
  }
  // Asks for one id more than will be named. If the named limit is 8, at most 9 ids come back:
  // eight are listed, and the ninth only shows that the closing line is needed.
  const std::vector<const std::string*> networks =
      overlaps.Overlapping(destination, detail::kOverlapsNamed + 1);
  for (size_t k = 0; k < networks.size() && k < detail::kOverlapsNamed; ++k) {
    result.AddWarningMessage(
        base::Sprintf("%s.destination overlaps configured network %q", path.Get(), *networks[k]));
  }
  if (networks.size() > detail::kOverlapsNamed) {
    detail::AddOverlapsNotListedWarning(path.With(".destination"), "configured networks", result);
  }
  return destination;
}

// The gateway when it parses.
std::optional<netaddr::Addr> CheckStaticGateway(EntryPath& path, const config::StaticRoute& route,
                                                const std::optional<netaddr::Prefix>& destination,
                                                const netaddr::Prefix* interface_prefix,
                                                Result& result) {
  // A static route may have no gateway, so an empty one is not an error.
  if (route.gateway.empty()) return std::nullopt;
  auto gateway = netaddr::ParseAddr(route.gateway);
  if (!gateway.has_value()) {
    result.AddErrorFragment(path.Get(), ".gateway must be a valid IP address");
    return std::nullopt;
  }
  // From here on an error does not end the check, so one gateway can collect several: 2001:db8::1
  // for an IPv4 destination is both unsupported and of the wrong family.
  if (!UsableGatewayAddress(*gateway)) {
    result.AddErrorFragment(path.Get(), ".gateway must be a usable gateway address");
  }
  if (gateway->Is6()) {
    result.AddErrorFragment(path.Get(), ".gateway IPv6 static routes are not supported yet");
  }
  // Skipped when the destination did not parse, which has already been reported.
  if (destination.has_value() && !detail::SameFamily(destination->Addr(), *gateway)) {
    result.AddErrorFragment(path.Get(), ".gateway must use the same IP family as destination");
  }
  if (interface_prefix != nullptr) {
    if (!detail::SameFamily(interface_prefix->Addr(), *gateway)) {
      result.AddErrorFragment(
          path.Get(), ".gateway must use the same IP family as the selected interface prefix");
    }
    // Also called after a family mismatch.
    ValidateGatewayReachable(*gateway, *interface_prefix, path.With(".gateway"), result);
  }
  // Returned even when it was refused above, so it still counts in the duplicate key.
  return *gateway;
}

// What makes two static routes the same. A network id stands for its interface name, so
// that both spellings of one route collide; an absent or unparsable gateway is the invalid
// address. Equal keys are exactly those with equal canonical texts.
struct RouteKey {
  netaddr::Prefix destination;
  // A view of the route's own text or of the lookup's interface name, whichever the key was built
  // from.
  std::string_view interface;
  netaddr::Addr gateway;
  int64_t metric;

  bool operator==(const RouteKey&) const = default;
};

struct RouteKeyHash {
  // Covers the same four fields that equality compares, so equal keys hash alike. A field added to
  // the key can be left out here at the cost of more collisions, but one left out of equality must
  // not be hashed.
  size_t operator()(const RouteKey& key) const noexcept {
    size_t h = std::hash<netaddr::Prefix>{}(key.destination);
    // Each step mixes in the hash so far, so the result depends on the order of the fields as well
    // as on their values.
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string_view>{}(key.interface));
    mix(std::hash<netaddr::Addr>{}(key.gateway));
    mix(std::hash<int64_t>{}(key.metric));
    return h;
  }
};

// State that lasts for one walk over the static routes; the ids in the map are views of the routes
// themselves.
struct StaticRouteStage {
  SeenIDs ids;
  std::unordered_map<RouteKey, std::string_view, RouteKeyHash> keys;  // -> first route's id
};

// The order of the calls fixes the order of the messages. The parsed destination and the interface
// prefix are needed by the gateway check, so both are worked out before it.
void ValidateStaticRoute(EntryPath& path, const config::StaticRoute& route, const Lookup& lookup,
                         const OverlapIndex& overlaps, StaticRouteStage& stage, Result& result) {
  CheckEntryID(path, route.id, "duplicate static route id %q", stage.ids, result);
  std::optional<netaddr::Prefix> destination = CheckDestination(path, route, overlaps, result);
  CheckField(path, ".interface",
             ValidateStaticRouteInterface(route.interface, lookup.network_interfaces,
                                          lookup.interface_owners),
             result);
  const netaddr::Prefix* interface_prefix = InterfacePrefix(lookup, route.interface);
  if (destination.has_value() && interface_prefix != nullptr &&
      !detail::SameFamily(destination->Addr(), interface_prefix->Addr())) {
    result.AddErrorFragment(
        path.Get(), ".destination must use the same IP family as the selected interface prefix");
  }
  std::optional<netaddr::Addr> gateway =
      CheckStaticGateway(path, route, destination, interface_prefix, result);
  if (route.metric < 0 || route.metric > 65535) {
    result.AddErrorFragment(path.Get(), ".metric must be between 0 and 65535");
  }
  // Without a destination or an interface there is no route to compare. Keying such entries would
  // report two incomplete routes as duplicates on top of their own errors.
  if (!destination.has_value() || route.interface.empty()) return;
  // A network id is replaced by its interface name, so "lan" and "eth1" give one key when lan sits
  // on eth1. A name that is no network id is used as written.
  auto name = lookup.network_interfaces.find(route.interface);
  RouteKey key{.destination = *destination,
               .interface = name == lookup.network_interfaces.end()
                                ? std::string_view(route.interface)
                                : std::string_view(name->second),
               .gateway = gateway.value_or(netaddr::Addr{}),
               .metric = route.metric};
  // `emplace` leaves an existing entry alone, so a third copy is also reported against the first
  // route.
  auto [first, inserted] = stage.keys.emplace(std::move(key), route.id);
  if (!inserted) {
    result.AddErrorMessage(
        base::Sprintf("%s duplicates static route %q", path.Get(), first->second));
  }
}

// Policy routes need a gateway, either given or taken from the selected WAN network. This runs
// even if the interface was refused.
void CheckPolicyGateway(EntryPath& path, const config::PolicyRoute& route, const Lookup& lookup,
                        Result& result) {
  // Ends here once the gateway has been reported, so the checks below do not add to the same
  // fault.
  if (!CheckField(path, ".gateway",
                  ValidateOptionalRouteGateway(route.gateway, route.interface, lookup.gateways,
                                               lookup.interface_owners),
                  result)) {
    return;
  }
  // From here the inherited gateway is judged like a given one, and its errors appear under this
  // route's `.gateway`.
  const std::string effective =
      route.gateway.empty()
          ? ResolvedGateway(route.interface, lookup.gateways, lookup.interface_owners)
          : route.gateway;
  auto gateway = netaddr::ParseAddr(effective);
  if (!gateway.has_value()) return;
  if (gateway->Is6()) {
    result.AddErrorFragment(path.Get(), ".gateway IPv6 policy routing is not supported yet");
  }
  if (const netaddr::Prefix* prefix = InterfacePrefix(lookup, route.interface)) {
    if (!detail::SameFamily(prefix->Addr(), *gateway)) {
      result.AddErrorFragment(
          path.Get(), ".gateway must use the same IP family as the selected interface prefix");
    }
    ValidateGatewayReachable(*gateway, *prefix, path.With(".gateway"), result);
  }
}

using NumberOwners = std::unordered_map<int64_t, std::string_view>;  // value -> route id

// A table or priority in [low, high] that no earlier policy route took.
void CheckUniqueNumber(EntryPath& path, std::string_view field, int64_t value, int64_t low,
                       int64_t high, std::string_view id, NumberOwners& owners, Result& result) {
  // A value out of range is not recorded. Two routes with table 99 each get the range error, but
  // neither is called a duplicate.
  if (value < low || value > high) {
    result.AddErrorMessage(
        base::Sprintf("%s.%s must be between %d and %d", path.Get(), field, low, high));
    return;
  }
  // The first route keeps the number, so later clashes name that route even when several follow.
  auto [owner, inserted] = owners.emplace(value, id);
  if (!inserted) {
    result.AddErrorMessage(
        base::Sprintf("%s.%s duplicates policy route %q", path.Get(), field, owner->second));
  }
}

// Tables and priorities are kept apart: a route may use 200 for its table while another has 200 as
// its priority.
struct PolicyRouteStage {
  SeenIDs ids;
  NumberOwners tables;
  NumberOwners priorities;
};

void ValidatePolicyRoute(EntryPath& path, const config::PolicyRoute& route, const Lookup& lookup,
                         PolicyRouteStage& stage, Result& result) {
  CheckEntryID(path, route.id, "duplicate policy route id %q", stage.ids, result);
  // The source is required, while an empty destination is simply not checked.
  if (route.source.empty()) {
    result.AddErrorFragment(path.Get(), ".source is required");
  } else {
    CheckField(path, ".source",
               ValidatePolicyRouteSelector(route.source, false, lookup.internal_prefixes,
                                           lookup.wireguard_selectors),
               result);
  }
  if (!route.destination.empty()) {
    CheckField(path, ".destination",
               ValidatePolicyRouteSelector(route.destination, true, lookup.internal_prefixes,
                                           lookup.wireguard_selectors),
               result);
  }
  CheckField(
      path, ".interface",
      ValidateWANInterfaceSelector(route.interface, lookup.network_roles, lookup.interface_owners),
      result);
  CheckPolicyGateway(path, route, lookup, result);
  CheckUniqueNumber(path, "table", route.table, 100, 32767, route.id, stage.tables, result);
  CheckUniqueNumber(path, "priority", route.priority, 100, 32765, route.id, stage.priorities,
                    result);
}

}  // namespace

void ValidateStaticRoutes(const config::Config& normalized, const Lookup& lookup, Result& result) {
  const auto& routes = normalized.routing.static_routes;
  // Returns before the index is built, which would walk and sort the internal networks for
  // nothing.
  if (routes.empty()) return;
  const OverlapIndex overlaps(lookup.internal_prefixes);
  StaticRouteStage stage;
  stage.ids.reserve(routes.size());
  stage.keys.reserve(routes.size());
  EntryPath path("routing.static_routes");
  for (size_t i = 0; i < routes.size(); ++i) {
    // One path object serves the whole list, so it must be moved to the current index before a
    // check reports through it.
    path.Reset(i);
    ValidateStaticRoute(path, routes[i], lookup, overlaps, stage, result);
  }
}

void ValidatePolicyRoutes(const config::Config& normalized, const Lookup& lookup, Result& result) {
  PolicyRouteStage stage;
  const auto& routes = normalized.routing.policy_routes;
  stage.ids.reserve(routes.size());
  EntryPath path("routing.policy_routes");
  for (size_t i = 0; i < routes.size(); ++i) {
    path.Reset(i);
    ValidatePolicyRoute(path, routes[i], lookup, stage, result);
  }
}

}  // namespace corvane::validate
