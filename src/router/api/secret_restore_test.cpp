/*
 * Checks restoring and resolving against a fixture configuration whose secret fields are addressed
 * by index. Most cases start from that configuration, redact all of it or mark one field, edit an
 * identity, and expect either the stored value or the surviving marker with its wrapped error. The
 * resolve cases replace the store with small loaders, which show when it is read and how its
 * failures come back. The dynamic DNS case covers the clearing that happens before markers are
 * looked for.
 */
#include "router/api/secret_restore.h"

#include <gtest/gtest.h>

#include <memory>

#include "config/normalize.h"
#include "router/api/config_secrets.h"
#include "router/api/secrets_fixture_test.h"

namespace corvane::api {
namespace {

using testfixture::ConfigWithSecrets;
using testfixture::SecretFields;
using testfixture::SecretValue;

// Copies the configuration once and hands out the shared copy on each load, always reported as
// stored. A non-null `calls` counts the loads and must outlive the loader.
StoredConfigLoader Stored(const config::Config& stored, int* calls = nullptr) {
  return [stored = std::make_shared<const config::Config>(stored), calls]()
             -> std::expected<std::pair<std::shared_ptr<const config::Config>, bool>, base::Error> {
    if (calls != nullptr) ++*calls;
    return std::pair{stored, true};
  };
}

TEST(RestoreConfigSecrets, EveryFieldFromTheSameObject) {
  const config::Config stored = ConfigWithSecrets();
  const config::Config posted = RedactConfigSecrets(stored);
  const config::Config restored = RestoreConfigSecrets(posted, stored);
  // Equality over the whole configuration also shows that no field apart from the markers was
  // touched.
  EXPECT_EQ(restored, stored);
  EXPECT_FALSE(ConfigHasRedactedSecrets(restored));

  // Through the whole resolution: normalised, and every secret as stored.
  auto resolved = ResolveConfigSecrets(posted, Stored(stored));
  ASSERT_TRUE(resolved) << resolved.error().Text();
  auto fields = SecretFields();
  config::Config want = config::Normalize(stored);
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].at(*resolved), SecretValue(i)) << fields[i].name;
  }
  // Resolving clears unused dynamic DNS credentials, so the expected value needs the same
  // clearing; the normalised stored configuration alone may differ.
  EXPECT_EQ(*resolved, ClearIrrelevantDynamicDNSRequestSecrets(want));
}

// For each field, a change of the posted object's identity that must keep the marker.
TEST(RestoreConfigSecrets, ChangedIdentityKeepsTheMarker) {
  using C = config::Config;
  // `field` is the index in SecretFields of the secret under test. The edits capture nothing, so
  // they convert to plain function pointers.
  struct Case {
    size_t field;
    const char* change;
    void (*edit)(C&);
  };
  // Where an object can be found in two ways, either both keys change or the identity breaks. A
  // new id alone would not do for the PPPoE row, because the interface name would still find the
  // network. In the peer row the id still matches, but the stored public key is not "k", so that
  // match is dropped and the search by key finds nothing either.
  const Case cases[] = {
      {0, "pppoe username", [](C& c) { c.networks.back().interface.pppoe->username = "other"; }},
      {0, "pppoe id and interface name",
       [](C& c) {
         c.networks.back().id = "x";
         c.networks.back().interface.name = "ppp9";
       }},
      {0, "pppoe access concentrator", [](C& c) { c.networks.back().interface.pppoe->ac_name = "b"; }},
      {1, "ddns user name in letter case",
       [](C& c) { c.dns.dynamic.providers[0].username = "DDNS-user"; }},
      {1, "ddns id and hostname",
       [](C& c) {
         c.dns.dynamic.providers[0].id = "x";
         c.dns.dynamic.providers[0].hostname = "other.example.net";
       }},
      {2, "ddns zone id", [](C& c) { c.dns.dynamic.providers[1].zone_id = "zone-2"; }},
      {3, "wireguard id and name",
       [](C& c) {
         c.vpn.wireguard.interfaces[0].id = "x";
         c.vpn.wireguard.interfaces[0].name = "wg7";
       }},
      {4, "peer public key", [](C& c) { c.vpn.wireguard.interfaces[1].peers[0].public_key = "k"; }},
      {5, "ssid id", [](C& c) { c.access.wifi.ssids[0].id = "x"; }},
      {6, "wifi client id", [](C& c) { c.access.wifi.clients[0].id = "x"; }},
      {7, "cellular id", [](C& c) { c.access.cellular.profiles[0].id = "x"; }},
      {8, "cellular id", [](C& c) { c.access.cellular.profiles[0].id = "x"; }},
      {9, "sync peer id", [](C& c) { c.ha.config_sync.peers[0].id = "x"; }},
      {10, "vrrp id", [](C& c) { c.ha.vrrp[0].id = "x"; }},
      {11, "openvpn server id", [](C& c) { c.vpn.openvpn.servers[0].id = "x"; }},
      {12, "openvpn server id", [](C& c) { c.vpn.openvpn.servers[1].id = "x"; }},
      {13, "openvpn client id", [](C& c) { c.vpn.openvpn.clients[0].id = "x"; }},
      {14, "openvpn client id", [](C& c) { c.vpn.openvpn.clients[0].id = "x"; }},
      {15, "openvpn client id", [](C& c) { c.vpn.openvpn.clients[1].id = "x"; }},
      {16, "ipsec id", [](C& c) { c.vpn.ipsec.tunnels[0].id = "x"; }},
      {17, "mesh token id", [](C& c) { c.mesh.site_gateway.credentials.token_id = "x"; }},
      {17, "mesh coordinator url", [](C& c) { c.mesh.site_gateway.coordinator_url = "https://b"; }},
  };
  const auto fields = SecretFields();
  const config::Config stored = ConfigWithSecrets();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(fields[c.field].name) + ": " + c.change);
    // The post starts with the real secrets rather than a redacted copy, so the marker set below
    // is the one that can cause the error.
    config::Config posted = stored;
    c.edit(posted);
    fields[c.field].at(posted) = " [redacted] ";
    config::Config restored = RestoreConfigSecrets(posted, stored);
    EXPECT_EQ(fields[c.field].at(restored), " [redacted] ");
    auto resolved = ResolveConfigSecrets(posted, Stored(stored));
    ASSERT_FALSE(resolved);
    EXPECT_TRUE(base::Is(resolved.error(), kErrRedactedSecretUnresolved));
    EXPECT_EQ(resolved.error().Text(),
              "redacted secret could not be resolved: submit full secret values or keep existing "
              "secret-bearing identifiers unchanged");
  }
}

