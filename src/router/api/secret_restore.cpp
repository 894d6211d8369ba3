/*
 * Puts stored secrets back where a posted configuration carries redaction markers.
 * ResolveConfigSecrets normalises the post, clears credentials the provider kind does not use and
 * loads the store if a marker is left. RestoreConfigSecrets then finds the stored counterpart of
 * each marked object and copies the secret over, and a last scan turns any surviving marker into
 * an error. The list helpers build their lookup indexes at the first marked element, so a list
 * without markers costs one walk. Those indexes point into the stored lists, which must not change
 * meanwhile.
 */
#include "router/api/secret_restore.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "config/config.h"
#include "config/normalize.h"
#include "router/api/config_secrets.h"

namespace corvane::api {

const base::Error kErrRedactedSecretUnresolved("redacted secret could not be resolved");

namespace {

// The first element of a stored list for each non-empty key, so that every search takes
// the first hit in list order at the cost of one walk.
template <typename T>
class FirstByKey {
 public:
  template <typename KeyOf>
  FirstByKey(const std::vector<T>& list, KeyOf key_of) {
    for (const T& element : list) {
      std::string key = key_of(element);
      // emplace keeps an entry that is already there, so of two elements with id "a" the earlier
      // one is found. Empty keys are left out, or two objects that both lack an id would match
      // each other.
      if (!key.empty()) first_.emplace(std::move(key), &element);
    }
  }
  [[nodiscard]] const T* Find(const std::string& key) const {
    if (key.empty()) return nullptr;
    auto it = first_.find(key);
    return it == first_.end() ? nullptr : it->second;
  }

