// The table of the eighteen secret fields of a Config, in the order in which they are
// processed, written once for the redaction and the marker test. A visitor gets each field
// (a std::string, const when the Config is) and returns whether to go on.
#pragma once

#include "config/config.h"

namespace corvane::api::detail {

// Fields 1 to 5: the PPPoE password of networks that have a PPPoE section, the dynamic DNS
// password and token, the WireGuard private keys and the peers' preshared keys.
template <typename C, typename F>
bool VisitCoreSecretFields(C& config, F&& visit) {
  for (auto& network : config.networks) {
    if (network.interface.pppoe && !visit(network.interface.pppoe->password)) return false;
  }
  for (auto& provider : config.dns.dynamic.providers) {
    if (!visit(provider.password) || !visit(provider.token)) return false;
  }
  for (auto& iface : config.vpn.wireguard.interfaces) {
    if (!visit(iface.private_key)) return false;
    for (auto& peer : iface.peers) {
      if (!visit(peer.preshared_key)) return false;
    }
  }
  return true;
}

// Fields 6 to 17: Wi-Fi, cellular, high availability, OpenVPN and IPsec.
template <typename C, typename F>
bool VisitProductOrganSecretFields(C& config, F&& visit) {
  for (auto& ssid : config.access.wifi.ssids) {
    if (!visit(ssid.passphrase)) return false;
  }
  for (auto& client : config.access.wifi.clients) {
    if (!visit(client.passphrase)) return false;
  }
  for (auto& profile : config.access.cellular.profiles) {
    if (!visit(profile.password) || !visit(profile.sim_pin)) return false;
  }
  for (auto& peer : config.ha.config_sync.peers) {
    if (!visit(peer.shared_secret)) return false;
  }
  for (auto& group : config.ha.vrrp) {
    if (!visit(group.authentication)) return false;
  }
  for (auto& server : config.vpn.openvpn.servers) {
    if (!visit(server.tls_auth_key) || !visit(server.tls_crypt_key)) return false;
  }
  for (auto& client : config.vpn.openvpn.clients) {
    if (!visit(client.password) || !visit(client.tls_auth_key) || !visit(client.tls_crypt_key)) {
      return false;
    }
  }
  for (auto& tunnel : config.vpn.ipsec.tunnels) {
    if (!visit(tunnel.pre_shared_key)) return false;
  }
  return true;
}

// Field 18: the mesh site gateway's credential token.
template <typename C, typename F>
bool VisitMeshSecretField(C& config, F&& visit) {
  return visit(config.mesh.site_gateway.credentials.token);
}

// All eighteen, in table order.
template <typename C, typename F>
bool VisitSecretFields(C& config, F&& visit) {
  return VisitCoreSecretFields(config, visit) && VisitProductOrganSecretFields(config, visit) &&
         VisitMeshSecretField(config, visit);
}

}  // namespace corvane::api::detail