TEST(RestoreConfigSecrets, SecondWaysOfFindingTheObject) {
  using C = config::Config;
  struct Case {
    size_t field;
    const char* change;
    void (*edit)(C&);
  };
  // Each row leaves one way to the stored object open: the id, the second key, or for the moved
  // peer its public key in another interface. The hostname row still matches by id and passes the
  // identity check because hosts are compared without letter case.
  const Case cases[] = {
      {0, "network id changed, interface name kept", [](C& c) { c.networks.back().id = "new"; }},
      {0, "only the mtu changed", [](C& c) { c.networks.back().interface.mtu = 1400; }},
      {1, "ddns id changed, provider and host kept", [](C& c) { c.dns.dynamic.providers[0].id = "n"; }},
      {2, "ddns hostname in letter case",
       [](C& c) { c.dns.dynamic.providers[1].hostname = "EDGE.example.net"; }},
      {3, "wireguard name changed, id kept", [](C& c) { c.vpn.wireguard.interfaces[0].name = "wg5"; }},
      {3, "wireguard id changed, name kept", [](C& c) { c.vpn.wireguard.interfaces[0].id = "n"; }},
      {4, "peer id changed, public key kept",
       [](C& c) { c.vpn.wireguard.interfaces[1].peers[0].id = "n"; }},
      {4, "peer moved to the other interface",
       [](C& c) {
         auto& from = c.vpn.wireguard.interfaces[1].peers;
         // The peer is copied before its old list is cleared; the other order would leave from[0]
         // out of range.
         c.vpn.wireguard.interfaces[0].peers.push_back(from[0]);
         from.clear();
       }},
  };
  auto fields = SecretFields();
  const config::Config stored = ConfigWithSecrets();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(fields[c.field].name) + ": " + c.change);
    config::Config posted = RedactConfigSecrets(stored);
    c.edit(posted);
    config::Config restored = RestoreConfigSecrets(posted, stored);
    EXPECT_FALSE(ConfigHasRedactedSecrets(restored));
    // The moved peer is no longer at interfaces[1].peers[0], so its secret is read from its new
    // place, second in the first interface.
    if (std::string_view(c.change) != "peer moved to the other interface") {
      EXPECT_EQ(fields[c.field].at(restored), SecretValue(c.field));
    } else {
      EXPECT_EQ(restored.vpn.wireguard.interfaces[0].peers[1].preshared_key, SecretValue(4));
    }
  }
}

