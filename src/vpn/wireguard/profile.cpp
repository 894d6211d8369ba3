/*
 * Turns one enabled peer of an enabled interface, together with the private key sent by the
 * caller, into a WireGuard client file, its file name and a QR image of the same text.
 * ClientConfig drives the work on a normalised copy of the configuration: it finds the peer,
 * checks that the key belongs to it, settles addresses, routes and DNS, and only then writes the
 * text. An empty endpoint, DNS list or allowed list in the request is filled from the
 * configuration. The first failing check ends the call, so the order of the steps decides which
 * error a caller sees.
 */
#include "vpn/wireguard/profile.h"

#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/qrcode/qrcode.h"
#include "base/text.h"
#include "config/config.h"
#include "config/normalize.h"
#include "vpn/wireguard/checks.h"
#include "vpn/wireguard/keys.h"
#include "vpn/wireguard/selectors.h"

namespace corvane::wireguard {
namespace {

using Strings = std::vector<std::string>;

base::Error ProfileError(std::string text) { return base::Error(std::move(text)); }

// Borrowed pointers into the Config given to FindPeer, valid only while that Config lives
// unchanged. Both are set or both are null, so testing peer alone is enough.
struct Found {
  const config::WireGuardInterface* iface = nullptr;
  const config::WireGuardPeer* peer = nullptr;
};

Found FindPeer(const config::Config& cfg, std::string_view interface_id, std::string_view peer_id) {
  for (const config::WireGuardInterface& iface : cfg.vpn.wireguard.interfaces) {
    // A disabled interface is passed over even when its id matches, so a later enabled one with
    // the same id can still be found.
    if (!iface.enabled || iface.id != interface_id) continue;
    for (const config::WireGuardPeer& peer : iface.peers) {
      if (peer.enabled && peer.id == peer_id) return Found{&iface, &peer};
    }
    // The first enabled interface with the id settles the search: a peer missing there is not
    // looked for under a later duplicate.
    break;
  }
  return {};
}

std::string Join(const Strings& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

std::expected<Strings, base::Error> ClientAllowedIPs(const config::Config& cfg,
                                                     const config::WireGuardPeer& peer,
                                                     const Strings& requested) {
  // In falling priority, each source with the prefix for its resolve errors, so the message tells
  // which list was wrong.
  const std::pair<const Strings*, std::string_view> sources[] = {
      {&requested, "client allowed_ips: %w"},
      {&peer.client_allowed_ips, "peer client_allowed_ips: %w"},
      {&peer.allowed_networks, "peer allowed_networks: %w"},
  };
  for (const auto& [selectors, wrap] : sources) {
    auto resolved = ResolveNetworkSelectorsStrict(*selectors, cfg);
    // A selector that fails to resolve ends the call rather than falling through, so a bad request
    // is not quietly replaced by the peer's own lists.
    if (!resolved) return std::unexpected(base::Errorf(wrap, resolved.error()));
    // Emptiness is judged after resolving. The first list that yields something wins whole; the
    // lists are not merged, and later ones are not even resolved.
    if (resolved->empty()) continue;
    if (auto valid = ValidateClientAllowedIPs(*resolved); !valid) {
      return std::unexpected(valid.error());
    }
    return resolved;
  }
  return std::unexpected(ProfileError("client allowed_ips or peer allowed_networks is required"));
}

// Borrows strings and lists that must outlive the ProfileText call. The three list pointers may
// not be null, since ProfileText dereferences them all.
struct ProfileLines {
  std::string_view private_key;
  const Strings* addresses;
  const Strings* dns;
  std::string_view server_public_key;
  std::string_view preshared_key;
  std::string_view endpoint;
  const Strings* allowed_ips;
  int64_t persistent_keepalive;
};

std::string ProfileText(const ProfileLines& p) {
  std::string out;
  base::AppendLine(out, "[Interface]");
  base::AppendLine(out, base::Sprintf("PrivateKey = %s", p.private_key));
  base::AppendLine(out, "Address = " + Join(*p.addresses));
  if (!p.dns->empty()) base::AppendLine(out, "DNS = " + Join(*p.dns));
  base::AppendLine(out, "");
  base::AppendLine(out, "[Peer]");
  base::AppendLine(out, base::Sprintf("PublicKey = %s", p.server_public_key));
  if (!p.preshared_key.empty())
    base::AppendLine(out, base::Sprintf("PresharedKey = %s", p.preshared_key));
  base::AppendLine(out, base::Sprintf("Endpoint = %s", p.endpoint));
  base::AppendLine(out, "AllowedIPs = " + Join(*p.allowed_ips));
  // Zero or less leaves the line out, which WireGuard takes as keepalive off; 25 gives
  // "PersistentKeepalive = 25".
  if (p.persistent_keepalive > 0) {
    base::AppendLine(out, base::Sprintf("PersistentKeepalive = %d", p.persistent_keepalive));
  }
  return out;
}

// The checks that name the peer: its key, the router's key and the endpoint.
struct PeerKeys {
  std::string server_public_key;
  std::string endpoint;
};

std::expected<PeerKeys, base::Error> CheckPeerKeys(const Found& found,
                                                   std::string_view client_public_key,
                                                   const ClientConfigRequest& request) {
  // A key pair from another device stops here; with it the profile would look complete, but the
  // router would not recognise the client in the handshake.
  if (client_public_key != found.peer->public_key) {
    return std::unexpected(
        ProfileError("client private_key does not match configured peer public_key"));
  }
  auto server = PublicKeyFromPrivate(found.iface->private_key);
  if (!server) return std::unexpected(base::Errorf("server private_key: %w", server.error()));
  // An endpoint of only spaces trims to nothing and falls back to the interface's.
  // ValidateEndpoint then sees whichever was chosen, so a configured endpoint is checked too.
  std::string endpoint(base::TrimSpace(request.endpoint));
  if (endpoint.empty()) endpoint = found.iface->endpoint;
  if (endpoint.empty()) return std::unexpected(ProfileError("client endpoint is required"));
  if (auto valid = ValidateEndpoint(endpoint); !valid) {
    return std::unexpected(base::Errorf("client endpoint: %w", valid.error()));
  }
  return PeerKeys{std::move(*server), std::move(endpoint)};
}

}  // namespace

std::expected<ClientProfile, base::Error> ClientConfig(const config::Config& cfg,
                                                       const ClientConfigRequest& request) {
  // Only the WireGuard section and the networks are read.
  const config::Config normalized = config::NormalizeWithoutDomainLists(cfg);
  const std::string_view private_key = base::TrimSpace(request.private_key);
  if (private_key.empty()) return std::unexpected(ProfileError("client private_key is required"));
  auto client_public_key = PublicKeyFromPrivate(private_key);
  if (!client_public_key) {
    return std::unexpected(base::Errorf("client private_key: %w", client_public_key.error()));
  }
  // The result points into normalized, so that copy has to stay in scope until the profile is
  // filled in.
  const Found found = FindPeer(normalized, request.interface_id, request.peer_id);
  if (found.peer == nullptr) {
    return std::unexpected(base::Error(base::Sprintf("WireGuard peer %q on interface %q not found",
                                                     request.peer_id, request.interface_id)));
  }
  auto keys = CheckPeerKeys(found, *client_public_key, request);
  if (!keys) return std::unexpected(keys.error());
  const config::WireGuardPeer& peer = *found.peer;
  // client_addresses replaces allowed_ips as a whole; one entry in it is enough for allowed_ips to
  // be ignored.
  const Strings addresses =
      peer.client_addresses.empty() ? peer.allowed_ips : peer.client_addresses;
  if (addresses.empty()) {
    return std::unexpected(ProfileError("peer client_addresses or allowed_ips is required"));
  }
  if (auto valid = ValidateClientAddresses(addresses); !valid) {
    return std::unexpected(valid.error());
  }
  auto allowed_ips = ClientAllowedIPs(normalized, peer, request.allowed_ips);
  if (!allowed_ips) return std::unexpected(allowed_ips.error());
  // The fallback looks at the normalised list, not the raw one. If the peer has no dns either, the
  // list stays empty and ProfileText writes no DNS line.
  Strings dns = NormalizeStringSlice(request.dns);
  if (dns.empty()) dns = peer.dns;
  if (auto valid = ValidateDNSServers(dns); !valid) return std::unexpected(valid.error());

  ClientProfile profile;
  profile.interface_id = found.iface->id;
  profile.peer_id = peer.id;
  profile.config = ProfileText({.private_key = private_key,
                                .addresses = &addresses,
                                .dns = &dns,
                                .server_public_key = keys->server_public_key,
                                .preshared_key = peer.preshared_key,
                                .endpoint = keys->endpoint,
                                .allowed_ips = &*allowed_ips,
                                .persistent_keepalive = peer.persistent_keepalive});
  profile.filename = SanitizeFilename("vantel-" + found.iface->id + "-" + peer.id + ".conf");
  // Encodes the finished text, so the image and the config field carry the same profile. A
  // rendering failure fails the whole call; no profile is returned without its image.
  auto qr = qrcode::PNGBase64(profile.config, kClientQRPixels);
  if (!qr) return std::unexpected(base::Errorf("render client QR code: %w", qr.error()));
  profile.qr_png_base64 = std::move(*qr);
  return profile;
}

}  // namespace corvane::wireguard
