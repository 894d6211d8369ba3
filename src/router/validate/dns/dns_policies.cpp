/*
 * Checks the DNS resolver policies of networks and of single devices, writing errors and warnings
 * to the caller's Result. Both kinds share ParseResolver and CheckResolverRepeat for their server
 * lists, but compare addresses with different data: one network's prefix and interface, or the
 * sets in Lookup that cover the router. For devices, the id, device, network and binding checks
 * run first, and the mode then decides whether CheckPolicyResolution is reached. Most checks go on
 * after a failure, so one policy can give several messages.
 */
#include "router/validate/dns/dns_policies.h"

#include <expected>
#include <set>

#include "base/format.h"
#include "base/netaddr/mac.h"
#include "base/text.h"
#include "config/normalize.h"
#include "router/validate/addresses.h"
#include "router/validate/detail/checks.h"
#include "router/validate/firewall/firewall_aliases.h"
#include "router/validate/names.h"

namespace corvane::validate {
namespace {

// Parses a resolver entry and reports the rules that every policy shares; nothing when
// the entry is no address at all.
std::optional<netaddr::Addr> ParseResolver(const std::string& path, const std::string& entry,
                                           Result& result) {
  auto addr = netaddr::ParseAddr(entry);
  if (!addr.has_value()) {
    result.AddErrorFragment(path, " must be a valid IP address");
    return std::nullopt;
  }
  // An unusable address is reported but still returned, so the callers go on to compare it and may
  // add more messages for the same entry.
  if (!UsableUpstreamAddress(*addr)) {
    result.AddErrorFragment(path, " must be a usable DNS resolver address");
  }
  return *addr;
}

// Compares the text made from the parsed address, not the entry as typed. The caller owns `seen`
// and starts a new one for each list, so two policies may name the same resolver.
void CheckResolverRepeat(const std::string& path, const netaddr::Addr& addr,
                         std::set<std::string>& seen, Result& result) {
  if (!seen.insert(addr.String()).second) {
    result.AddErrorFragment(path, " duplicates another DNS policy resolver");
  }
}

// A blank or invalid id is never added to `seen`, so it cannot make a later policy a duplicate.
void CheckPolicyID(const std::string& path, const std::string& id, IdSet& seen, Result& result) {
  if (base::TrimSpace(id).empty()) {
    result.AddErrorFragment(path, ".id is required");
  } else if (result.Check(path + ".id", ValidateID(id)) && !seen.insert(id).second) {
    result.AddErrorMessage(base::Sprintf("duplicate DNS device policy id %q", id));
  }
}

// The identity the policy names, when its id is well formed and configured.
const config::DeviceIdentity* CheckPolicyDevice(const std::string& path,
                                                const config::DNSDevicePolicy& policy,
                                                const Lookup& lookup, Result& result) {
  if (base::TrimSpace(policy.device_id).empty()) {
    result.AddErrorFragment(path, ".device_id is required");
    return nullptr;
  }
  if (!result.Check(path + ".device_id", ValidateID(policy.device_id))) return nullptr;
  auto it = lookup.device_identities.find(policy.device_id);
  if (it == lookup.device_identities.end()) {
    result.AddErrorFragment(path, ".device_id must reference a configured device identity id");
    return nullptr;
  }
  // Points into the lookup's own map, so it is valid only while that map keeps the entry.
  return &it->second;
}

// The role of the network the policy names, when its id is well formed and configured.
const std::string* CheckPolicyNetwork(const std::string& path,
                                      const config::DNSDevicePolicy& policy, const Lookup& lookup,
                                      Result& result) {
  if (base::TrimSpace(policy.network_id).empty()) {
    result.AddErrorFragment(path, ".network_id is required");
    return nullptr;
  }
  if (!result.Check(path + ".network_id", ValidateID(policy.network_id))) return nullptr;
  auto it = lookup.network_roles.find(policy.network_id);
  if (it == lookup.network_roles.end()) {
    result.AddErrorFragment(path, ".network_id must reference a configured network id");
    return nullptr;
  }
  // A WAN network is reported here but its role is still returned; the caller has to test for WAN
  // again before it looks at DHCP.
  if (it->second == detail::kWAN) {
    result.AddErrorFragment(path, ".network_id must reference a LAN/OPT network");
  }
  return &it->second;
}

// Expects a mode that is router or custom after normalization, as ValidateDNSDevicePolicies makes
// sure before the call. The else branch below relies on it when its warning speaks of router mode.
void CheckPolicyResolution(const std::string& path, const config::DNSDevicePolicy& policy,
                           const Lookup& lookup, Result& result) {
  // Paths such as ".servers[0]" count positions in this filtered list, not in policy.servers.
  const std::vector<std::string> servers = NonEmptyStrings(policy.servers);
  if (config::NormalizeDNSNetworkPolicyMode(policy.mode) == "custom") {
    // Only an enabled policy needs a resolver; a disabled custom one may have none, but those it
    // does list are still checked.
    if (policy.enabled && servers.empty()) {
      result.AddErrorFragment(path, ".servers requires at least one resolver when mode is custom");
    }
    ValidateDNSDevicePolicyServers(path + ".servers", servers, lookup, result);
  } else if (!servers.empty()) {
    result.AddWarningFragment(path, ".servers are ignored when mode is router");
  }
  // The resolved addresses and MACs are checked in both modes, and for disabled policies too.
  ValidateDNSDevicePolicyResolvedIPs(path + ".resolved_ips", policy.resolved_ips, result);
  ValidateDNSDevicePolicyResolvedMACs(path + ".resolved_macs", policy.resolved_macs, result);
  if (!policy.resolve_status.empty()) {
    result.Check(path + ".resolve_status",
                 OneOf(policy.resolve_status, {"resolved", "partial", "blocked", "unresolved"}));
  }
  if (policy.resolve_error.size() > 512) {
    result.AddErrorFragment(path, ".resolve_error must be 512 characters or fewer");
  }
}

}  // namespace

void ValidateDNSNetworkPolicy(std::string_view network_path,
                              const std::optional<netaddr::Prefix>& internal_prefix,
                              const std::optional<netaddr::Prefix>& interface_address,
                              const config::NetworkConfig& network, Result& result) {
  const std::string path = std::string(network_path) + ".dns_policy";
  const std::string mode = config::NormalizeDNSNetworkPolicyMode(network.dns_policy.mode);
  // An unknown mode ends the check, since the meaning of the servers depends on the mode.
  if (mode != "router" && mode != "custom") {
    result.AddErrorFragment(path, ".mode must be one of router, custom");
    return;
  }
  const std::vector<std::string> servers = NonEmptyStrings(network.dns_policy.servers);
  // A WAN network passes only with router mode and no servers. Anything else gives one error, and
  // the servers themselves are not parsed.
  if (network.interface.role == detail::kWAN) {
    if (mode == "custom" || !servers.empty()) {
      result.AddErrorFragment(path, " is only valid for LAN/OPT networks");
    }
    return;
  }
  // Unused servers give a single warning and are not parsed, so a malformed entry is no error in
  // router mode.
  if (mode == "router") {
    if (!servers.empty())
      result.AddWarningFragment(path, ".servers are ignored when mode is router");
    return;
  }
  // There is no return here: the DHCP warning may still follow, and the server check then has an
  // empty list to walk.
  if (servers.empty()) {
    result.AddErrorFragment(path, ".servers requires at least one resolver when mode is custom");
  }
  if (!network.dhcp.dns_server.empty()) {
    result.AddWarningFragment(network_path,
                              ".dhcp.dns_server is ignored when dns_policy.mode is custom");
  }
  ValidateDNSPolicyServers(path + ".servers", servers, internal_prefix, interface_address, result);
}

// Either optional may be empty, which skips the comparison that needs it. An entry that does not
// parse is left after its one error, while a parsed one passes through every test below.
void ValidateDNSPolicyServers(std::string_view list_path, std::span<const std::string> entries,
                              const std::optional<netaddr::Prefix>& internal_prefix,
                              const std::optional<netaddr::Prefix>& interface_address,
                              Result& result) {
  std::set<std::string> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string path = IndexPath(list_path, i);
    std::optional<netaddr::Addr> addr = ParseResolver(path, entries[i], result);
    if (!addr) continue;
    if (interface_address && *addr == interface_address->Addr()) {
      result.AddErrorFragment(path,
                              " must not duplicate the router interface address; use "
                              "dns_policy.mode router instead");
    }
    if (internal_prefix && IPv4NetworkBoundary(*addr, *internal_prefix)) {
      result.AddErrorFragment(path, " must not be the network or broadcast address");
    }
    // A resolver outside the private ranges is allowed, so this is a warning and the entry still
    // counts for the repeat test.
    if (!addr->IsPrivate()) {
      result.AddWarningFragment(path,
                                " is not a private resolver; this network will be allowed to "
                                "send DNS outside the router privacy boundary");
    }
    CheckResolverRepeat(path, *addr, seen, result);
  }
}

