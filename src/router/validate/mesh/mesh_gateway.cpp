/*
 * Validates the mesh site gateway section and gathers the network facts its policy check needs.
 * ValidateMeshGateway is the entry point: a disabled gateway gets warnings at most, while an
 * enabled one passes through settings, credentials, exports and policy in that order. The export
 * check returns the set of network ids that the policy check then takes as exported. Findings
 * collect in one shared Result, and a failed step does not stop the later ones, so one run reports
 * problems from all of them. The remaining functions are small rules on URLs, times, digests and
 * token names.
 */
#include "router/validate/mesh/mesh_gateway.h"

#include <algorithm>
#include <expected>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/netaddr/url.h"
#include "base/text.h"
#include "base/time.h"
#include "router/validate/detail/checks.h"
#include "router/validate/mesh/mesh_gateway_policy.h"
#include "router/validate/names.h"

namespace corvane::validate {
namespace {

constexpr std::string_view kGateway = "mesh.site_gateway";

// An empty value is "required when enabled"; any other must pass the id rule.
void CheckRequiredID(std::string_view key, std::string_view value, Result& result) {
  const std::string path = base::Sprintf("%s.%s", kGateway, key);
  if (value.empty()) {
    // Returning here gives an empty value one message instead of a second one from the id rule.
    result.AddErrorFragment(path, " is required when mesh.site_gateway.enabled is true");
    return;
  }
  result.Check(path, ValidateID(value));
}

// The settings are tested independently. The mesh interface is the only one of them that may be
// empty.
void CheckSettings(const config::MeshSiteGatewayConfig& gateway, Result& result) {
  if (gateway.coordinator_url.empty()) {
    result.AddErrorMessage(
        "mesh.site_gateway.coordinator_url is required when mesh.site_gateway.enabled is true");
  } else {
    result.Check("mesh.site_gateway.coordinator_url",
                 ValidateMeshGatewayHTTPSURL(gateway.coordinator_url));
  }
  CheckRequiredID("coordinator_id", gateway.coordinator_id, result);
  CheckRequiredID("router_gateway_id", gateway.router_gateway_id, result);
  CheckRequiredID("linked_peer_id", gateway.linked_peer_id, result);
  if (!gateway.mesh_interface.empty()) {
    result.Check("mesh.site_gateway.mesh_interface", ValidateInterfaceName(gateway.mesh_interface));
  }
  // A warning rather than an error, and the gateway's other checks still run.
  if (gateway.emergency_disabled) {
    result.AddWarningMessage(
        "mesh.site_gateway.emergency_disabled is true; Site Gateway resources will fail closed");
  }
}

bool IsRFC3339(std::string_view text) { return base::ParseRFC3339(text).has_value(); }

}  // namespace

void ValidateMeshGateway(const Lookup& lookup, const config::Config& normalized, Result& result) {
  const config::MeshSiteGatewayConfig& gateway = normalized.mesh.site_gateway;
  // Returning before the other checks means a half-filled section raises no errors while the
  // gateway is off; only ignored exports and resources are mentioned.
  if (!gateway.enabled) {
    if (!gateway.exported_networks.empty()) {
      result.AddWarningMessage(
          "mesh.site_gateway.exported_networks are ignored unless mesh.site_gateway.enabled is "
          "true");
    }
    if (!gateway.policy.resources.empty()) {
      result.AddWarningMessage(
          "mesh.site_gateway.policy.resources are ignored unless mesh.site_gateway.enabled is "
          "true");
    }
    return;
  }
  CheckSettings(gateway, result);
  ValidateMeshGatewayCredentials(gateway.credentials, gateway.router_gateway_id, result);
  // Both hold an entry per network: built only for an enabled gateway, the interfaces
  // only for exports, their only reader.
  const IdMap<std::string> interfaces = gateway.exported_networks.empty()
                                            ? IdMap<std::string>{}
                                            : MeshGatewayNetworkInterfaces(normalized.networks);
  // Built even without exports, because the policy check takes the leases as well.
  const MeshStaticLeaseMap leases = MeshGatewayStaticLeaseAddresses(normalized.networks);
  const IdSet exported = ValidateMeshGatewayExports(gateway.exported_networks, lookup.network_roles,
                                                    lookup.internal_prefixes, interfaces,
                                                    gateway.mesh_interface, result);
  const MeshGatewayPolicyInputs inputs{lookup, exported, leases};
  ValidateMeshGatewayPolicy(inputs, gateway, result);
}

// Unlike Lookup::network_interfaces, this map keeps empty ids and names, and a later network
// replaces an earlier one even with an empty name.
IdMap<std::string> MeshGatewayNetworkInterfaces(
    const std::vector<config::NetworkConfig>& networks) {
  IdMap<std::string> interfaces;
  for (const auto& network : networks) {
    interfaces.insert_or_assign(network.id, network.interface.name);
  }
  return interfaces;
}

MeshStaticLeaseMap MeshGatewayStaticLeaseAddresses(
    const std::vector<config::NetworkConfig>& networks) {
  // A later network with the same id replaces an earlier one, leases and all.
  std::vector<std::pair<std::string_view, size_t>> ids;
  // The views point into `networks`, so the ids are sorted without copying their text.
  ids.reserve(networks.size());
  for (size_t i = 0; i < networks.size(); ++i) ids.emplace_back(networks[i].id, i);
  // Pairs sort by id, then by index, so the last of a run of equal ids is the latest network. With
  // lan, guest, lan the order is (guest, 1), (lan, 0), (lan, 2), and the loop below skips (lan,
  // 0).
  std::sort(ids.begin(), ids.end());
  MeshStaticLeaseMap leases;
  using Entry = MeshStaticLeaseMap::Entry;
  std::vector<Entry>& entries = leases.by_network;
  for (size_t k = 0; k < ids.size(); ++k) {
    if (k + 1 < ids.size() && ids[k + 1].first == ids[k].first) continue;
    const config::NetworkConfig& network = networks[ids[k].second];
    for (const auto& lease : network.dhcp.static_leases) {
      if (!lease.id.empty() && !lease.ip.empty()) {
        entries.push_back({network.id, lease.id, lease.ip});
      }
    }
  }
  // Stable: of a network's leases sharing an id, the last one stays.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // The ip is left out of the comparison, so leases that differ only there count as equal and
    // keep their list order.
    return std::tie(a.network_id, a.lease_id) < std::tie(b.network_id, b.lease_id);
  });
  // Compacts in place: `kept` never passes `k`, so no unread entry is overwritten. If lease "a" of
  // lan occurs with .10 and then .11, the first is passed over and the second moves to slot 0.
  size_t kept = 0;
  for (size_t k = 0; k < entries.size(); ++k) {
    const bool replaced = k + 1 < entries.size() &&
                          entries[k + 1].network_id == entries[k].network_id &&
                          entries[k + 1].lease_id == entries[k].lease_id;
    if (!replaced) entries[kept++] = entries[k];
  }
  entries.resize(kept);
  // The same entries ordered by lease id first, which puts equal lease ids from different networks
  // side by side. It must be copied after the duplicates are gone; each pair is then unique and
  // the sort need not be stable.
  leases.any_network = entries;
  std::sort(leases.any_network.begin(), leases.any_network.end(),
            [](const Entry& a, const Entry& b) {
              return std::tie(a.lease_id, a.network_id) < std::tie(b.lease_id, b.network_id);
            });
  return leases;
}

