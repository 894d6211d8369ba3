/*
 * Walks a stored policy from its contract fields down to each resource and appends an error to the
 * Result for each broken rule. ValidateMeshGatewayPolicy returns early when no policy is present;
 * otherwise it passes one id set through all the resources in list order, so that a repeated id
 * shows at its second use. Within a resource the checks run one after the other and a failure in
 * one does not stop the next, so one run reports several problems. A host and a device go through
 * the same two tests: the address against the network's internal prefix, then against the router's
 * interface addresses.
 */
#include "router/validate/mesh/mesh_gateway_policy.h"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "router/validate/addresses.h"
#include "router/validate/detail/checks.h"
#include "router/validate/names.h"
#include "router/validate/ports.h"

namespace corvane::validate {
namespace {

constexpr std::string_view kPolicy = "mesh.site_gateway.policy";
constexpr std::string_view kContractVersion = "site-gateway.v1";
constexpr std::string_view kHashAlgorithm = "mesh-sha256-router-policy-resources-v1";
// Going over this limit adds one error and cuts nothing off: the resources past it are still
// checked.
constexpr size_t kMaxResources = 100;
constexpr size_t kMaxPorts = 32;
// The error text lists the allowed values in this order, so reordering the array changes the
// messages.
constexpr std::array<std::string_view, 5> kProtocols = {"tcp", "udp", "tcp_udp", "icmp", "icmpv6"};

// Null when the lookup holds no prefix for the id, as for an unknown network. Callers then skip
// the containment test, because CheckResourceNetwork has already reported a missing, unknown or
// WAN network. The pointer leads into the lookup's map and must not outlive it.
const netaddr::Prefix* InternalPrefix(const MeshGatewayPolicyInputs& inputs,
                                      std::string_view network_id) {
  auto it = inputs.lookup.internal_prefixes.find(network_id);
  return it == inputs.lookup.internal_prefixes.end() ? nullptr : &it->second;
}

// The key under which `addr` is a router interface address (see
// Lookup::router_interface_keys), so the answer never depends on map order.
std::optional<std::string> RouterInterfaceKey(const MeshGatewayPolicyInputs& inputs,
                                              const netaddr::Addr& addr) {
  const auto& keys = inputs.lookup.router_interface_keys;
  auto it = keys.find(addr);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

// True when the policy section holds anything that makes it a policy; the times and the
// correlation id alone do not.
bool PolicyPresent(const config::MeshGatewayPolicyConfig& policy) {
  // The version is compared with 0 and not tested for being positive, so -1 counts as a policy and
  // reaches the error for negative versions.
  return !policy.contract_version.empty() || policy.desired_policy_version != 0 ||
         !policy.policy_hash.empty() || !policy.policy_hash_algorithm.empty() ||
         !policy.resources.empty();
}

// The fields are judged independently, so one bad policy can draw several errors, in the order of
// the tests below.
void CheckPolicyFields(const config::MeshGatewayPolicyConfig& policy, Result& result) {
  if (policy.contract_version.empty()) {
    result.AddErrorMessage(
        "mesh.site_gateway.policy.contract_version is required when a Site Gateway policy is "
        "present");
  } else if (policy.contract_version != kContractVersion) {
    result.AddErrorMessage(
        base::Sprintf("mesh.site_gateway.policy.contract_version must be %q", kContractVersion));
  }
  if (policy.desired_policy_version < 0) {
    result.AddErrorMessage("mesh.site_gateway.policy.desired_policy_version must not be negative");
  }
  // Tests for exactly 0, which stands for a missing version: with resources and a version of -1
  // the error above is the one reported, not both.
  if (!policy.resources.empty() && policy.desired_policy_version == 0) {
    result.AddErrorMessage(
        "mesh.site_gateway.policy.desired_policy_version is required when resources are present");
  }
  // An empty hash is accepted. A present one is checked for its form alone; it is not compared
  // with the resources.
  if (!policy.policy_hash.empty() && !IsValidSHA256Digest(policy.policy_hash)) {
    result.AddErrorMessage(
        "mesh.site_gateway.policy.policy_hash must be a 64-character SHA-256 hex digest");
  }
  if (policy.policy_hash_algorithm.empty()) {
    result.AddErrorMessage(
        "mesh.site_gateway.policy.policy_hash_algorithm is required when a Site Gateway policy "
        "is present");
  } else if (policy.policy_hash_algorithm != kHashAlgorithm) {
    result.AddErrorMessage(
        base::Sprintf("mesh.site_gateway.policy.policy_hash_algorithm must be %q", kHashAlgorithm));
  }
  ValidateOptionalRFC3339(base::Sprintf("%s.generated_at", kPolicy), policy.generated_at, result);
  ValidateOptionalRFC3339(base::Sprintf("%s.expires_at", kPolicy), policy.expires_at, result);
}

// The id enters `seen` after it has passed ValidateID, because && skips the insert otherwise. Two
// resources with the id "-r" therefore draw two form errors and no duplicate error, while of "r",
// "r" the second draws the duplicate error, which names the id and not the path.
void CheckResourceID(const std::string& path, const std::string& id, IdSet& seen, Result& result) {
  if (id.empty()) {
    result.AddErrorFragment(path, ".id is required");
  } else if (result.Check(path + ".id", ValidateID(id)) && !seen.insert(id).second) {
    result.AddErrorMessage(base::Sprintf("duplicate mesh Site Gateway resource id %q", id));
  }
}

void CheckResourceNetwork(const std::string& path, const config::MeshGatewayLANResource& resource,
                          const MeshGatewayPolicyInputs& inputs, Result& result) {
  const std::string& id = resource.network_id;
  if (id.empty()) {
    result.AddErrorFragment(path, ".network_id is required");
    return;
  }
  auto role = inputs.lookup.network_roles.find(id);
  if (role == inputs.lookup.network_roles.end()) {
    result.AddErrorFragment(path, ".network_id must reference a configured network");
  } else if (role->second == detail::kWAN) {
    result.AddErrorFragment(path, ".network_id must not reference a WAN network");
  }
  // A separate test and not an else: an enabled resource in an unknown or WAN network draws this
  // error as well as the one above, since the exported set holds configured non-WAN networks. A
  // disabled resource may name a network that is not exported.
  if (resource.enabled && !inputs.exported_networks.contains(id)) {
    result.AddErrorFragment(path,
                            ".network_id must be explicitly enabled in "
                            "mesh.site_gateway.exported_networks before publishing a resource");
  }
}

void CheckResourceGroups(const std::string& path, const config::MeshGatewayLANResource& resource,
                         Result& result) {
  // A disabled resource may have no groups, but entries it does have are still checked in the loop
  // below.
  if (resource.enabled && resource.allowed_group_ids.empty()) {
    result.AddErrorFragment(path,
                            ".allowed_group_ids requires at least one group for enabled resources");
  }
  std::set<std::string> seen;
  const std::string list_path = path + ".allowed_group_ids";
  for (size_t i = 0; i < resource.allowed_group_ids.size(); ++i) {
    const std::string& group = resource.allowed_group_ids[i];
    const std::string entry_path = IndexPath(list_path, i);
    // A blank entry gets ValidateID's "is required".
    result.Check(entry_path, ValidateID(group));
    // Malformed entries go into the set too, so a repeated "-x" draws both its form error and this
    // one at its second position.
    if (!seen.insert(group).second) {
      result.AddErrorFragment(entry_path, " duplicates another allowed group");
    }
  }
}

// The binding's address, when it is a trusted binding the resource may use.
std::optional<netaddr::Addr> TrustedBindingAddress(const config::DeviceIdentityBinding& binding,
                                                   std::string_view network_id,
                                                   const MeshStaticLeaseMap& leases) {
  if (binding.trust != "trusted") return std::nullopt;
  // An empty id on either side matches: a binding without a network serves any resource, and a
  // resource without a network accepts any binding. The binding drops out when both ids are set
  // and differ.
  if (!network_id.empty() && !binding.network_id.empty() && binding.network_id != network_id) {
    return std::nullopt;
  }
  std::string_view text;
  if (binding.type == "ipv4" || binding.type == "ipv6") {
    text = binding.value;
  } else if (binding.type == "static_lease") {
    // Looks in the resource's network, so a lease id that occurs in several networks resolves to
    // the one being published into. With no network id the first network that has the lease
    // answers.
    std::optional<std::string_view> ip =
        MeshGatewayStaticLeaseIP(leases, network_id, binding.value);
    if (!ip) return std::nullopt;
    text = *ip;
  } else {
    return std::nullopt;
  }
  auto addr = netaddr::ParseAddr(text);
  // Text that does not parse draws no error here. The binding does not count, and the caller
  // reports the device if no other binding does.
  if (!addr.has_value()) return std::nullopt;
  return *addr;
}

}  // namespace

void ValidateMeshGatewayPolicy(const MeshGatewayPolicyInputs& inputs,
                               const config::MeshSiteGatewayConfig& gateway, Result& result) {
  const config::MeshGatewayPolicyConfig& policy = gateway.policy;
  if (!PolicyPresent(policy)) return;
  CheckPolicyFields(policy, result);
  if (policy.resources.size() > kMaxResources) {
    result.AddErrorMessage(base::Sprintf(
        "mesh.site_gateway.policy.resources supports at most %d resources", kMaxResources));
  }
  // A policy whose resources are all disabled needs no mesh interface.
  const bool any_enabled = std::any_of(policy.resources.begin(), policy.resources.end(),
                                       [](const auto& resource) { return resource.enabled; });
  if (any_enabled && gateway.mesh_interface.empty()) {
    result.AddErrorMessage(
        "mesh.site_gateway.mesh_interface is required when enabled policy resources are present");
  }
  // Shared by all resources of the policy; a fresh set per resource would never find a duplicate.
  IdSet resource_ids;
  for (size_t j = 0; j < policy.resources.size(); ++j) {
    ValidateMeshGatewayResource(IndexPath("mesh.site_gateway.policy.resources", j), resource_ids,
                                inputs, policy.resources[j], result);
  }
}

void ValidateMeshGatewayResource(std::string_view path_view, IdSet& resource_ids,
                                 const MeshGatewayPolicyInputs& inputs,
                                 const config::MeshGatewayLANResource& resource, Result& result) {
  const std::string path(path_view);
  CheckResourceID(path, resource.id, resource_ids, result);
  CheckResourceNetwork(path, resource, inputs, result);
  // One target is enough. When both are given, both are checked below and each must pass.
  if (resource.host.empty() && resource.device_id.empty()) {
    result.AddErrorFragment(path, " requires host or device_id");
  }
  if (!resource.host.empty()) {
    ValidateMeshGatewayResourceHost(path + ".host", resource.host, resource.network_id, inputs,
                                    result);
  }
  if (!resource.device_id.empty()) {
    ValidateMeshGatewayResourceDevice(path + ".device_id", resource.device_id, resource.network_id,
                                      inputs, result);
  }
  // An unlisted protocol is reported here, which is why the port check stays silent about it.
  result.Check(path + ".protocol", OneOf(resource.protocol, kProtocols));
  CheckResourceGroups(path, resource, result);
  ValidateMeshGatewayResourcePorts(path, resource, result);
  ValidateMeshGatewayResourceSources(path, resource, result);
}

void ValidateMeshGatewayResourceHost(std::string_view path, std::string_view host,
                                     std::string_view network_id,
                                     const MeshGatewayPolicyInputs& inputs, Result& result) {
  netaddr::Addr addr;
  if (auto parsed = netaddr::ParseAddr(host); parsed.has_value()) {
    // The zone is removed so that the address is compared with the prefix and the router's
    // addresses by its bits alone.
    addr = parsed->WithZone("");
  } else {
    auto prefix = netaddr::ParsePrefix(host);
    if (!prefix.has_value()) {
      result.AddErrorFragment(path, " must be an IP address or single-host CIDR prefix");
      return;
    }
    if (!prefix->IsSingleIP()) {
      result.AddErrorFragment(path, " must be a single host, not a broad CIDR prefix");
      return;
    }
    addr = prefix->Addr();
  }
  if (!UsableUnicastAddress(addr)) {
    result.AddErrorFragment(path, " must be a usable host address");
    return;
  }
  if (const netaddr::Prefix* network = InternalPrefix(inputs, network_id)) {
    if (!network->Contains(addr)) {
      result.AddErrorFragment(path, " must be inside the selected LAN/OPT network");
    }
    if (IPv4UsableHostBoundary(addr, *network)) {
      result.AddErrorFragment(path, " must not be a network or broadcast address");
    }
  }
  // Runs even when the address lies outside the network or when the network has no known prefix. A
  // host in "lan" that is the router's WAN address thus draws two errors, one for each reason.
  if (std::optional<std::string> key = RouterInterfaceKey(inputs, addr)) {
    result.AddErrorMessage(
        base::Sprintf("%s must not target router interface address %s", path, *key));
  }
}

void ValidateMeshGatewayResourceDevice(std::string_view path, std::string_view device_id,
                                       std::string_view network_id,
                                       const MeshGatewayPolicyInputs& inputs, Result& result) {
  auto it = inputs.lookup.device_identities.find(device_id);
  if (it == inputs.lookup.device_identities.end()) {
    result.AddErrorFragment(path, " must reference a configured device identity");
    return;
  }
  const config::DeviceIdentity& identity = it->second;
  // No return here: the bindings of an unconfirmed or ineligible identity are judged as well, so
  // their errors appear in the same run.
  if (!identity.confirmed || !identity.policy_eligible) {
    result.AddErrorFragment(path, " must reference a confirmed policy-eligible device identity");
  }
  const netaddr::Prefix* network = InternalPrefix(inputs, network_id);
  bool counted = false;
  // The loop does not stop at the first good binding. A trusted address outside the network or on
  // the router is an error even when another binding counts.
  for (const auto& binding : identity.bindings) {
    std::optional<netaddr::Addr> addr =
        TrustedBindingAddress(binding, network_id, inputs.static_leases);
    if (!addr) continue;
    // Without a known prefix the containment test is skipped and the router address test decides
    // alone.
    if (network != nullptr && !network->Contains(*addr)) {
      result.AddErrorFragment(path, " trusted address must be inside the selected LAN/OPT network");
    } else if (RouterInterfaceKey(inputs, *addr).has_value()) {
      result.AddErrorFragment(path, " must not resolve to a router interface address");
    } else {
      counted = true;
    }
  }
  if (!counted) {
    result.AddErrorFragment(path,
                            " must have at least one trusted IP or static lease binding scoped to "
                            "the resource network");
  }
}

std::optional<std::string_view> MeshGatewayStaticLeaseIP(const MeshStaticLeaseMap& leases,
                                                         std::string_view network_id,
                                                         std::string_view lease_id) {
  using Entry = MeshStaticLeaseMap::Entry;
  lease_id = base::TrimSpace(lease_id);
  if (lease_id.empty()) return std::nullopt;
  if (network_id.empty()) {
    // The vector is sorted by lease id and then network id, so the search lands on the lease's
    // entry with the lowest network id. With "l2" in both "iot" and "zone" it finds the one in
    // "iot".
    auto it = std::lower_bound(
        leases.any_network.begin(), leases.any_network.end(), lease_id,
        [](const Entry& entry, std::string_view id) { return entry.lease_id < id; });
    if (it == leases.any_network.end() || it->lease_id != lease_id) return std::nullopt;
    return it->ip;
  }
  // The pair has the same order as the sort of `by_network`; a binary search with the parts
  // swapped would miss entries.
  const auto key = std::tie(network_id, lease_id);
  auto it = std::lower_bound(leases.by_network.begin(), leases.by_network.end(), key,
                             [](const Entry& entry, const auto& k) {
                               return std::tie(entry.network_id, entry.lease_id) < k;
                             });
  // The search returns the first entry not below the key, which may belong to another pair.
  // Looking for ("lan", "l2") among ("iot", "l2"), ("lan", "l1"), ("zone", "l2") lands on the last
  // one, and this comparison turns that into no result.
  if (it == leases.by_network.end() || std::tie(it->network_id, it->lease_id) != key) {
    return std::nullopt;
  }
  return it->ip;
}

void ValidateMeshGatewayResourcePorts(std::string_view path_view,
                                      const config::MeshGatewayLANResource& resource,
                                      Result& result) {
  const std::string path(path_view);
  const std::string& protocol = resource.protocol;
  if (protocol == "icmp" || protocol == "icmpv6") {
    if (!resource.ports.empty()) {
      result.AddErrorFragment(path, ".ports must be empty for ICMP resources");
    }
    return;
  }
  if (protocol != "tcp" && protocol != "udp" && protocol != "tcp_udp") return;
  if (resource.ports.empty()) {
    result.AddErrorFragment(path, ".ports requires at least one port for TCP/UDP resources");
  }
  // Adds one error and goes on, so entries past the limit are still parsed: with 33 ports an empty
  // last one draws its own error at index 32.
  if (resource.ports.size() > kMaxPorts) {
    result.AddErrorMessage(base::Sprintf("%s.ports supports at most %d entries", path, kMaxPorts));
  }
  for (size_t i = 0; i < resource.ports.size(); ++i) {
    if (auto spec = ParsePortSpec(resource.ports[i]); !spec.has_value()) {
      result.AddErrorMessage(base::Sprintf("%s.ports[%d] %s", path, i, spec.error().Text()));
    }
  }
}

void ValidateMeshGatewayResourceSources(std::string_view path_view,
                                        const config::MeshGatewayLANResource& resource,
                                        Result& result) {
  // Sources are judged for enabled resources alone, unlike ports and group entries, which are
  // checked either way.
  if (!resource.enabled) return;
  const std::string path(path_view);
  if (resource.mesh_source_cidrs.empty()) {
    result.AddErrorFragment(
        path, ".mesh_source_cidrs requires at least one source CIDR for enabled resources");
    return;
  }
  std::set<netaddr::Prefix> seen;
  const std::string list_path = path + ".mesh_source_cidrs";
  for (size_t i = 0; i < resource.mesh_source_cidrs.size(); ++i) {
    const std::string entry_path = IndexPath(list_path, i);
    auto prefix = netaddr::ParsePrefix(resource.mesh_source_cidrs[i]);
    if (!prefix.has_value()) {
      result.AddErrorFragment(entry_path, " must be a valid CIDR prefix");
      // Without a parsed prefix there is nothing for the three tests below to work on.
      continue;
    }
    const netaddr::Prefix masked = prefix->Masked();
    if (masked != *prefix) result.AddErrorFragment(entry_path, " must have host bits set to zero");
    if (masked.Bits() == 0) result.AddErrorFragment(entry_path, " must not be a default route");
    if (!seen.insert(masked).second) {
      result.AddErrorFragment(entry_path, " duplicates another mesh source CIDR");
    }
  }
}

}  // namespace corvane::validate