void ValidateDNSDevicePolicies(const std::vector<config::DNSDevicePolicy>& policies,
                               const Lookup& lookup,
                               const std::vector<config::NetworkConfig>& networks, Result& result) {
  // The map below holds an entry per network: not for a document without policies.
  if (policies.empty()) return;
  IdMap<bool> dhcp_enabled;
  // When two networks share an id, the later one's DHCP setting is kept. Networks without an id
  // are left out, as no policy can refer to them.
  for (const auto& network : networks) {
    if (!network.id.empty()) dhcp_enabled.insert_or_assign(network.id, network.dhcp.enabled);
  }
  IdSet ids;
  std::set<std::string> bindings;
  for (size_t i = 0; i < policies.size(); ++i) {
    const config::DNSDevicePolicy& policy = policies[i];
    const std::string path = IndexPath("dns.device_policies", i);
    CheckPolicyID(path, policy.id, ids, result);
    if (policy.description.size() > 512) {
      result.AddErrorFragment(path, ".description must be 512 characters or fewer");
    }
    const config::DeviceIdentity* identity = CheckPolicyDevice(path, policy, lookup, result);
    // A null identity means that CheckPolicyDevice has already reported the device, so no second
    // error is added. Both flags must be set, but a disabled policy may name a device that has
    // neither.
    if (policy.enabled && identity != nullptr &&
        !(identity->confirmed && identity->policy_eligible)) {
      result.AddErrorFragment(path,
                              ".device_id requires a confirmed, policy-eligible device identity");
    }
    const std::string* role = CheckPolicyNetwork(path, policy, lookup, result);
    // The role is null when the network was already reported, and the WAN test keeps this warning
    // from being added to the LAN/OPT error.
    if (policy.enabled && role != nullptr && *role != detail::kWAN) {
      auto dhcp = dhcp_enabled.find(policy.network_id);
      if (dhcp != dhcp_enabled.end() && !dhcp->second) {
        result.AddWarningFragment(path,
                                  " is enabled on a network with DHCP disabled; firewall "
                                  "enforcement can still apply but DNS options will not be "
                                  "advertised");
      }
    }
    // The insert stands last in the condition, so a disabled policy is neither recorded nor
    // reported. For device "tv" and network "lan" the key is "tv|lan"; the separator keeps "a"
    // with "bc" apart from "ab" with "c".
    if (policy.enabled && !policy.device_id.empty() && !policy.network_id.empty() &&
        !bindings.insert(policy.device_id + "|" + policy.network_id).second) {
      result.AddErrorFragment(
          path, " duplicates another enabled policy for the same device identity and network");
    }
    const std::string mode = config::NormalizeDNSNetworkPolicyMode(policy.mode);
    // An unknown mode skips the servers and the resolved data of this policy only; the loop goes
    // on with the next one.
    if (mode != "router" && mode != "custom") {
      result.AddErrorFragment(path, ".mode must be one of router, custom");
      continue;
    }
    CheckPolicyResolution(path, policy, lookup, result);
  }
}

