// The render state of one ruleset: the normalised configuration and the lookup maps built
// from it once, then only read. Every rule family is a const method that appends finished,
// indented lines to one output buffer; a value that cannot be written ends the render.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr/ip.h"
#include "config/config.h"
#include "firewall/nft/detail/guard.h"
#include "firewall/nft/detail/text.h"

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
  Ident profile;  // "vpn" for a WireGuard interface without one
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

// The entry of network `index`, and of WireGuard interface `index`.
[[nodiscard]] NetworkRef NetworkRefFor(const config::NetworkConfig& network, size_t index);
[[nodiscard]] NetworkRef WireGuardRefFor(const config::WireGuardInterface& wg, size_t index);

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

// Appends the names of `more` that `out` does not list yet (by text).
void AppendUnique(std::vector<Ident>& out, const std::vector<Ident>& more);

// "allow" -> "accept", "reject" -> "reject", everything else -> "drop".
[[nodiscard]] std::string_view Verdict(std::string_view policy);

// Interface names of the networks with one of `roles`, in network order, empty names left
// out; no VRF names, no de-duplication.
[[nodiscard]] std::vector<Ident> InterfacesByRole(const config::Config& cfg,
                                                  std::initializer_list<std::string_view> roles);

// "localhost" in any case, or a loopback address (an IPv4-mapped 127.0.0.0/8 included).
[[nodiscard]] bool IsLoopbackHost(std::string_view host);

// The source matches of a device's resolved addresses: addresses as written canonically,
// prefixes with host bits cleared; other entries skipped, repeated expressions dropped.
// `path` + "[i]" names an entry that cannot be written.
[[nodiscard]] std::expected<std::vector<SelectorVariant>, base::Error>
DNSDevicePolicySourceVariants(const std::vector<std::string>& addresses, std::string_view path);

// Where one allowed-network entry of a WireGuard peer leads.
struct WireGuardDestination {
  std::string destination;
  const Ident* out_interface = nullptr;  // into the builder's networks map
  std::string role;
  bool any = false;
};

// Mesh site-gateway helpers.
[[nodiscard]] std::optional<netaddr::Addr> MeshGatewayHostAddress(std::string_view host);
[[nodiscard]] std::vector<netaddr::Addr> MeshGatewayTargetsInNetwork(
    const std::vector<netaddr::Addr>& addresses, std::string_view cidr);
// `path` + "[i]" names a source that cannot be written.
[[nodiscard]] std::expected<std::vector<SelectorVariant>, base::Error> MeshGatewaySourceVariants(
    const std::vector<std::string>& cidrs, std::string_view path);
// `path` is the resource's, for its ports.
[[nodiscard]] std::expected<std::vector<SelectorVariant>, base::Error>
MeshGatewayProtocolVariants(const config::MeshGatewayLANResource& resource, std::string_view path);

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

// The family of a port forward with external address `external_address`: "ip", "ip6", or
// "" when the configured family, the target's and the external address's contradict.
[[nodiscard]] std::string PortForwardFamily(std::string_view external_address,
                                            const config::PortForwardRule& rule);

// The family of a one-to-one entry; "" when missing or contradictory. Without a configured
// family both addresses must be of one family.
[[nodiscard]] std::string OneToOneNATFamily(const config::OneToOneNATRule& rule);

// True when a trimmed entry is `address` (zone included) or a prefix of its family that
// holds it.
[[nodiscard]] bool SelectorsContainAddress(const std::vector<std::string>& entries,
                                           const netaddr::Addr& address);

// An interface that reflected traffic may arrive on, and the addresses behind it: a
// network's prefix, or the allowed IPs of a WireGuard interface's enabled peers (an
// address entry matches only itself, zone included).
struct ReflectionSource {
  Ident interface;
  std::vector<netaddr::Addr> addresses;
  std::vector<netaddr::Prefix> prefixes;  // masked
};

// The reflection sources of a configuration, in the order reflection lists them.
[[nodiscard]] std::vector<ReflectionSource> BuildReflectionSources(const config::Config& cfg);

