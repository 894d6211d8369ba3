#include "router/validate/validate.h"

#include <optional>

#include "base/format.h"
#include "config/normalize.h"
#include "router/validate/dns/dns_local.h"
#include "router/validate/dns/dns_policies.h"
#include "router/validate/dns/dns_privacy.h"
#include "router/validate/dns/dns_records.h"
#include "router/validate/dns/dns_security.h"
#include "router/validate/dns/dynamic_dns.h"
#include "router/validate/features/features.h"
#include "router/validate/firewall/firewall_aliases.h"
#include "router/validate/firewall/firewall_objects.h"
#include "router/validate/firewall/firewall_rules_check.h"
#include "router/validate/lookup.h"
#include "router/validate/mesh/mesh_gateway.h"
#include "router/validate/nat/nat_rules.h"
#include "router/validate/network/devices.h"
#include "router/validate/network/dhcp_relay.h"
#include "router/validate/network/interface_devices.h"
#include "router/validate/network/internal_services.h"
#include "router/validate/network/ipv6.h"
#include "router/validate/network/network_dhcp.h"
#include "router/validate/network/network_selectors.h"
#include "router/validate/network/networks_pass.h"
#include "router/validate/network/reservations.h"
#include "router/validate/network/routes.h"
#include "router/validate/network/wan_groups.h"
#include "router/validate/security/intrusion.h"
#include "router/validate/security/ip_reputation.h"
#include "router/validate/system_checks.h"
#include "router/validate/vpn/wireguard.h"

