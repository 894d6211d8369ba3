// The render state of one ruleset: the normalised configuration and the lookup maps built
// from it once, then only read. Every rule family is a const method that appends finished,
// indented lines to one output buffer; a value that cannot be written ends the render.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr/ip.h"
#include "firewall/nft/detail/guard.h"
#include "firewall/nft/detail/text.h"
#include "router/config/config.h"

namespace corvane::nft::detail {

template <typename T>
using Map = std::map<std::string, T, std::less<>>;

// One network, or one usable WireGuard interface, as the firewall sees it.
struct NetworkRef {
  std::string id;
  std::string role;                      // interface role, "vpn" for WireGuard
  Ident interface;                       // Linux interface name (may be empty)
  std::vector<Ident> router_interfaces;  // the interface and its VRF, unique, non-empty
  std::string cidr;
  std::string profile;
};

struct AddressAliasSet {
  std::vector<std::string> v4;  // canonical prefixes in collection order
  std::vector<std::string> v6;
  std::string set_v4;
  std::string set_v6;
};

// The four canonical element lists of IP reputation.
struct ReputationSets {
  std::vector<std::string> allow_v4;
  std::vector<std::string> allow_v6;
  std::vector<std::string> block_v4;
  std::vector<std::string> block_v6;
  [[nodiscard]] bool Active() const {
    return !allow_v4.empty() || !allow_v6.empty() || !block_v4.empty() || !block_v6.empty();
  }
};

// Alternatives of one schedule; each a list of zero to two time matches.
using ScheduleAlternatives = std::vector<std::vector<std::string>>;

// Map builders of newBuilder, in its order.
[[nodiscard]] Map<NetworkRef> BuildNetworks(const config::Config& cfg);
// The interface name and, when the interface sits in a VRF, the VRF name: trimmed, empty
// and repeated names dropped. `index` is the network's position, for the paths.
[[nodiscard]] std::vector<Ident> RouterAccessInterfacesForNetwork(
    const config::NetworkConfig& network, size_t index);
[[nodiscard]] std::string WireGuardInterfaceCIDR(const config::WireGuardInterface& wg);
[[nodiscard]] std::expected<ReputationSets, base::Error> BuildIPReputationSets(
    const config::IPReputationConfig& section);
[[nodiscard]] std::expected<Map<ScheduleAlternatives>, base::Error>
BuildFirewallScheduleExpressions(const std::vector<config::FirewallSchedule>& schedules);
[[nodiscard]] std::expected<ScheduleAlternatives, base::Error> FirewallScheduleWindowExpressions(
    const std::vector<std::string>& days, std::string_view start, std::string_view end);
[[nodiscard]] Map<AddressAliasSet> BuildAddressAliasSets(
    const std::vector<config::AddressAlias>& aliases);
[[nodiscard]] Map<std::vector<Ident>> BuildPortAliasSets(
    const std::vector<config::PortAlias>& aliases);
[[nodiscard]] Map<std::vector<Ident>> BuildInterfaceGroups(
    const std::vector<config::InterfaceGroupConfig>& groups, const Map<NetworkRef>& networks);

// Sorted canonical prefix texts without duplicates and without prefixes that another one
// covers (IPv4 and IPv6 apart). O(n log n).
[[nodiscard]] std::vector<std::string> CanonicalReputationElements(
    std::vector<netaddr::Prefix> prefixes);

// The six lines of a named interval set (with its empty line), nothing without elements.
void AppendSetDefinition(std::string& out, std::string_view name, std::string_view type,
                         const std::vector<std::string>& elements);

// `line` indented by four spaces, with its line feed.
void AppendRule(std::string& out, std::string_view line);

// The verdict and log text of a user rule; "" for an unknown action.
[[nodiscard]] std::expected<std::string, base::Error> RuleAction(const config::FirewallRule& rule,
                                                                 std::string_view id_path);

// The statement, its address family and the comment word of an outbound NAT entry.
struct OutboundNATAction {
  std::string statement;
  std::string family;
  std::string word;
};
[[nodiscard]] std::expected<OutboundNATAction, base::Error> OutboundNATActionFor(
    const config::OutboundNATRule& rule, std::string_view path);

class Builder {
 public:
  const config::Config* cfg = nullptr;
  Map<NetworkRef> networks;
  ReputationSets ip_reputation;
  Map<AddressAliasSet> address_aliases;
  Map<std::vector<Ident>> port_aliases;
  Map<std::vector<Ident>> interface_groups;
  std::map<std::string, config::FirewallProfilePolicy, std::less<>> profile_policies;
  std::set<std::string, std::less<>> disabled_groups;
  Map<ScheduleAlternatives> schedules;