 private:
  // Points into the list given to the constructor, so that list must outlive the index and must
  // not be resized.
  std::unordered_map<std::string, const T*> first_;
};

template <typename T>
std::string IDKey(const T& element) {
  return base::Trimmed(element.id);
}

// The restore rule once the stored object was found and its identity holds.
void RestoreField(std::string& posted, const std::string& stored) {
  // An empty stored value leaves the marker in place, so ResolveConfigSecrets reports it instead
  // of accepting an empty secret.
  if (IsRedactedSecret(posted) && !stored.empty()) posted = stored;
}

template <typename T, typename... Fields>
bool AnyMarker(const T& element, Fields... fields) {
  return (IsRedactedSecret(element.*fields) || ...);
}

// The lists whose objects are found by id alone, their secret fields restored in order.
template <typename T, typename... Fields>
void RestoreByID(std::vector<T>& posted, const std::vector<T>& stored, Fields... fields) {
  std::optional<FirstByKey<T>> by_id;
  for (T& element : posted) {
    if (!AnyMarker(element, fields...)) continue;
    if (!by_id) by_id.emplace(stored, IDKey<T>);
    // RestoreField looks at each field by itself, so a newly posted password survives beside a
    // marked key of the same object. Without a match the markers stay.
    if (const T* match = by_id->Find(IDKey(element))) {
      (RestoreField(element.*fields, match->*fields), ...);
    }
  }
}

// Finding the network is not enough: the password goes back only if the session it belongs to is
// unchanged, compared by parent, user, service and concentrator with letter case counting. A side
// without PPPoE gives false, which is what lets RestoreNetworks dereference both sides afterwards.
bool SamePPPoESecretIdentity(const config::NetworkConfig& stored,
                             const config::NetworkConfig& posted) {
  const auto& a = stored.interface.pppoe;
  const auto& b = posted.interface.pppoe;
  return a && b && EqualTrimmed(a->parent, b->parent) && EqualTrimmed(a->username, b->username) &&
         EqualTrimmed(a->service_name, b->service_name) && EqualTrimmed(a->ac_name, b->ac_name);
}

void RestoreNetworks(std::vector<config::NetworkConfig>& posted,
                     const std::vector<config::NetworkConfig>& stored) {
  using config::NetworkConfig;
  std::optional<FirstByKey<NetworkConfig>> by_id;
  std::optional<FirstByKey<NetworkConfig>> by_name;
  for (NetworkConfig& network : posted) {
    if (!network.interface.pppoe || !IsRedactedSecret(network.interface.pppoe->password)) continue;
    // Both indexes are filled together, so testing by_id covers by_name too.
    if (!by_id) {
      by_id.emplace(stored, IDKey<NetworkConfig>);
      by_name.emplace(stored,
                      [](const NetworkConfig& n) { return base::Trimmed(n.interface.name); });
    }
    const NetworkConfig* match = by_id->Find(IDKey(network));
    // The name is tried only when no id matches. An id match that then fails the identity check is
    // final; the name does not get a second try.
    if (match == nullptr) match = by_name->Find(base::Trimmed(network.interface.name));
    if (match == nullptr || !SamePPPoESecretIdentity(*match, network)) continue;
    RestoreField(network.interface.pppoe->password, match->interface.pppoe->password);
  }
}

// Joins kind and host in lower case, so "DuckDNS" with " X.example " gives "duckdns|x.example".
// When both are blank the bare "|" becomes an empty key, which FirstByKey ignores; with one of
// them blank the key still counts.
std::string ProviderHostKey(const config::DynamicDNSProvider& provider) {
  std::string key = base::ToLower(base::TrimSpace(provider.provider));
  key += '|';
  key += base::ToLower(base::TrimSpace(provider.hostname));
  return key == "|" ? std::string() : key;
}

// Kind and hostname are compared without letter case, but user name and zone id with it: "User"
// and "user" are different accounts here.
bool SameDynamicDNSSecretIdentity(const config::DynamicDNSProvider& stored,
                                  const config::DynamicDNSProvider& posted) {
  return EqualFoldTrimmed(stored.provider, posted.provider) &&
         EqualFoldTrimmed(stored.hostname, posted.hostname) &&
         EqualTrimmed(stored.username, posted.username) &&
         EqualTrimmed(stored.zone_id, posted.zone_id);
}

void RestoreDynamicDNS(std::vector<config::DynamicDNSProvider>& posted,
                       const std::vector<config::DynamicDNSProvider>& stored) {
  using config::DynamicDNSProvider;
  std::optional<FirstByKey<DynamicDNSProvider>> by_id;
  std::optional<FirstByKey<DynamicDNSProvider>> by_host;
  for (DynamicDNSProvider& provider : posted) {
    if (!AnyMarker(provider, &DynamicDNSProvider::password, &DynamicDNSProvider::token)) continue;
    if (!by_id) {
      by_id.emplace(stored, IDKey<DynamicDNSProvider>);
      by_host.emplace(stored, ProviderHostKey);
    }
    const DynamicDNSProvider* match = by_id->Find(IDKey(provider));
    if (match == nullptr) match = by_host->Find(ProviderHostKey(provider));
    if (match == nullptr) continue;
    // Neither password nor token is part of the identity, so restoring the password cannot change
    // the outcome of the same check for the token.
    if (SameDynamicDNSSecretIdentity(*match, provider)) {
      RestoreField(provider.password, match->password);
    }
    if (SameDynamicDNSSecretIdentity(*match, provider)) RestoreField(provider.token, match->token);
  }
}

// The stored WireGuard peers, searchable by id and public key within one interface and by
// public key across all interfaces.
class StoredWireGuard {
 public:
  explicit StoredWireGuard(const std::vector<config::WireGuardInterface>& interfaces)
      : by_id_(interfaces, IDKey<config::WireGuardInterface>),
        by_name_(interfaces,
                 [](const config::WireGuardInterface& i) { return base::Trimmed(i.name); }) {
    for (const auto& iface : interfaces) {
      for (const auto& peer : iface.peers) {
        std::string key = base::Trimmed(peer.public_key);
        // Interfaces are walked in list order, so a public key stored under several interfaces
        // resolves to the first peer that has it.
        if (!key.empty()) peers_by_key_.emplace(std::move(key), &peer);
      }
    }
  }

  // Id first, then name, with no further identity check: the private key is restored to a renamed
  // interface that kept its id, and to one with a new id that kept its name.
  [[nodiscard]] const config::WireGuardInterface* Interface(
      const config::WireGuardInterface& posted) const {
    const auto* match = by_id_.Find(IDKey(posted));
    return match != nullptr ? match : by_name_.Find(base::Trimmed(posted.name));
  }