// Follows the same steps as ValidateDNSPolicyServers, but a device policy is compared with the
// router interface addresses and network boundaries gathered in the lookup, not with those of a
// single network.
void ValidateDNSDevicePolicyServers(std::string_view list_path,
                                    std::span<const std::string> entries,
                                    const Lookup& lookup, Result& result) {
  std::set<std::string> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string path = IndexPath(list_path, i);
    std::optional<netaddr::Addr> addr = ParseResolver(path, entries[i], result);
    if (!addr) continue;
    // Both sets are searched by the parsed address, so the way the entry was written does not
    // matter.
    if (lookup.router_interface_keys.contains(*addr)) {
      result.AddErrorFragment(path,
                              " must not duplicate a router interface address; use mode "
                              "router instead");
    }
    if (lookup.internal_boundaries.contains(*addr)) {
      result.AddErrorFragment(path, " must not be the network or broadcast address");
    }
    if (!addr->IsPrivate()) {
      result.AddWarningFragment(path,
                                " is not a private resolver; this device will be allowed to "
                                "send DNS outside the router privacy boundary");
    }
    CheckResolverRepeat(path, *addr, seen, result);
  }
}

// Each entry gets at most one message, because a failed step moves on to the next entry. Only
// entries that pass the first two steps are recorded for the duplicate test.
void ValidateDNSDevicePolicyResolvedIPs(std::string_view list_path,
                                        std::span<const std::string> entries, Result& result) {
  std::set<std::string> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string path = IndexPath(list_path, i);
    auto prefix = ParseAliasAddressPrefix(entries[i]);
    if (!prefix.has_value()) {
      result.AddError(path, prefix.error());
      continue;
    }
    // Tests the address part alone; the prefix length plays no role here.
    if (!UsableUnicastAddress(prefix->Addr())) {
      result.AddErrorFragment(path, " must be a usable unicast address or prefix");
      continue;
    }
    if (!seen.insert(prefix->String()).second) {
      result.AddErrorFragment(path, " duplicates another resolved IP");
    }
  }
}

void ValidateDNSDevicePolicyResolvedMACs(std::string_view list_path,
                                         std::span<const std::string> entries, Result& result) {
  std::set<std::string> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string path = IndexPath(list_path, i);
    // White space around a MAC is dropped before parsing, so it does not make the entry invalid.
    auto mac = netaddr::ParseMAC(base::TrimSpace(entries[i]));
    if (!mac.has_value()) {
      result.AddErrorFragment(path, " must be a valid MAC address");
      continue;
    }
    // The key is formatted again from the parsed value, so one MAC written in two accepted ways is
    // still found as a repeat.
    if (!seen.insert(netaddr::FormatMAC(*mac)).second) {
      result.AddErrorFragment(path, " duplicates another resolved MAC");
    }
  }
}

}  // namespace corvane::validate