  // The whole table text.
  [[nodiscard]] base::Status Render(std::string& out) const;

  // Match expressions.
  [[nodiscard]] std::vector<Ident> InterfaceNamesForSelector(std::string_view selector) const;
  [[nodiscard]] std::vector<Ident> RuleInterfaceNames(const config::FirewallRule& rule) const;
  [[nodiscard]] const NetworkRef* NetworkForSelector(std::string_view selector) const;
  [[nodiscard]] std::vector<SelectorVariant> SelectorExpressionVariants(
      std::string_view kind, std::string_view selector) const;
  [[nodiscard]] std::string SelectorExpression(std::string_view kind,
                                               std::string_view selector) const;
  // The ports with port alias ids expanded, each with its JSON path (`path` + "[i]").
  [[nodiscard]] std::vector<Ident> ExpandPorts(const std::vector<std::string>& ports,
                                               std::string_view path) const;
  [[nodiscard]] std::expected<std::string, base::Error> RulePortSet(
      const std::vector<std::string>& ports, std::string_view path) const;
  // The schedule's alternatives; one empty one without schedule, none for an unknown id.
  [[nodiscard]] ScheduleAlternatives ScheduleVariants(std::string_view schedule) const;
  [[nodiscard]] std::expected<std::vector<std::vector<std::string>>, base::Error>
  RuleExpressionVariants(const config::FirewallRule& rule, size_t index,
                         std::string_view direction, std::string_view protocol) const;
  [[nodiscard]] std::expected<std::vector<std::vector<std::string>>, base::Error>
  OutboundNATExpressionVariants(const config::OutboundNATRule& rule, size_t index,
                                std::string_view protocol, const NetworkRef& out_interface,
                                std::string_view statement_family) const;

  [[nodiscard]] bool ProfileMode() const;

  // Block writers.
  [[nodiscard]] base::Status RenderAddressAliasDefinitions(std::string& out) const;
  void RenderIPReputationDefinitions(std::string& out) const;

  // Rule families.
  [[nodiscard]] base::Status RenderFirewallRules(std::string_view direction,
                                                 std::string& out) const;
  [[nodiscard]] base::Status RenderOutboundNAT(std::string& out) const;
  [[nodiscard]] base::Status RenderDefaultLANAccess(std::string& out) const;
  [[nodiscard]] base::Status RenderDefaultWANInbound(std::string& out) const;
  [[nodiscard]] base::Status RenderDefaultLANToWAN(std::string& out) const;

  // Blocks and families that the later renderer parts fill; they write nothing yet.
  [[nodiscard]] base::Status RenderDNSCustodyProtectionDefinitions(std::string&) const {
    return {};
  }
  [[nodiscard]] base::Status RenderQoSClassifiers(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderWANDHCPClientAllows(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderWANIPv6ControlAllows(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderLANIPv6ControlAllows(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderManagementAPIAllows(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderWireGuardHandshakeAllows(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderDNSDevicePolicyRouterAccess(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderDNSPolicyRouterBlocks(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderWANPrivacyProbeCounters(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderProfileRouterAccess(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderMSSClamp(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderDNSDevicePolicyForwardAllows(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderDNSDevicePolicyForwardDrops(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderDNSPolicyForwardAllows(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderDNSCustodyProtection(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderMeshGatewayForwardPolicy(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderWireGuardForwardAllows(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderPortForwardAllows(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderOneToOneNATAllows(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderNPTv6Allows(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderNAT64Allows(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderProfileForwardPolicy(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderPortForwards(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderOneToOneNAT(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderNPTv6(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderPortForwardReflectionSNAT(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderOneToOneNATReflectionSNAT(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderOneToOneNATOutbound(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderNPTv6Outbound(std::string&) const { return {}; }
  [[nodiscard]] base::Status RenderNAT64Outbound(std::string&) const { return {}; }
};

// The render state of a normalised configuration. Fails, in this order, with the first
// IP reputation, firewall schedule or profile policy error, unchanged.
[[nodiscard]] std::expected<Builder, base::Error> NewBuilder(const config::Config& normalized);

}  // namespace corvane::nft::detail
