// Checks of the mesh site gateway (`mesh.site_gateway`): coordinator settings, the
// gateway's identities, the mesh interface, the credentials and the exported networks; the
// stored policy and its LAN resources are judged by mesh_gateway_policy.h. Every message
// carries its full path and none quotes a credential. Only appends to the Result. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr/ip.h"
#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// The static leases with a non-empty id and ip, as views of the networks it was built
// from, which must outlive it. Two sorted vectors built once: a long network list made a
// map per network.
struct MeshStaticLeaseMap {
  struct Entry {
    std::string_view network_id;
    std::string_view lease_id;
    std::string_view ip;
  };
  // By (network id, lease id), each pair once: of networks sharing an id the last one's
  // leases, of its leases sharing an id the last one.
  std::vector<Entry> by_network;
  // The same entries by (lease id, network id): a lookup without a network finds the first
  // network, in id order, that has a lease of that id.
  std::vector<Entry> any_network;
};

// The whole section. Disabled: only the warnings that exports and policy resources are
// ignored. Enabled: settings, credentials, exports, then the policy. Reads of `lookup` the
// network roles, internal prefixes, interface prefixes and device identities; the network
// interface and static lease maps it builds from `normalized.networks`. Warning: the
// gateway is emergency-disabled.
void ValidateMeshGateway(const Lookup& lookup, const config::Config& normalized, Result& result);

// Network id to `interface.name` for every network; a later network replaces an earlier.
[[nodiscard]] IdMap<std::string> MeshGatewayNetworkInterfaces(
    const std::vector<config::NetworkConfig>& networks);
[[nodiscard]] MeshStaticLeaseMap MeshGatewayStaticLeaseAddresses(
    const std::vector<config::NetworkConfig>& networks);

// The token id's form (unless it carries a ':'), the token name a configured token needs
// ("site-gateway:" or "router-gateway:" followed by `router_gateway_id`) and the expiry.
void ValidateMeshGatewayCredentials(const config::MeshGatewayCredentials& credentials,
                                    std::string_view router_gateway_id, Result& result);

// Every export under "mesh.site_gateway.exported_networks[i]". Returns the exported network
// set: the ids of enabled entries that name a configured non-WAN network (also when the
// entry has other errors, which make the document invalid anyway).
[[nodiscard]] IdSet ValidateMeshGatewayExports(
    const std::vector<config::MeshGatewayNetworkExport>& exports,
    const IdMap<std::string>& network_roles, const IdMap<netaddr::Prefix>& internal_prefixes,
    const IdMap<std::string>& network_interfaces, std::string_view mesh_interface, Result& result);

// An exported network's prefix: not a default route, private, IPv4 /16 or narrower, IPv6
// /64 or narrower; reported under `path`.
void ValidateMeshGatewayExportCIDR(std::string_view path, const netaddr::Prefix& prefix,
                                   Result& result);

// An absolute https URL with a host and without user information. Errors: "must be an
// absolute HTTPS URL", "must use https", "must not include userinfo" (an '@' with nothing
// before it passes). No message quotes the URL.
[[nodiscard]] base::Status ValidateMeshGatewayHTTPSURL(std::string_view text);

// Reports `path` + " must be RFC3339" for a non-empty text that is no RFC 3339 date-time.
void ValidateOptionalRFC3339(std::string_view path, std::string_view text, Result& result);

// 64 hex digits in either case, optionally after "sha256:" in any case; blanks around
// are ignored.
[[nodiscard]] bool IsValidSHA256Digest(std::string_view text);

// The token name trimmed; when that is empty, the token id trimmed if it carries a ':'
// (an id that names itself); otherwise empty.
[[nodiscard]] std::string MeshGatewayCredentialTokenName(
    const config::MeshGatewayCredentials& credentials);

// Both trimmed and non-empty, and `token_name` exactly "site-gateway:" or
// "router-gateway:" followed by `gateway_id`.
[[nodiscard]] bool MeshGatewayTokenNameMatchesGateway(std::string_view token_name,
                                                      std::string_view gateway_id);

}  // namespace corvane::validate
