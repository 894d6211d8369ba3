// Checks of the DNS policies that choose the resolver of a network's clients
// (`networks[i].dns_policy`) or of one identified device on a network
// (`dns.device_policies`): mode router or custom, the custom resolvers, and the results the
// resolve step stored back into a device policy. They only append to the Result; how the
// policies are enforced is left to the firewall and DHCP drivers. Pure.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr/ip.h"
#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// One network's `dns_policy`, reported under `network_path` ("networks[i]") +
// ".dns_policy". `internal_prefix` and `interface_address` are the network's
// InternalNetworkPrefix and StaticInterfacePrefix (lookup.h). A WAN network may carry only
// mode router without servers. Warnings: servers ignored in mode router, and the
// network's `dhcp.dns_server` ignored in mode custom (under `network_path` itself).
void ValidateDNSNetworkPolicy(std::string_view network_path,
                              const std::optional<netaddr::Prefix>& internal_prefix,
                              const std::optional<netaddr::Prefix>& interface_address,
                              const config::NetworkConfig& network, Result& result);

// The non-empty server entries of a network policy in mode custom, under `list_path` +
// "[i]": a usable resolver address, not the network's own interface address, not the
// network or broadcast address of its prefix, not repeated. Warning: not private.
void ValidateDNSPolicyServers(std::string_view list_path, std::span<const std::string> entries,
                              const std::optional<netaddr::Prefix>& internal_prefix,
                              const std::optional<netaddr::Prefix>& interface_address,
                              Result& result);

// Every entry of `policies` (`dns.device_policies`) under "dns.device_policies[i]". Reads
// of `lookup` the device identities, network roles, internal prefixes and interface
// prefixes; `networks` gives each network's `dhcp.enabled`. An unknown mode ends the
// policy's checks after its error. Warnings: servers ignored in mode router, an enabled
// policy on a network without DHCP.
void ValidateDNSDevicePolicies(const std::vector<config::DNSDevicePolicy>& policies,
                               const Lookup& lookup,
                               const std::vector<config::NetworkConfig>& networks, Result& result);

// The non-empty server entries of a device policy, under `list_path` + "[i]": as for
// networks, but against the static interface address of every network (WAN included) and
// the network and broadcast addresses of every internal prefix (lookup's
// router_interface_keys and internal_boundaries).
void ValidateDNSDevicePolicyServers(std::string_view list_path,
                                    std::span<const std::string> entries, const Lookup& lookup,
                                    Result& result);

// The stored `resolved_ips` (blank entries included, [i] their stored position): an
// address or a prefix with host bits zero, usable unicast, not repeated as a prefix (an
// address equals its /32 or /128).
void ValidateDNSDevicePolicyResolvedIPs(std::string_view list_path,
                                        std::span<const std::string> entries, Result& result);

// The stored `resolved_macs`: hardware addresses, not repeated in any written form.
void ValidateDNSDevicePolicyResolvedMACs(std::string_view list_path,
                                         std::span<const std::string> entries, Result& result);

}  // namespace corvane::validate
