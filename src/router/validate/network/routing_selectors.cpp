/*
 * Decides whether one short routing text is acceptable and answers with an empty Status or a
 * single sentence from detail::Fail; no state is kept between calls. Where a text may be an id or
 * an address, the id maps are searched before the parsers run, so a configured id wins. Address
 * selectors and group members each go through one shared helper, which keeps the texts of their
 * exported variants identical. A gateway left empty falls back to the one configured on the
 * network, reached by network id or through the owner of an interface name.
 */
#include "router/validate/network/routing_selectors.h"

#include "base/text.h"
#include "router/validate/addresses.h"
#include "router/validate/detail/checks.h"
#include "router/validate/names.h"

namespace corvane::validate {
namespace {

constexpr std::string_view kAddressSelectorError =
    "must be any, a configured address selector id, an IP address, or a CIDR prefix";
constexpr std::string_view kHostBits = "CIDR prefix must have host bits set to zero";
constexpr std::string_view kIPv6PolicyRouting = "IPv6 policy routing is not supported yet";

// A null selector_ids means the caller has no id set: an id such as "office" then falls through to
// the parsers and ends in the general error. The comparison is exact, so "ANY" and " lan" are
// refused too.
base::Status AddressSelector(std::string_view selector, const IdSet* selector_ids) {
  if (selector.empty() || selector == "any") return {};
  if (selector_ids != nullptr && selector_ids->contains(selector)) return {};
  // No address contains '/'; skipping the parse spares a formatted error for every prefix.
  if (selector.find('/') == std::string_view::npos && netaddr::ParseAddr(selector).has_value()) {
    return {};
  }
  // A text without '/' that is no address also arrives here and fails this parse as well, so words
  // and malformed prefixes share one error.
  auto prefix = netaddr::ParsePrefix(selector);
  if (!prefix.has_value()) return detail::Fail(kAddressSelectorError);
  if (prefix->Masked() != *prefix) return detail::Fail(kHostBits);
  return {};
}

// Only IPv4 entries are counted, so IPv6 addresses beside a single IPv4 one do no harm. An empty
// list counts zero and gets the first error.
base::Status WireGuardPolicySelector(const std::vector<netaddr::Prefix>& prefixes) {
  int ipv4 = 0;
  for (const auto& prefix : prefixes) ipv4 += prefix.Addr().Is4() ? 1 : 0;
  if (ipv4 == 0) {
    return detail::Fail("WireGuard selector requires an IPv4 interface address for policy routing");
  }
  if (ipv4 > 1) {
    return detail::Fail(
        "WireGuard selector must have exactly one IPv4 interface address for policy routing");
  }
  return {};
}

// An entry with an empty string counts as no gateway, so finding the id alone is not enough.
bool HasGateway(std::string_view network_id, const IdMap<std::string>& gateways) {
  auto it = gateways.find(network_id);
  return it != gateways.end() && !it->second.empty();
}

// Stops at the first failure, network before gateway, so a member yields at most one sentence.
// With network "lan" and gateway "x" only the network is reported.
base::Status Member(std::string_view network_id, std::string_view gateway,
                    const IdMap<std::string>& network_roles, const IdMap<std::string>& gateways) {
  if (network_id.empty()) return detail::Fail("network_id is required");
  auto role = network_roles.find(network_id);
  if (role == network_roles.end() || role->second != "wan") {
    return detail::Fail("network_id must reference a configured WAN network id");
  }
  // A given gateway settles the result by itself: a bad one is refused even when the network has a
  // configured gateway to fall back on.
  if (!gateway.empty()) {
    auto addr = netaddr::ParseAddr(gateway);
    if (!addr.has_value()) return detail::Fail("gateway must be a valid IP address");
    if (!UsableUnicastAddress(*addr))
      return detail::Fail("gateway must be a usable gateway address");
    return {};
  }
  if (HasGateway(network_id, gateways)) return {};
  return detail::Fail("gateway is required unless the WAN network has a configured gateway");
}

}  // namespace

base::Status ValidateAddressSelector(std::string_view selector, const IdSet& selector_ids) {
  return AddressSelector(selector, &selector_ids);
}

base::Status ValidateAddressSelector(std::string_view selector) {
  return AddressSelector(selector, nullptr);
}

// The first step that recognises the text decides and returns, so the order of the steps is part
// of the rule. Moving the parsers above the maps would change which error or result an id gets.
base::Status ValidatePolicyRouteSelector(std::string_view selector, bool optional,
                                         const IdMap<netaddr::Prefix>& internal_prefixes,
                                         const WireGuardSelectorMap& wireguard) {
  std::string_view text = base::TrimSpace(selector);
  if (text.empty()) return optional ? base::Status{} : detail::Fail("is required");
  // The lowered copy serves the wildcard words only. Ids are looked up in the spelling given, so
  // "ALL" passes while "LAN" does not find "lan".
  std::string lower = base::ToLower(text);
  if (lower == "all" || lower == "any" || lower == "default" || lower == "0.0.0.0/0") return {};
  // A matching id ends the search even when its network is IPv6, so "lab6" is told about IPv6 and
  // not that it is unknown.
  if (auto it = internal_prefixes.find(text); it != internal_prefixes.end()) {
    return it->second.Addr().Is4() ? base::Status{} : detail::Fail(kIPv6PolicyRouting);
  }
  if (auto it = wireguard.find(text); it != wireguard.end()) {
    return WireGuardPolicySelector(it->second);
  }
  if (auto addr = netaddr::ParseAddr(text); addr.has_value()) {
    return addr->Is4() ? base::Status{} : detail::Fail(kIPv6PolicyRouting);
  }
  if (auto prefix = netaddr::ParsePrefix(text); prefix.has_value()) {
    // Host bits are judged before the family: fd00::1/64 gets the host-bits text, fd00::/64 the
    // IPv6 one.
    if (prefix->Masked() != *prefix) return detail::Fail(kHostBits);
    return prefix->Addr().Is4() ? base::Status{} : detail::Fail(kIPv6PolicyRouting);
  }
  return detail::Fail(
      "must be any/all, a configured IPv4 network or WireGuard selector id, an IPv4 address, "
      "or an IPv4 CIDR prefix");
}

base::Status ValidateStaticRouteInterface(std::string_view value,
                                          const IdMap<std::string>& network_interfaces,
                                          const IdMap<std::string>& interface_owners) {
  if (value.empty()) return detail::Fail("is required");
  if (network_interfaces.contains(value) || interface_owners.contains(value)) return {};
  return detail::Fail("must reference a configured network id or interface name");
}

base::Status ValidateWANInterfaceSelector(std::string_view value,
                                          const IdMap<std::string>& network_roles,
                                          const IdMap<std::string>& interface_owners) {
  if (value.empty()) return detail::Fail("is required");
  if (auto role = network_roles.find(value); role != network_roles.end()) {
    return role->second == "wan" ? base::Status{} : detail::Fail("must reference a WAN network");
  }
  // Takes two lookups, interface name to owning network id, then that id to its role: "eth2" gives
  // "wan2", which gives "wan". An owner without a role entry is refused like one that is not a
  // WAN.
  if (auto owner = interface_owners.find(value); owner != interface_owners.end()) {
    auto role = network_roles.find(owner->second);
    if (role != network_roles.end() && role->second == "wan") return {};
    return detail::Fail("must reference a WAN interface");
  }
  return detail::Fail("must reference a configured WAN network id or interface name");
}

base::Status ValidateOptionalRouteGateway(std::string_view gateway,
                                          std::string_view interface_selector,
                                          const IdMap<std::string>& gateways,
                                          const IdMap<std::string>& interface_owners) {
  if (!gateway.empty()) {
    auto addr = netaddr::ParseAddr(gateway);
    if (!addr.has_value()) return detail::Fail("must be a valid IP address");
    if (!UsableUnicastAddress(*addr)) return detail::Fail("must be a usable gateway address");
    return {};
  }
  // An unknown selector and a known network without a gateway both resolve to an empty string, so
  // they share the error below.
  if (!ResolvedGateway(interface_selector, gateways, interface_owners).empty()) return {};
  return detail::Fail("is required unless the selected WAN network has a configured gateway");
}

std::string ResolvedGateway(std::string_view interface_selector, const IdMap<std::string>& gateways,
                            const IdMap<std::string>& interface_owners) {
  // An empty gateway under the id does not end the search; the text is still tried as an interface
  // name.
  if (auto it = gateways.find(interface_selector); it != gateways.end() && !it->second.empty()) {
    return it->second;
  }
  if (auto owner = interface_owners.find(interface_selector); owner != interface_owners.end()) {
    if (auto it = gateways.find(owner->second); it != gateways.end()) return it->second;
  }
  return {};
}

base::Status ValidateFailoverMember(std::string_view network_id, std::string_view gateway,
                                    const IdMap<std::string>& network_roles,
                                    const IdMap<std::string>& gateways) {
  return Member(network_id, gateway, network_roles, gateways);
}

base::Status ValidateLoadBalanceMember(std::string_view network_id, std::string_view gateway,
                                       const IdMap<std::string>& network_roles,
                                       const IdMap<std::string>& gateways) {
  return Member(network_id, gateway, network_roles, gateways);
}

base::Status ValidateProbeTarget(std::string_view target) {
  if (target.empty()) return detail::Fail("is required");
  auto addr = netaddr::ParseAddr(target);
  // Whatever does not parse as an address is judged as a host name. The trimming must match
  // CanonicalProbeTarget, or the form compared for duplicates would differ from the form checked
  // here.
  if (!addr.has_value()) return ValidateHostname(base::TrimDots(base::TrimSpace(target)));
  if (!addr->Is4()) return detail::Fail("IPv6 WAN probe targets are not supported yet");
  if (addr->IsUnspecified() || addr->IsMulticast()) {
    return detail::Fail("must be a usable IP address or hostname");
  }
  return {};
}

std::string CanonicalProbeTarget(std::string_view target) {
  if (auto addr = netaddr::ParseAddr(target); addr.has_value()) return addr->String();
  return base::ToLower(base::TrimDots(base::TrimSpace(target)));
}

}  // namespace corvane::validate