TEST(RestoreConfigSecrets, FirstWayBindsAndStoredValueMustExist) {
  config::Config stored = ConfigWithSecrets();
  // A second stored network with the posted interface name: the id match binds first, and a
  // failed identity does not fall back to the name.
  config::NetworkConfig twin = stored.networks.back();
  twin.id = "twin";
  twin.interface.pppoe->username = "changed";
  // At the front the twin is the first hit for the interface name. With its user name "changed" it
  // would pass the identity check for the post below, so a fallback to the name would restore the
  // password and fail this test.
  stored.networks.insert(stored.networks.begin(), twin);
  config::Config posted = RedactConfigSecrets(stored);
  posted.networks.back().interface.pppoe->username = "changed";
  EXPECT_TRUE(IsRedactedSecret(RestoreConfigSecrets(posted, stored).networks.back().interface.pppoe->password));

  // A stored secret that is empty resolves nothing.
  config::Config empty_secret = ConfigWithSecrets();
  empty_secret.access.wifi.ssids[0].passphrase.clear();
  // Redacted from a fresh configuration, so the posted passphrase holds a marker although the
  // stored one was emptied.
  config::Config marker = RedactConfigSecrets(ConfigWithSecrets());
  EXPECT_EQ(RestoreConfigSecrets(marker, empty_secret).access.wifi.ssids[0].passphrase, "[redacted]");

  // A posted real value wins over the stored one; capitals are a new value.
  config::Config real = RedactConfigSecrets(ConfigWithSecrets());
  real.ha.vrrp[0].authentication = "newpass";
  real.vpn.ipsec.tunnels[0].pre_shared_key = "[REDACTED]";
  config::Config got = RestoreConfigSecrets(real, ConfigWithSecrets());
  EXPECT_EQ(got.ha.vrrp[0].authentication, "newpass");
  EXPECT_EQ(got.vpn.ipsec.tunnels[0].pre_shared_key, "[REDACTED]");
}

TEST(ResolveConfigSecrets, StoreReadOnlyForMarkersAndItsFailures) {
  int calls = 0;
  config::Config plain = ConfigWithSecrets();
  plain.system.hostname = "  edge  ";
  // The post holds real secrets and no marker, so resolving returns before the loader runs. The
  // hostname below shows that this early return still gives a normalised result.
  auto resolved = ResolveConfigSecrets(plain, Stored(config::Config{}, &calls));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(resolved->system.hostname, "edge");

  const config::Config marked = RedactConfigSecrets(ConfigWithSecrets());
  const base::Error store_down("database is locked");
  auto failed = ResolveConfigSecrets(
      marked,
      [&]() -> std::expected<std::pair<std::shared_ptr<const config::Config>, bool>, base::Error> {
        return std::unexpected(store_down);
      });
  ASSERT_FALSE(failed);
  // The loader's error comes back as it is, so callers can tell a failing store from a marker that
  // could not be resolved.
  EXPECT_TRUE(base::Is(failed.error(), store_down));
  EXPECT_FALSE(base::Is(failed.error(), kErrRedactedSecretUnresolved));

  auto empty_store = ResolveConfigSecrets(
      marked,
      []() -> std::expected<std::pair<std::shared_ptr<const config::Config>, bool>, base::Error> {
        // The pointer leads to a configuration with every secret, yet the flag is false. The flag
        // decides, so nothing is restored and the markers are refused.
        return std::pair{std::make_shared<const config::Config>(ConfigWithSecrets()), false};
      });
  ASSERT_FALSE(empty_store);
  EXPECT_TRUE(base::Is(empty_store.error(), kErrRedactedSecretUnresolved));
}

TEST(ResolveConfigSecrets, DynamicDNSCredentialsTheKindDoesNotUse) {
  config::Config stored = ConfigWithSecrets();
  // duckdns: a marker as password disappears; the real token stays; user and zone cleared.
  config::Config posted = stored;
  config::DynamicDNSProvider duck;
  duck.id = "duck";
  duck.provider = " DuckDNS ";
  duck.hostname = "x.duckdns.org";
  duck.username = "u";
  duck.zone_id = "z";
  duck.password = "[redacted]";
  duck.token = "duck-token";
  // No stored provider has this id, kind and host, so a marker left in the password could not be
  // resolved. Success therefore depends on " DuckDNS " being normalised to "duckdns" and the
  // password cleared before the scan.
  posted.dns.dynamic.providers.push_back(duck);
  auto resolved = ResolveConfigSecrets(posted, Stored(stored));
  ASSERT_TRUE(resolved) << resolved.error().Text();
  const auto& got = resolved->dns.dynamic.providers.back();
  EXPECT_EQ(got.provider, "duckdns");
  EXPECT_EQ(got.token, "duck-token");
  EXPECT_EQ(got.password, "");
  EXPECT_EQ(got.username, "");
  EXPECT_EQ(got.zone_id, "");

  // cloudflare: a stored user name that posting clears breaks the identity of the token.
  stored.dns.dynamic.providers[1].username = "kept-user";
  // The loader returns the stored provider uncleared, so the identity check compares "kept-user"
  // with the cleared "" and fails. The token keeps its marker although id, kind, host and zone all
  // agree.
  auto refused = ResolveConfigSecrets(RedactConfigSecrets(stored), Stored(stored));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kErrRedactedSecretUnresolved));
}

}  // namespace
}  // namespace corvane::api