  // Looks in the matched interface first, but takes that peer only if its public key equals the
  // posted one. Otherwise the key is searched across all interfaces, which lets a peer that moved
  // to another interface keep its preshared key. A posted peer without a public key finds nothing,
  // even when its id matches.
  [[nodiscard]] const config::WireGuardPeer* Peer(const config::WireGuardInterface* stored_iface,
                                                  const config::WireGuardPeer& posted) const {
    const std::string key = base::Trimmed(posted.public_key);
    if (stored_iface != nullptr) {
      const config::WireGuardPeer* found = PeerInInterface(*stored_iface, posted, key);
      if (found != nullptr && !key.empty() && base::Trimmed(found->public_key) == key) return found;
    }
    if (key.empty()) return nullptr;
    auto it = peers_by_key_.find(key);
    return it == peers_by_key_.end() ? nullptr : it->second;
  }

 private:
  // An id match wins over a key match, even one seen earlier. With stored peers (a, K1) and (b,
  // K2), a posted peer with id b and key K1 first sets by_key to a, then returns b. Peer rejects b
  // because K2 is not K1 and falls back to its search by key.
  static const config::WireGuardPeer* PeerInInterface(const config::WireGuardInterface& iface,
                                                      const config::WireGuardPeer& posted,
                                                      const std::string& key) {
    const std::string id = IDKey(posted);
    const config::WireGuardPeer* by_key = nullptr;
    for (const auto& peer : iface.peers) {
      if (!id.empty() && IDKey(peer) == id) return &peer;
      if (by_key == nullptr && !key.empty() && base::Trimmed(peer.public_key) == key)
        by_key = &peer;
    }
    return by_key;
  }

