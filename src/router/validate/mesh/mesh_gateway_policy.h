// Checks of the mesh site gateway's stored policy (`mesh.site_gateway.policy`): its
// contract fields and, resource by resource, whether a published LAN resource is safe to
// expose: in an exported non-WAN network, aimed at a usable single host there or at a
// confirmed device identity with a trusted address there, never at a router interface
// address, with well-formed protocol, ports, groups and mesh sources. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/mesh/mesh_gateway.h"
#include "router/validate/result.h"

namespace corvane::validate {

// What the policy checks read besides the settings. Of `lookup`: network roles, internal
// prefixes, router interface keys and device identities. All references outlive the call.
struct MeshGatewayPolicyInputs {
  const Lookup& lookup;
  const IdSet& exported_networks;
  const MeshStaticLeaseMap& static_leases;
};

// The policy of an enabled gateway. A policy without contract version, desired version,
// hash, algorithm and resources is absent and draws nothing.
void ValidateMeshGatewayPolicy(const MeshGatewayPolicyInputs& inputs,
                               const config::MeshSiteGatewayConfig& gateway, Result& result);

// One resource under `path`; `resource_ids` holds the valid ids met so far in the policy.
void ValidateMeshGatewayResource(std::string_view path, IdSet& resource_ids,
                                 const MeshGatewayPolicyInputs& inputs,
                                 const config::MeshGatewayLANResource& resource, Result& result);

// The resource's `host` under `path`: one usable unicast address (a full-length prefix
// counts as its address), inside the network's internal prefix and no boundary of it, and
// no router interface address.
void ValidateMeshGatewayResourceHost(std::string_view path, std::string_view host,
                                     std::string_view network_id,
                                     const MeshGatewayPolicyInputs& inputs, Result& result);

// The resource's `device_id` under `path`: a configured, confirmed, policy-eligible identity
// with at least one trusted IP or static lease binding scoped to the resource's network.
void ValidateMeshGatewayResourceDevice(std::string_view path, std::string_view device_id,
                                       std::string_view network_id,
                                       const MeshGatewayPolicyInputs& inputs, Result& result);

// The `ip` text of the static lease `lease_id` (trimmed) in network `network_id`, or, with
// no network id, in the first network (by id order) that has one. A view into the networks
// `leases` was built from.
[[nodiscard]] std::optional<std::string_view> MeshGatewayStaticLeaseIP(
    const MeshStaticLeaseMap& leases, std::string_view network_id, std::string_view lease_id);

// Ports by protocol (disabled resources too): TCP/UDP need 1 to 32 port ranges,
// ICMP takes none.
void ValidateMeshGatewayResourcePorts(std::string_view path,
                                      const config::MeshGatewayLANResource& resource,
                                      Result& result);

// The mesh source prefixes of an enabled resource: at least one; each a prefix with host
// bits zero, not a default route, not repeated.
void ValidateMeshGatewayResourceSources(std::string_view path,
                                        const config::MeshGatewayLANResource& resource,
                                        Result& result);

}  // namespace corvane::validate
