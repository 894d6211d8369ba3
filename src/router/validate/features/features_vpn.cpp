/*
 * Validates the OpenVPN servers and clients and the IPsec tunnels of a normalised configuration,
 * adding every problem found to the caller's Result instead of stopping at the first. The two list
 * walkers build an indexed path for each entry, report it if it is enabled, check its id and pass
 * it to helpers for the remaining fields. Those helpers demand missing values just from enabled
 * entries but judge the form of values that are present in any entry. Errors that lack a path go
 * through Result::Check, while those of ValidateNetworkPrefix already contain it and are added
 * unchanged. Messages appear in the order of the calls, which the tests compare exactly.
 */
#include "router/validate/features/features_vpn.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "base/format.h"
#include "router/validate/features/detail/feature_checks.h"
#include "router/validate/features/features.h"
#include "router/validate/features/features_ha.h"
#include "router/validate/names.h"

namespace corvane::validate {
namespace {

// Lets 0 through without a message, although the text names 1 as the lowest port. -1 and 65536 are
// both reported; the 64-bit parameter keeps such values from wrapping into the valid range before
// the test.
void CheckPort(const std::string& path, int64_t port, Result& result) {
  if (port != 0 && (port < 1 || port > 65535)) {
    result.AddErrorFragment(path, ".port must be between 1 and 65535");
  }
}

// Neither key or just one of them passes. The fragment starts with a blank and not a dot because
// the fault belongs to the entry as a whole, as in "vpn.openvpn.servers[0] must not set both ...".
void CheckTLSKeys(const std::string& path, const std::string& tls_auth_key,
                  const std::string& tls_crypt_key, Result& result) {
  if (!tls_auth_key.empty() && !tls_crypt_key.empty()) {
    result.AddErrorFragment(path, " must not set both tls_auth_key and tls_crypt_key");
  }
}

// Reports each bad entry under its own index: "bogus" as the first remote network of the first
// tunnel gives "vpn.ipsec.tunnels[0].remote_networks[0] must be a valid CIDR prefix". The path
// goes into ValidateNetworkPrefix, so the finished text must not be prefixed again. An empty list
// adds nothing.
void CheckPrefixList(const std::string& list_path, const std::vector<std::string>& values,
                     Result& result) {
  for (size_t k = 0; k < values.size(); ++k) {
    auto status = ValidateNetworkPrefix(IndexPath(list_path, k), values[k]);
    if (!status.has_value()) result.AddErrorMessage(status.error().Text());
  }
}

// The braced list a caller passes as allowed lives until that call ends, so it may be read here
// but must not be stored for later.
void CheckEntries(const std::string& list_path, const std::vector<std::string>& values,
                  std::initializer_list<std::string_view> allowed, Result& result) {
  for (size_t k = 0; k < values.size(); ++k) {
    result.Check(IndexPath(list_path, k), OneOf(values[k], allowed));
  }
}

void CheckServer(const std::string& path, const config::OpenVPNServer& server,
                 const IdMap<std::string>& interface_owners, Result& result) {
  result.Check(path + ".mode", OneOf(server.mode, {"remote_access", "site_to_site"}));
  result.Check(path + ".protocol", OneOf(server.protocol, {"udp", "tcp"}));
  CheckPort(path, server.port, result);
  // Empty is accepted without a message. A value that is set must match a configured network or
  // interface, whether or not the server is enabled.
  if (!server.listen_interface.empty() &&
      !IsNetworkOrInterfaceReference(server.listen_interface, interface_owners)) {
    result.AddError(path + ".listen_interface",
                    "must reference a configured network id or interface name");
  }
  // This condition and the next exclude each other, so tunnel_network yields either the "required"
  // message or a form error, not both. A disabled draft may leave it empty, but a malformed value
  // is reported even there.
  if (server.enabled && server.tunnel_network.empty()) {
    result.AddErrorFragment(path, ".tunnel_network is required when enabled");
  }
  if (!server.tunnel_network.empty()) {
    auto status = ValidateNetworkPrefix(path + ".tunnel_network", server.tunnel_network);
    if (!status.has_value()) result.AddErrorMessage(status.error().Text());
  }
  result.Check(path + ".auth_mode",
               OneOf(server.auth_mode, {"certificate", "local_user", "external"}));
  if (server.enabled && server.ca_ref.empty()) {
    result.AddErrorFragment(path, ".ca_ref is required when enabled");
  }
  if (server.enabled && server.certificate_ref.empty()) {
    result.AddErrorFragment(path, ".certificate_ref is required when enabled");
  }
  CheckTLSKeys(path, server.tls_auth_key, server.tls_crypt_key, result);
  CheckPrefixList(path + ".push_routes", server.push_routes, result);
  // Entries must be plain addresses, not host names. The message gives the position, such as
  // dns[1], and leaves out the value.
  for (size_t k = 0; k < server.dns.size(); ++k) {
    if (!netaddr::ParseAddr(server.dns[k]).has_value()) {
      result.AddErrorMessage(base::Sprintf("%s.dns[%d] must be a valid IP address", path, k));
    }
  }
}

void CheckClient(const std::string& path, const config::OpenVPNClient& client, Result& result) {
  if (client.enabled && client.remote.empty()) {
    result.AddErrorFragment(path, ".remote is required when enabled");
  }
  // Skipped when empty so that an enabled client without a remote gets the "required" message
  // alone, and a disabled one gets none. The port has its own field and check.
  if (!client.remote.empty()) result.Check(path + ".remote", ValidateHostOrAddress(client.remote));
  result.Check(path + ".protocol", OneOf(client.protocol, {"udp", "tcp"}));
  CheckPort(path, client.port, result);
  result.Check(path + ".auth_mode",
               OneOf(client.auth_mode, {"certificate", "username_password", "external"}));
  // One message covers both credentials: it appears if either is missing and does not tell which.
  // A client with a password but no username gets it; a disabled client or another auth_mode does
  // not.
  if (client.enabled && client.auth_mode == "username_password" &&
      (client.username.empty() || client.password.empty())) {
    result.AddErrorFragment(
        path, ".username and password are required for username_password auth when enabled");
  }
  CheckTLSKeys(path, client.tls_auth_key, client.tls_crypt_key, result);
  CheckPrefixList(path + ".routes", client.routes, result);
}

// Each method demands its own material from an enabled tunnel: psk needs pre_shared_key,
// certificate needs certificate_ref. An unknown auth_method matches neither condition, so it
// produces the value-set error without a misleading follow-up about a missing key.
void CheckTunnelEndpointAndAuth(const std::string& path, const config::IPsecTunnel& tunnel,
                                Result& result) {
  if (tunnel.enabled && tunnel.remote_endpoint.empty()) {
    result.AddErrorFragment(path, ".remote_endpoint is required when enabled");
  }
  if (!tunnel.remote_endpoint.empty()) {
    result.Check(path + ".remote_endpoint", ValidateHostOrAddress(tunnel.remote_endpoint));
  }
  result.Check(path + ".auth_method", OneOf(tunnel.auth_method, {"psk", "certificate"}));
  if (tunnel.enabled && tunnel.auth_method == "psk" && tunnel.pre_shared_key.empty()) {
    result.AddErrorFragment(path, ".pre_shared_key is required for psk auth when enabled");
  }
  if (tunnel.enabled && tunnel.auth_method == "certificate" && tunnel.certificate_ref.empty()) {
    result.AddErrorFragment(path, ".certificate_ref is required for certificate auth when enabled");
  }
}

// A local network may be given as a configured network id or as a CIDR prefix, while a remote one
// must be a prefix. Writing "lan" is therefore possible in local_networks but is reported as an
// invalid prefix in remote_networks.
void CheckTunnelNetworks(const std::string& path, const config::IPsecTunnel& tunnel,
                         const IdMap<std::string>& network_roles,
                         const IdMap<netaddr::Prefix>& internal_prefixes, Result& result) {
  if (tunnel.enabled && tunnel.local_networks.empty()) {
    result.AddErrorFragment(path, ".local_networks requires at least one network when enabled");
  }
  if (tunnel.enabled && tunnel.remote_networks.empty()) {
    result.AddErrorFragment(path, ".remote_networks requires at least one network when enabled");
  }
  for (size_t k = 0; k < tunnel.local_networks.size(); ++k) {
    const std::string& local = tunnel.local_networks[k];
    const std::string entry_path = IndexPath(path + ".local_networks", k);
    // The id lookup comes first and decides how the entry is read. A known id absent from
    // internal_prefixes, such as a WAN network, gets the LAN/OPT message. A misspelt id is not
    // found here and ends up reported as an invalid CIDR prefix.
    if (network_roles.contains(local)) {
      if (!internal_prefixes.contains(local)) {
        result.AddErrorFragment(entry_path,
                                " must reference a LAN/OPT network with an IPv4/IPv6 prefix");
      }
      // Without this, a valid id such as "lan" would go on to the prefix parser and be rejected
      // there.
      continue;
    }
    auto status = ValidateNetworkPrefix(entry_path, local);
    if (!status.has_value()) result.AddErrorMessage(status.error().Text());
  }
  CheckPrefixList(path + ".remote_networks", tunnel.remote_networks, result);
}

}  // namespace

void ValidateOpenVPN(const IdMap<std::string>& interface_owners, const config::Config& normalized,
                     Result& result) {
  // Kept across the whole loop so that an id can be compared with those of earlier servers.
  // Clients get a set of their own below, so a server and a client may share an id.
  IdSet servers;
  const auto& server_list = normalized.vpn.openvpn.servers;
  for (size_t i = 0; i < server_list.size(); ++i) {
    const std::string path = IndexPath("vpn.openvpn.servers", i);
    // Does not end the checks for this entry. An enabled server without ca_ref gets this message
    // first and the "required when enabled" ones after it.
    if (server_list[i].enabled) {
      result.AddErrorFragment(path,
                              ".enabled requires the OpenVPN adapter before live apply; keep this "
                              "server disabled as a validated draft");
    }
    detail::CheckElementID(path, server_list[i].id, ".id duplicates another OpenVPN server",
                           servers, result);
    CheckServer(path, server_list[i], interface_owners, result);
  }
  IdSet clients;
  const auto& client_list = normalized.vpn.openvpn.clients;
  for (size_t i = 0; i < client_list.size(); ++i) {
    const std::string path = IndexPath("vpn.openvpn.clients", i);
    if (client_list[i].enabled) {
      result.AddErrorFragment(path,
                              ".enabled requires the OpenVPN adapter before live apply; keep this "
                              "client disabled as a validated draft");
    }
    detail::CheckElementID(path, client_list[i].id, ".id duplicates another OpenVPN client",
                           clients, result);
    CheckClient(path, client_list[i], result);
  }
}

// Reports per tunnel in a fixed order: enabled, id, mode and version, endpoint and authentication,
// networks, then the two proposals and dpd_action. All messages of one tunnel come before those of
// the next.
void ValidateIPsec(const IdMap<std::string>& network_roles,
                   const IdMap<netaddr::Prefix>& internal_prefixes,
                   const config::Config& normalized, Result& result) {
  IdSet seen;
  const auto& tunnels = normalized.vpn.ipsec.tunnels;
  for (size_t i = 0; i < tunnels.size(); ++i) {
    const config::IPsecTunnel& tunnel = tunnels[i];
    const std::string path = IndexPath("vpn.ipsec.tunnels", i);
    if (tunnel.enabled) {
      result.AddErrorFragment(path,
                              ".enabled requires the IPsec/strongSwan adapter before live apply; "
                              "keep this tunnel disabled as a validated draft");
    }
    detail::CheckElementID(path, tunnel.id, ".id duplicates another IPsec tunnel", seen, result);
    result.Check(path + ".mode", OneOf(tunnel.mode, {"site_to_site", "road_warrior"}));
    result.Check(path + ".ike_version", OneOf(tunnel.ike_version, {"ikev1", "ikev2"}));
    CheckTunnelEndpointAndAuth(path, tunnel, result);
    CheckTunnelNetworks(path, tunnel, network_roles, internal_prefixes, result);
    // Both proposals share the same value sets and differ just in the path, so a value added to
    // ValidateIPsecProposal becomes valid for IKE and ESP alike.
    ValidateIPsecProposal(path + ".ike_proposal", tunnel.ike_proposal, result);
    ValidateIPsecProposal(path + ".esp_proposal", tunnel.esp_proposal, result);
    // The guard makes dpd_action optional. mode and ike_version above have none, so an empty value
    // there does reach OneOf.
    if (!tunnel.dpd_action.empty()) {
      result.Check(path + ".dpd_action",
                   OneOf(tunnel.dpd_action, {"restart", "clear", "hold", "none"}));
    }
  }
}

void ValidateIPsecProposal(std::string_view path, const config::IPsecProposal& proposal,
                           Result& result) {
  // Copied into a string because the suffixes below are joined with +, which std::string supports
  // and a string_view with a literal traditionally does not.
  const std::string base_path(path);
  CheckEntries(base_path + ".encryption", proposal.encryption,
               {"aes128", "aes192", "aes256", "chacha20poly1305"}, result);
  CheckEntries(base_path + ".integrity", proposal.integrity, {"sha1", "sha256", "sha384", "sha512"},
               result);
  CheckEntries(base_path + ".dh_groups", proposal.dh_groups,
               {"modp2048", "modp3072", "modp4096", "ecp256", "ecp384", "ecp521"}, result);
}

}  // namespace corvane::validate