  FirstByKey<config::WireGuardInterface> by_id_;
  FirstByKey<config::WireGuardInterface> by_name_;
  std::unordered_map<std::string, const config::WireGuardPeer*> peers_by_key_;
};

bool HasWireGuardMarker(const config::WireGuardInterface& iface) {
  if (IsRedactedSecret(iface.private_key)) return true;
  for (const auto& peer : iface.peers) {
    if (IsRedactedSecret(peer.preshared_key)) return true;
  }
  return false;
}

void RestoreWireGuard(std::vector<config::WireGuardInterface>& posted,
                      const std::vector<config::WireGuardInterface>& stored) {
  std::optional<StoredWireGuard> index;
  for (auto& iface : posted) {
    if (!HasWireGuardMarker(iface)) continue;
    if (!index) index.emplace(stored);
    const config::WireGuardInterface* match = index->Interface(iface);
    // Without a stored interface the private key keeps its marker, but the peers below are still
    // tried, since Peer can find them by public key alone.
    if (match != nullptr) RestoreField(iface.private_key, match->private_key);
    for (auto& peer : iface.peers) {
      if (!IsRedactedSecret(peer.preshared_key)) continue;
      if (const config::WireGuardPeer* found = index->Peer(match, peer)) {
        RestoreField(peer.preshared_key, found->preshared_key);
      }
    }
  }
}

// All six fields must agree after trimming, with letter case counting, so a token is not carried
// over to another coordinator, gateway or peer. Two blank fields count as equal.
bool SameMeshGatewayCredentialIdentity(const config::MeshSiteGatewayConfig& stored,
                                       const config::MeshSiteGatewayConfig& posted) {
  return EqualTrimmed(stored.coordinator_url, posted.coordinator_url) &&
         EqualTrimmed(stored.coordinator_id, posted.coordinator_id) &&
         EqualTrimmed(stored.router_gateway_id, posted.router_gateway_id) &&
         EqualTrimmed(stored.linked_peer_id, posted.linked_peer_id) &&
         EqualTrimmed(stored.credentials.token_id, posted.credentials.token_id) &&
         EqualTrimmed(stored.credentials.token_name, posted.credentials.token_name);
}

}  // namespace

bool EqualTrimmed(std::string_view a, std::string_view b) {
  return base::TrimSpace(a) == base::TrimSpace(b);
}

bool EqualFoldTrimmed(std::string_view a, std::string_view b) {
  return base::EqualFold(base::TrimSpace(a), base::TrimSpace(b));
}

// The kinds are compared exactly, so the configuration must be normalised first: " DuckDNS " would
// match no branch and keep all its credentials.
config::Config ClearIrrelevantDynamicDNSRequestSecrets(config::Config config) {
  for (auto& provider : config.dns.dynamic.providers) {
    if (provider.provider == "duckdns") {
      provider.username.clear();
      provider.password.clear();
      provider.zone_id.clear();
    } else if (provider.provider == "cloudflare") {
      provider.username.clear();
      provider.password.clear();
    } else if (provider.provider == "noip") {
      provider.token.clear();
      provider.zone_id.clear();
    }
  }
  return config;
}

// The id is the whole identity for these lists, so any other field may change in the same post
// without losing the secret, while a changed id keeps the marker.
config::Config RestoreProductOrganConfigSecrets(config::Config posted,
                                                const config::Config& stored) {
  using namespace config;  // NOLINT(google-build-using-namespace): member pointers only
  RestoreByID(posted.access.wifi.ssids, stored.access.wifi.ssids, &WiFiSSIDConfig::passphrase);
  RestoreByID(posted.access.wifi.clients, stored.access.wifi.clients,
              &WiFiClientConfig::passphrase);
  RestoreByID(posted.access.cellular.profiles, stored.access.cellular.profiles,
              &CellularProfile::password, &CellularProfile::sim_pin);
  RestoreByID(posted.ha.config_sync.peers, stored.ha.config_sync.peers,
              &ConfigSyncPeer::shared_secret);
  RestoreByID(posted.ha.vrrp, stored.ha.vrrp, &VRRPGroup::authentication);
  RestoreByID(posted.vpn.openvpn.servers, stored.vpn.openvpn.servers,
              &OpenVPNServer::tls_auth_key, &OpenVPNServer::tls_crypt_key);
  RestoreByID(posted.vpn.openvpn.clients, stored.vpn.openvpn.clients, &OpenVPNClient::password,
              &OpenVPNClient::tls_auth_key, &OpenVPNClient::tls_crypt_key);
  RestoreByID(posted.vpn.ipsec.tunnels, stored.vpn.ipsec.tunnels, &IPsecTunnel::pre_shared_key);
  return posted;
}

config::Config RestoreConfigSecrets(config::Config posted, const config::Config& stored) {
  RestoreNetworks(posted.networks, stored.networks);
  RestoreDynamicDNS(posted.dns.dynamic.providers, stored.dns.dynamic.providers);
  RestoreWireGuard(posted.vpn.wireguard.interfaces, stored.vpn.wireguard.interfaces);
  posted = RestoreProductOrganConfigSecrets(std::move(posted), stored);
  auto& token = posted.mesh.site_gateway.credentials.token;
  // There is one site gateway, so nothing is searched for and the identity check alone decides.
  if (IsRedactedSecret(token) &&
      SameMeshGatewayCredentialIdentity(stored.mesh.site_gateway, posted.mesh.site_gateway)) {
    RestoreField(token, stored.mesh.site_gateway.credentials.token);
  }
  return posted;
}

std::expected<config::Config, base::Error> ResolveConfigSecrets(
    config::Config posted, const StoredConfigLoader& load_stored) {
  // Clearing comes before the scan for markers, so a marker in a field the kind does not use, such
  // as a duckdns password, neither causes a store read nor fails the request.
  config::Config resolved =
      ClearIrrelevantDynamicDNSRequestSecrets(config::Normalize(std::move(posted)));
  if (!ConfigHasRedactedSecrets(resolved)) return resolved;
  auto stored = load_stored();
  if (!stored) return std::unexpected(stored.error());
  // With nothing stored the markers stay as they are and the scan below refuses them.
  if (stored->second) {
    // Stored values are copied in as they stand, so the result is normalised and cleared again to
    // keep what is returned normal.
    resolved = ClearIrrelevantDynamicDNSRequestSecrets(
        config::Normalize(RestoreConfigSecrets(std::move(resolved), *stored->first)));
  }
  if (ConfigHasRedactedSecrets(resolved)) {
    return std::unexpected(base::Errorf(
        "%w: submit full secret values or keep existing secret-bearing identifiers unchanged",
        kErrRedactedSecretUnresolved));
  }
  return resolved;
}

}  // namespace corvane::api