// The token name matters only when a token is set; the token id and the expiry are checked whether
// or not there is one.
void ValidateMeshGatewayCredentials(const config::MeshGatewayCredentials& credentials,
                                    std::string_view router_gateway_id, Result& result) {
  // A token id with ':' carries the token's name and follows the coordinator's own form.
  if (!credentials.token_id.empty() && credentials.token_id.find(':') == std::string::npos) {
    result.Check("mesh.site_gateway.credentials.token_id", ValidateID(credentials.token_id));
  }
  if (!credentials.token.empty()) {
    const std::string name = MeshGatewayCredentialTokenName(credentials);
    if (name.empty()) {
      result.AddErrorMessage(
          "mesh.site_gateway.credentials.token_name is required when a Site Gateway token is "
          "configured");
    } else if (!MeshGatewayTokenNameMatchesGateway(name, router_gateway_id)) {
      result.AddErrorMessage(
          base::Sprintf("mesh.site_gateway.credentials.token_name must be %q or %q",
                        "site-gateway:" + std::string(router_gateway_id),
                        "router-gateway:" + std::string(router_gateway_id)));
    }
  }
  if (!credentials.expires_at.empty() && !IsRFC3339(credentials.expires_at)) {
    result.AddErrorMessage("mesh.site_gateway.credentials.expires_at must be RFC3339");
  }
}

