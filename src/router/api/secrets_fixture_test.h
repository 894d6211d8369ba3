// A configuration that holds a distinctive value in each of the eighteen secret fields, and
// the table that reaches each field, for the redaction, restoration and no-leak tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/default.h"

namespace corvane::api::testfixture {

// Builds a test configuration whose secret fields carry known marker strings that a test can look
// for or compare field by field. The position in the SecretFields table ties the parts together:
// entry i reaches one string of the configuration, and SecretValue(i) is what ConfigWithSecrets
// stores there. The accessors index lists without checking them, so they need a configuration
// shaped like the one built here. Inserting or reordering entries shifts the positions that
// SecretValue's special cases rely on.
struct SecretField {
  const char* name;  // the JSON path
  // Gives a reference into the configuration passed in, so a caller can both read and overwrite
  // the field. The lambdas spell out std::string& because a deduced return type would be a plain
  // std::string, a copy with nothing to write through.
  std::function<std::string&(config::Config&)> at;
};

// Positions count from 0: the PPPoE password is entry 0, the WireGuard preshared key 4, the mesh
// token 17. Entry 0 uses networks.back() because the PPPoE network is appended after the default
// ones; a test that appends another network afterwards makes it reach the wrong one.
inline std::vector<SecretField> SecretFields() {
  return {
      {"networks[].interface.pppoe.password",
       [](config::Config& c) -> std::string& { return c.networks.back().interface.pppoe->password; }},
      {"dns.dynamic.providers[].password",
       [](config::Config& c) -> std::string& { return c.dns.dynamic.providers[0].password; }},
      {"dns.dynamic.providers[].token",
       [](config::Config& c) -> std::string& { return c.dns.dynamic.providers[1].token; }},
      {"vpn.wireguard.interfaces[].private_key",
       [](config::Config& c) -> std::string& { return c.vpn.wireguard.interfaces[0].private_key; }},
      {"vpn.wireguard.interfaces[].peers[].preshared_key",
       [](config::Config& c) -> std::string& {
         return c.vpn.wireguard.interfaces[1].peers[0].preshared_key;
       }},
      {"access.wifi.ssids[].passphrase",
       [](config::Config& c) -> std::string& { return c.access.wifi.ssids[0].passphrase; }},
      {"access.wifi.clients[].passphrase",
       [](config::Config& c) -> std::string& { return c.access.wifi.clients[0].passphrase; }},
      {"access.cellular.profiles[].password",
       [](config::Config& c) -> std::string& { return c.access.cellular.profiles[0].password; }},
      {"access.cellular.profiles[].sim_pin",
       [](config::Config& c) -> std::string& { return c.access.cellular.profiles[0].sim_pin; }},
      {"ha.config_sync.peers[].shared_secret",
       [](config::Config& c) -> std::string& { return c.ha.config_sync.peers[0].shared_secret; }},
      {"ha.vrrp[].authentication",
       [](config::Config& c) -> std::string& { return c.ha.vrrp[0].authentication; }},
      {"vpn.openvpn.servers[].tls_auth_key",
       [](config::Config& c) -> std::string& { return c.vpn.openvpn.servers[0].tls_auth_key; }},
      {"vpn.openvpn.servers[].tls_crypt_key",
       [](config::Config& c) -> std::string& { return c.vpn.openvpn.servers[1].tls_crypt_key; }},
      {"vpn.openvpn.clients[].password",
       [](config::Config& c) -> std::string& { return c.vpn.openvpn.clients[0].password; }},
      {"vpn.openvpn.clients[].tls_auth_key",
       [](config::Config& c) -> std::string& { return c.vpn.openvpn.clients[0].tls_auth_key; }},
      {"vpn.openvpn.clients[].tls_crypt_key",
       [](config::Config& c) -> std::string& { return c.vpn.openvpn.clients[1].tls_crypt_key; }},
      {"vpn.ipsec.tunnels[].pre_shared_key",
       [](config::Config& c) -> std::string& { return c.vpn.ipsec.tunnels[0].pre_shared_key; }},
      {"mesh.site_gateway.credentials.token",
       [](config::Config& c) -> std::string& { return c.mesh.site_gateway.credentials.token; }},
  };
}

// The distinctive value of field `i`: found in no other text of the configuration, and of
// the form the store's checks ask of the field.
inline std::string SecretValue(size_t i) {
  switch (i) {
    case 4:
      return "enFwc2stc2VjcmV0LTEwNC16cS0tLS0tLS0tLS0tLS0=";  // a WireGuard key: 32 bytes in base64
    case 8:
      return "73914826";  // a SIM PIN: 4 to 8 digits
    case 10:
      return "zqVr7Pw1";  // a VRRP password: 1 to 8 printable characters
    default:
      // Adding 100 keeps the number at three digits, so no marker is contained in another: entry 1
      // gives zq-secret-101-zq and entry 17 gives zq-secret-117-zq.
      return "zq-secret-" + std::to_string(100 + i) + "-zq";
  }
}

inline constexpr const char* kPeerKeyA = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
inline constexpr const char* kPeerKeyB = "gN65BkIKy1eCE9pP1wdc8ROUtkHLF2PfAqYdyYBz6EA=";

// The default configuration with a PPPoE network, two dynamic DNS providers ("noip" with a
// password, "cloudflare" with a token), two WireGuard interfaces with a peer each, and one
// object of every other secret-bearing kind; each secret field holds SecretValue.
inline config::Config ConfigWithSecrets() {
  config::Config c = config::Default();
  config::NetworkConfig ppp;
  ppp.id = "wan-ppp";
  ppp.interface.name = "ppp0";
  ppp.interface.role = "wan";
  ppp.interface.mode = "pppoe";
  // The accessor of entry 0 dereferences pppoe, so it must hold a value before the loop at the end
  // writes the password.
  ppp.interface.pppoe = config::PPPoEConfig{.parent = "eth9", .username = "isp-user", .password = "",
                                            .service_name = "svc", .ac_name = "ac"};
  c.networks.push_back(ppp);
  config::DynamicDNSProvider noip;
  noip.id = "ddns-noip";
  noip.provider = "noip";
  noip.hostname = "home.example.net";
  noip.username = "ddns-user";
  config::DynamicDNSProvider cloudflare;
  cloudflare.id = "ddns-cf";
  cloudflare.provider = "cloudflare";
  cloudflare.hostname = "edge.example.net";
  cloudflare.zone_id = "zone-1";
  // The order matters: entry 1 takes the password of provider 0 and entry 2 the token of provider
  // 1. The assignment replaces whatever providers the default configuration had.
  c.dns.dynamic.providers = {noip, cloudflare};
  config::WireGuardInterface wg0;
  wg0.id = "wg-a";
  wg0.name = "wg0";
  wg0.mode = "remote_access";
  wg0.peers.push_back(config::WireGuardPeer{});
  wg0.peers[0].id = "peer-a";
  wg0.peers[0].public_key = kPeerKeyA;
  config::WireGuardInterface wg1;
  wg1.id = "wg-b";
  wg1.name = "wg1";
  wg1.mode = "remote_access";
  wg1.peers.push_back(config::WireGuardPeer{});
  wg1.peers[0].id = "peer-b";
  wg1.peers[0].public_key = kPeerKeyB;
  c.vpn.wireguard.interfaces = {wg0, wg1};
  // resize leaves exactly one element whatever the default list held, so index 0 is valid here and
  // in the accessor.
  c.access.wifi.ssids.resize(1);
  c.access.wifi.ssids[0].id = "ssid-1";
  c.access.wifi.clients.resize(1);
  c.access.wifi.clients[0].id = "wclient-1";
  c.access.cellular.profiles.resize(1);
  c.access.cellular.profiles[0].id = "cell-1";
  c.access.cellular.profiles[0].username = "cell-user";
  c.ha.config_sync.peers.resize(1);
  c.ha.config_sync.peers[0].id = "sync-1";
  c.ha.vrrp.resize(1);
  c.ha.vrrp[0].id = "vrrp-1";
  c.ha.vrrp[0].network_id = "lan";
  c.ha.vrrp[0].vrid = 7;
  // Two servers, because the table takes tls_auth_key from the first and tls_crypt_key from the
  // second; the clients below are split the same way.
  c.vpn.openvpn.servers.resize(2);
  c.vpn.openvpn.servers[0].id = "ovpn-s";
  c.vpn.openvpn.servers[1].id = "ovpn-s2";
  c.vpn.openvpn.clients.resize(2);
  c.vpn.openvpn.clients[0].id = "ovpn-c";
  c.vpn.openvpn.clients[1].id = "ovpn-c2";
  c.vpn.openvpn.clients[0].username = "ovpn-user";
  c.vpn.ipsec.tunnels.resize(1);
  c.vpn.ipsec.tunnels[0].id = "ipsec-1";
  c.mesh.site_gateway.coordinator_url = "https://coordinator.example.net";
  c.mesh.site_gateway.coordinator_id = "coord-1";
  c.mesh.site_gateway.router_gateway_id = "gw-1";
  c.mesh.site_gateway.credentials.token_id = "tok-1";
  c.mesh.site_gateway.credentials.token_name = "site";
  auto fields = SecretFields();
  // Must come last, once the elements that the accessors index exist. The objects above were
  // copied into c, so the secrets are written to c and not to the local variables.
  for (size_t i = 0; i < fields.size(); ++i) fields[i].at(c) = SecretValue(i);
  return c;
}

}  // namespace corvane::api::testfixture