namespace corvane::validate {
namespace {

constexpr std::string_view kVersion = "router-config/v0.1";

void CheckVersion(const config::Config& normalized, Result& result) {
  if (normalized.version.empty()) {
    result.AddErrorMessage("version is required");
  } else if (normalized.version != kVersion) {
    result.AddErrorMessage(base::Sprintf("unsupported config version %q", normalized.version));
  }
}

// Every network in list order, with the checks of other areas at their seams.
void CheckNetworks(const config::Config& normalized, const Lookup& lookup, NetworkPassState& state,
                   Result& result) {
  IdSet dhcp_option_ids;
  for (size_t i = 0; i < normalized.networks.size(); ++i) {
    const config::NetworkConfig& network = normalized.networks[i];
    const std::string path = IndexPath("networks", i);
    ValidateNetworkInterface(path, network, lookup.profile_policy_ids, state, result);
    ValidateBridgeConfig(path, network, result);
    ValidateBondConfig(path, network, result);
    ValidateVRFConfig(path, network, result);
    ValidateVRFServiceBoundary(path, normalized, lookup.advertised_ipv6_networks, network, result);
    ValidateNetworkAddressing(path, normalized, network, state, result);
    ValidateNetworkDHCP(path, network, result);
    const std::optional<netaddr::Prefix> address = StaticInterfacePrefix(network);
    ValidateDHCPRelay(path, normalized.networks, lookup.relay_reply_targets, network, address,
                      result);
    ValidateDHCPOptions(path, network, dhcp_option_ids, result);
    ValidateDNSNetworkPolicy(path, InternalNetworkPrefix(network), address, network, result);
    ValidateNetworkStaticLeases(path, network, state, result);
  }
}

void CheckAcrossNetworks(const config::Config& normalized, const Lookup& lookup,
                         const NetworkPassState& state, Result& result) {
  const auto& networks = normalized.networks;
  ValidateNetworkSelectorCollisions(networks, lookup.interface_owners, result);
  ValidateWANInternalPrefixOverlap(lookup.internal_prefixes, lookup.wan_prefixes, result);
  ValidateManagedVLANInterfaceReservations(networks, lookup.interface_owners, result);
  ValidatePPPoEParentReservations(networks, lookup.interface_owners, result);
  ValidateBridgeReservations(networks, lookup.interface_owners, result);
  ValidateBondReservations(networks, lookup.interface_owners, result);
  ValidateVRFReservations(networks, lookup.interface_owners, result);
  ValidateNetworkCounts(state, result);
}

// The DNS block and allow lists are read from `lists`, the document's own section (see
// config::NormalizeWithoutDomainLists).
void CheckDNS(const config::Config& normalized, const Lookup& lookup,
              const config::DNSConfig& lists, Result& result) {
  ValidateDNSDomain(normalized.dns.domain, result);
  ValidateDNSPrivacy(normalized, result);
  ValidateDNSDevicePolicies(normalized.dns.device_policies, lookup, normalized.networks, result);
  ValidateDNSHosts(normalized.dns.hosts, result);
  ValidateDNSZones(normalized, result);
  ValidateDNSRecords(normalized, result);
  ValidateDNSSecurity(normalized, lists, result);
  ValidateDNSShield(normalized, lists, result);
}

void CheckServices(const config::Config& normalized, const Lookup& lookup, Result& result) {
  ValidateDynamicDNS(lookup.network_roles, lookup.interface_owners, normalized, result);
  ValidateMDNS(lookup.network_roles, lookup.interface_owners, normalized, result);
  ValidateNTP(lookup.network_roles, lookup.interface_owners, normalized, result);
  ValidateIPReputation(normalized.security.ip_reputation, result);
  ValidateIntrusion(lookup.network_roles, lookup.interface_owners, normalized, result);
  ValidateProductOrgans(lookup.network_roles, lookup.interface_owners, lookup.internal_prefixes,
                        lookup.device_ids, normalized, result);
  ValidateMeshGateway(lookup, normalized, result);
}

void CheckFirewallAndNAT(const config::Config& normalized, const Lookup& lookup, Result& result) {
  const auto& firewall = normalized.firewall;
  const FirewallAliasSets aliases =
      ValidateFirewallAliases(firewall.aliases.addresses, firewall.aliases.ports,
                              lookup.alias_base_selectors, lookup.device_ids, result);
  ValidateFirewallProfilePolicies(firewall.profile_policies, result);
  const IdSet rule_groups = ValidateFirewallRuleGroups(firewall.groups, result);
  const IdSet schedules = ValidateFirewallSchedules(firewall.schedules, result);
  ValidateFirewallDefaultPolicies(firewall, result);

  const IdSet interface_groups = ValidateInterfaceGroups(
      normalized.interface_groups, lookup.interface_selectors, lookup.interface_owners, result);
  // The sets below hold an entry per network: built only when a list reads them. The
  // management selectors and roles are read by management access, the interface selectors
  // by firewall rules too, the address selectors by firewall rules.
  const auto& management = normalized.system.management;
  const bool rules = !firewall.rules.empty();
  const IdSet interface_selectors = rules || !management.networks.empty()
                                        ? ManagementSelectorSet(lookup, interface_groups)
                                        : IdSet{};
  const SelectorRoleSets roles =
      management.networks.empty()
          ? SelectorRoleSets{}
          : ManagementSelectorRoleSets(lookup.network_roles, lookup.wireguard_selectors,
                                       normalized.interface_groups);
  ValidateManagementAccess(management.networks, management.allow_wan, interface_selectors, roles,
                           result);

  const IdSet address_selectors =
      rules ? AddressSelectorSet(lookup, aliases.address_alias_ids) : IdSet{};
  ValidateFirewallRules(firewall.rules, address_selectors, aliases.address_alias_ids,
                        aliases.port_alias_ids, rule_groups, schedules, interface_selectors,
                        result);
  ValidateNATRules(lookup, aliases, schedules, normalized, result);
}

void CheckRouting(const config::Config& normalized, const Lookup& lookup, Result& result) {
  ValidateStaticRoutes(normalized, lookup, result);
  ValidatePolicyRoutes(normalized, lookup, result);
  const IdSet probe_profiles = ValidateProbeProfiles(normalized, result);
  const IdMap<std::string> failover_members =
      ValidateFailover(normalized, probe_profiles, lookup, result);
  ValidateLoadBalance(normalized, probe_profiles, failover_members, lookup, result);
}

}  // namespace

Result Config(const config::Config& config) {
  return ConfigNormalized(config::NormalizeWithoutDomainLists(config), config.dns);
}

// Of `normalized`'s own domain lists only their emptiness is read, which normalising
// keeps; the entries come from `lists`.
Result ConfigNormalized(const config::Config& normalized, const config::DNSConfig& lists) {
  Result result;
  CheckVersion(normalized, result);
  ValidateSystemSettings(normalized.system, result);
  const Lookup lookup = BuildLookup(normalized);
  NetworkPassState state;
  // Sized once for the walk: rehashing a long list's sets costs more than the walk's inserts.
  state.network_ids.reserve(normalized.networks.size());
  state.interface_assignments.reserve(normalized.networks.size());
  CheckNetworks(normalized, lookup, state, result);
  CheckAcrossNetworks(normalized, lookup, state, result);
  ValidateDeviceIdentities(normalized.devices, lookup.network_ids, state.static_lease_keys, result);
  CheckDNS(normalized, lookup, lists, result);
  CheckServices(normalized, lookup, result);
  CheckFirewallAndNAT(normalized, lookup, result);
  CheckRouting(normalized, lookup, result);
  ValidateIPv6(lookup.network_roles, lookup.interface_owners, normalized, result);
  ValidateWireGuardInterfaces(lookup.network_ids, lookup.interface_assignments,
                              lookup.profile_policy_ids, lookup.internal_prefixes, normalized,
                              result);
  result.valid = result.errors.empty();
  return result;
}

base::Status EnsureValid(const config::Config& config) { return JoinErrors(Config(config)); }

}  // namespace corvane::validate