// Returns the ids of enabled entries that name a known, non-WAN network. An id with another error,
// such as a prefix that is too wide, still enters the set; the error itself is already in the
// Result.
IdSet ValidateMeshGatewayExports(const std::vector<config::MeshGatewayNetworkExport>& exports,
                                 const IdMap<std::string>& network_roles,
                                 const IdMap<netaddr::Prefix>& internal_prefixes,
                                 const IdMap<std::string>& network_interfaces,
                                 std::string_view mesh_interface, Result& result) {
  IdSet exported;
  IdSet seen;
  for (size_t i = 0; i < exports.size(); ++i) {
    const config::MeshGatewayNetworkExport& entry = exports[i];
    const std::string path = IndexPath("mesh.site_gateway.exported_networks", i);
    const std::string& id = entry.network_id;
    if (id.empty()) {
      result.AddErrorFragment(path, ".network_id is required");
      continue;
    }
    result.Check(path + ".network_id", ValidateID(id));
    // A duplicate is reported but not skipped. If lan is listed first disabled and then enabled,
    // the second entry gets the error and still exports lan.
    if (!seen.insert(id).second) {
      result.AddErrorMessage(
          base::Sprintf("%s.network_id duplicates exported network %q", path, id));
    }
    auto role = network_roles.find(id);
    if (role == network_roles.end()) {
      result.AddErrorFragment(path, ".network_id must reference a configured network");
      continue;
    }
    const bool wan = role->second == detail::kWAN;
    if (wan) result.AddErrorFragment(path, ".network_id must not export a WAN network");
    // A disabled entry is checked up to this point: its id, duplicates, the reference and the WAN
    // rule. The rules below concern only what is really exported.
    if (!entry.enabled) continue;
    // Without the test for an empty mesh interface, a network with no interface name would match
    // an unset one.
    if (auto itf = network_interfaces.find(id); !mesh_interface.empty() &&
                                                itf != network_interfaces.end() &&
                                                itf->second == mesh_interface) {
      result.AddErrorFragment(path,
                              ".network_id must not export the configured mesh interface network");
    }
    if (auto prefix = internal_prefixes.find(id); prefix != internal_prefixes.end()) {
      ValidateMeshGatewayExportCIDR(path + ".network_id", prefix->second, result);
    }
    if (!wan) exported.insert(id);
  }
  return exported;
}

void ValidateMeshGatewayExportCIDR(std::string_view path, const netaddr::Prefix& prefix,
                                   Result& result) {
  const netaddr::Prefix network = prefix.Masked();
  if (network.Bits() == 0) {
    result.AddErrorFragment(path, " must not export a default route");
    return;
  }
  if (!network.Addr().IsPrivate()) {
    result.AddErrorFragment(path, " must export a private LAN/OPT CIDR");
  }
  if (network.Addr().Is4() && network.Bits() < 16) {
    result.AddErrorFragment(path, " IPv4 export prefix must be /16 or narrower");
  } else if (network.Addr().Is6() && network.Bits() < 64) {
    result.AddErrorFragment(path, " IPv6 export prefix must be /64 or narrower");
  }
}

// The order picks the message: text without a scheme or host is "not absolute", and only a
// complete URL is told to use https.
base::Status ValidateMeshGatewayHTTPSURL(std::string_view text) {
  auto url = netaddr::ParseURL(text);
  if (!url.has_value() || url->scheme.empty() || url->Hostname().empty()) {
    return detail::Fail("must be an absolute HTTPS URL");
  }
  if (url->scheme != "https") return detail::Fail("must use https");
  if (url->user.has_value()) {
    // A user part that is blank throughout is let through, but an empty name with a password
    // present gives ":" and is refused.
    std::string info = url->user->username;
    if (url->user->has_password) info.append(":").append(url->user->password);
    if (!base::TrimSpace(info).empty()) return detail::Fail("must not include userinfo");
  }
  return {};
}

// Empty means not set and is accepted.
void ValidateOptionalRFC3339(std::string_view path, std::string_view text, Result& result) {
  if (!text.empty() && !IsRFC3339(text)) result.AddErrorFragment(path, " must be RFC3339");
}

bool IsValidSHA256Digest(std::string_view text) {
  text = base::TrimSpace(text);
  // The prefix is optional and matches in any letter case. With it, 71 characters shrink to the 64
  // hex digits required below; a blank after the colon is not trimmed and fails.
  if (text.size() > 6 && base::AsciiEqualFold(text.substr(0, 7), "sha256:")) text.remove_prefix(7);
  return text.size() == 64 && std::all_of(text.begin(), text.end(), base::IsAsciiHex);
}

// An explicit token_name wins. Otherwise a token id such as "site-gateway:gw1" serves as the name,
// while an id without ':' gives an empty result, which the credentials check reports as a missing
// name.
std::string MeshGatewayCredentialTokenName(const config::MeshGatewayCredentials& credentials) {
  std::string_view name = base::TrimSpace(credentials.token_name);
  if (!name.empty()) return std::string(name);
  if (credentials.token_id.find(':') != std::string::npos) {
    return std::string(base::TrimSpace(credentials.token_id));
  }
  return {};
}

bool MeshGatewayTokenNameMatchesGateway(std::string_view token_name, std::string_view gateway_id) {
  token_name = base::TrimSpace(token_name);
  gateway_id = base::TrimSpace(gateway_id);
  // Without this, an empty gateway id would accept the bare text "site-gateway:".
  if (token_name.empty() || gateway_id.empty()) return false;
  auto named = [&](std::string_view prefix) {
    // The length test leaves no room between prefix and id. For "gw1" the name must have 13 + 3 =
    // 16 characters, so "site-gateway:x-gw1" with 18 fails although both ends match.
    return token_name.size() == prefix.size() + gateway_id.size() &&
           token_name.starts_with(prefix) && token_name.ends_with(gateway_id);
  };
  return named("site-gateway:") || named("router-gateway:");
}

}  // namespace corvane::validate