// One match alternative of a QoS rule: its expressions in order and the family they need.
struct QoSClassifierVariant {
  std::vector<std::string> expressions;
  std::string family;
  bool operator==(const QoSClassifierVariant&) const = default;
};

// The protocol match of a QoS rule's pass; `path` is the rule's, for its ports.
[[nodiscard]] std::expected<SelectorVariant, base::Error> QoSProtocolExpressionVariant(
    std::string_view protocol, const config::QoSRule& rule, std::string_view path);

// A source match for an address (canonical) or a prefix (host bits kept), none for any
// other text; the text is used as given. A zoned address cannot be written.
[[nodiscard]] std::expected<std::vector<SelectorVariant>, base::Error> QoSAddressVariants(
    std::string_view text, std::string_view path);

// The DSCP value nft reads for an accepted DSCP name: "le" as its number 1 (nft reads the
// word as an operator), the others as named.
[[nodiscard]] std::expected<std::string, base::Error> DSCPText(std::string_view dscp,
                                                               std::string_view path);

// The built-in public DNS-over-HTTPS resolvers as canonical single-address prefixes,
// sorted and without repeats: IPv4, then IPv6.
struct ResolverElements {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
};
[[nodiscard]] const ResolverElements& KnownDoHResolverElements();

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
  // Where reflected traffic may come from, parsed once: LAN/OPT networks by their masked
  // cidr, enabled WireGuard interfaces by the allowed IPs of their enabled peers.
  std::vector<ReflectionSource> reflection_sources;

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

  // Router access and management API interfaces.
  [[nodiscard]] std::vector<Ident> RouterAccessInterfacesByRole(
      std::initializer_list<std::string_view> roles) const;
  [[nodiscard]] std::vector<NetworkRef> InternalNetworks() const;
  // The resolved policy of `profile`; the fallback "standard" for an empty or unknown one.
  [[nodiscard]] const config::FirewallProfilePolicy& EffectivePolicy(
      std::string_view profile) const;
  [[nodiscard]] std::vector<Ident> InterfacesByRouterAccess(std::string_view access) const;
  [[nodiscard]] bool InterfaceHasListenAddress(std::string_view name,
                                               const netaddr::Addr& address) const;
  // `address` is the listen host parsed once; nullopt for a wildcard host.
  [[nodiscard]] std::vector<Ident> ManagementAPIInterfaces(
      const std::optional<netaddr::Addr>& address) const;
  [[nodiscard]] std::vector<Ident> ExplicitManagementAPIInterfaces(
      const std::optional<netaddr::Addr>& address) const;
  [[nodiscard]] std::vector<Ident> ProfileManagementAPIInterfaces(
      const std::optional<netaddr::Addr>& address) const;
  [[nodiscard]] std::vector<Ident> UnprofiledManagementAPIInterfaces(
      const std::optional<netaddr::Addr>& address) const;

  // The interfaces whose DNS traffic the custody rules watch: LAN/OPT interfaces, then
  // enabled WireGuard interfaces; no de-duplication.
  [[nodiscard]] std::vector<Ident> DNSLeakSourceInterfaces() const;

  [[nodiscard]] WireGuardDestination WireGuardDestinationFor(std::string_view entry) const;

  [[nodiscard]] std::vector<netaddr::Addr> MeshGatewayResourceTargetAddresses(
      const config::MeshGatewayLANResource& resource) const;
  [[nodiscard]] std::optional<netaddr::Addr> MeshGatewayStaticLeaseAddress(
      std::string_view lease_id, std::string_view network_id) const;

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
  [[nodiscard]] base::Status RenderWANDHCPClientAllows(std::string& out) const;
  [[nodiscard]] base::Status RenderWANIPv6ControlAllows(std::string& out) const;
  [[nodiscard]] base::Status RenderLANIPv6ControlAllows(std::string& out) const;
  [[nodiscard]] base::Status RenderManagementAPIAllows(std::string& out) const;
  [[nodiscard]] base::Status RenderWireGuardHandshakeAllows(std::string& out) const;
  [[nodiscard]] base::Status RenderDNSDevicePolicyRouterAccess(std::string& out) const;
  [[nodiscard]] base::Status RenderDNSPolicyRouterBlocks(std::string& out) const;
  [[nodiscard]] base::Status RenderWANPrivacyProbeCounters(std::string& out) const;
  [[nodiscard]] base::Status RenderProfileRouterAccess(std::string& out) const;
  [[nodiscard]] base::Status RenderMSSClamp(std::string& out) const;
  [[nodiscard]] base::Status RenderDNSDevicePolicyForwardAllows(std::string& out) const;
  [[nodiscard]] base::Status RenderDNSDevicePolicyForwardDrops(std::string& out) const;
  [[nodiscard]] base::Status RenderDNSPolicyForwardAllows(std::string& out) const;
  [[nodiscard]] base::Status RenderMeshGatewayForwardPolicy(std::string& out) const;
  [[nodiscard]] base::Status RenderWireGuardForwardAllows(std::string& out) const;
  [[nodiscard]] base::Status RenderProfileForwardPolicy(std::string& out) const;
  [[nodiscard]] base::Status RenderMeshGatewayResourceForwardAllows(
      const config::MeshGatewayLANResource& resource, size_t index, std::string& out) const;

  // Port forwards and one-to-one NAT.
  [[nodiscard]] std::string PortForwardExternalAddress(const config::PortForwardRule& rule) const;
  // The LAN/OPT interfaces whose network holds `target`, then the WireGuard interfaces with
  // an enabled peer whose allowed IPs hold it; none when `target` is no address.
  [[nodiscard]] std::vector<Ident> ReflectionSourceInterfaces(std::string_view target) const;

  // QoS classification.
  [[nodiscard]] std::expected<std::vector<QoSClassifierVariant>, base::Error>
  QoSClassifierExpressionVariants(std::string_view protocol, const config::QoSRule& rule,
                                  size_t index) const;
  [[nodiscard]] std::expected<std::vector<SelectorVariant>, base::Error>
  QoSDeviceExpressionVariants(const config::QoSRule& rule) const;
  [[nodiscard]] std::expected<std::vector<SelectorVariant>, base::Error> QoSDeviceBindingVariants(
      const config::DeviceIdentityBinding& binding, std::string_view network_id,
      std::string_view path) const;
  [[nodiscard]] std::expected<std::vector<SelectorVariant>, base::Error> QoSStaticLeaseVariants(
      std::string_view lease_id, std::string_view network_id) const;

  // Blocks and families of NAT, QoS and DNS custody.
  [[nodiscard]] base::Status RenderDNSCustodyProtectionDefinitions(std::string& out) const;
  [[nodiscard]] base::Status RenderQoSClassifiers(std::string& out) const;
  [[nodiscard]] base::Status RenderDNSCustodyProtection(std::string& out) const;
  [[nodiscard]] base::Status RenderPortForwardAllows(std::string& out) const;
  [[nodiscard]] base::Status RenderOneToOneNATAllows(std::string& out) const;
  [[nodiscard]] base::Status RenderNPTv6Allows(std::string& out) const;
  [[nodiscard]] base::Status RenderNAT64Allows(std::string& out) const;
  [[nodiscard]] base::Status RenderPortForwards(std::string& out) const;
  [[nodiscard]] base::Status RenderOneToOneNAT(std::string& out) const;
  [[nodiscard]] base::Status RenderNPTv6(std::string& out) const;
  [[nodiscard]] base::Status RenderPortForwardReflectionSNAT(std::string& out) const;
  [[nodiscard]] base::Status RenderOneToOneNATReflectionSNAT(std::string& out) const;
  [[nodiscard]] base::Status RenderOneToOneNATOutbound(std::string& out) const;
  [[nodiscard]] base::Status RenderNPTv6Outbound(std::string& out) const;
  [[nodiscard]] base::Status RenderNAT64Outbound(std::string& out) const;
};

// The render state of a normalised configuration. Fails, in this order, with the first
// IP reputation, firewall schedule or profile policy error, unchanged.
[[nodiscard]] std::expected<Builder, base::Error> NewBuilder(const config::Config& normalized);

}  // namespace corvane::nft::detail
