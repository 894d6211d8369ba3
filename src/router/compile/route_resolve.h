// How the route steps turn configured route entries into payloads: canonical address
// forms, policy selectors, the resolution of network and WireGuard selectors into devices,
// gateways and prefixes, and the signatures that tell whether a live entry still exists in
// the desired configuration. Pure; nothing fails: a value that does not parse passes
// through the canonical forms unchanged, for later checks to refuse.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_hash.h"
#include "config/config.h"
#include "router/compile/route_payloads.h"

namespace corvane::compile {

// A CIDR prefix with its host bits cleared (10.1.2.3/8 gives 10.0.0.0/8); any other text
// unchanged, so "default" stays "default".
[[nodiscard]] std::string CanonicalRouteDestination(std::string_view text);

// An IP address in canonical text (IPv6 compressed, lower case); any other text unchanged.
[[nodiscard]] std::string CanonicalIP(std::string_view text);

// Whether the selector, trimmed and lower-cased, is "", "all", "any", "default" or
// "0.0.0.0/0". "::/0" is no default.
[[nodiscard]] bool PolicySelectorIsDefault(std::string_view text);

// Trimmed; a default selector gives "all", an address its host prefix (/32 or /128, zone
// dropped), a prefix its masked form; any other text trimmed only.
[[nodiscard]] std::string CanonicalPolicySelector(std::string_view text);

// The one IPv4 prefix (masked) among `addresses` parsed as CIDR prefixes; nothing when
// there is none or more than one. IPv4-mapped IPv6 prefixes do not count.
[[nodiscard]] std::optional<std::string> SingleWireGuardIPv4Prefix(
    const std::vector<std::string>& addresses);

// The lookups of one configuration, built once so that every resolution is a hash look-up
// and each keeps the rule "the first network (or interface) whose ...". Copies what it
// needs; the configuration may go away afterwards.
class RouteResolver {
 public:
  explicit RouteResolver(const config::Config& config);

  // A network id with a cidr gives CanonicalPolicySelector of the cidr; an enabled WireGuard
  // interface id with a single IPv4 prefix gives that prefix; otherwise
  // CanonicalPolicySelector of the selector.
  [[nodiscard]] std::string ResolveAddressSelector(std::string_view selector) const;
  // "" and "any" and every selector that resolves to a default give "all".
  [[nodiscard]] std::string ResolvePolicySource(std::string_view selector) const;
  // The same, with "" (no destination) as the default.
  [[nodiscard]] std::string ResolvePolicyDestination(std::string_view selector) const;
  // A given gateway in canonical form; otherwise the canonical gateway of the first network
  // whose id or interface name is `interface_selector` ("" when none).
  [[nodiscard]] std::string ResolveRouteGateway(std::string_view interface_selector,
                                                std::string_view gateway) const;
  // The interface name of the first network with id `selector` and a name; otherwise the
  // selector itself, taken as an interface name.
  [[nodiscard]] std::string ResolveInterfaceName(std::string_view selector) const;

 private:
  base::TextMap<std::string> cidr_by_id_;
  base::TextMap<std::string> name_by_id_;
  base::TextMap<std::string> gateway_by_id_or_name_;
  base::TextMap<std::string> wireguard_prefix_by_id_;
};

// Payloads of one entry, resolved against the configuration that holds it.
[[nodiscard]] StaticRoutePayload BuildStaticRoutePayload(const config::StaticRoute& route,
                                                         const RouteResolver& resolver);
[[nodiscard]] PolicyRoutePayload BuildPolicyRoutePayload(const config::PolicyRoute& route,
                                                         const RouteResolver& resolver);
// A member's metric 0 becomes 100 times its 1-based position.
[[nodiscard]] WANFailoverPayload BuildWANFailoverPayload(const config::WANFailover& group,
                                                         const RouteResolver& resolver);
// A group metric 0 becomes 100 and a member weight 0 becomes 1.
[[nodiscard]] WANLoadBalancePayload BuildWANLoadBalancePayload(
    const config::WANLoadBalance& group, const RouteResolver& resolver);

// Signatures: a live entry whose signature no desired entry has is removed. They leave out
// the id and the interface selector of routes; of groups, everything counts.
[[nodiscard]] std::string StaticRouteSignature(const StaticRoutePayload& p);
[[nodiscard]] std::string PolicyRouteSignature(const PolicyRoutePayload& p);
[[nodiscard]] std::string WANFailoverSignature(const WANFailoverPayload& p);
[[nodiscard]] std::string WANLoadBalanceSignature(const WANLoadBalancePayload& p);

}  // namespace corvane::compile
