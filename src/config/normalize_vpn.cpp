// The VPN steps of Normalize. WireGuard runs with the other sections; the OpenVPN and IPsec
// drafts run last, with the feature sections.
#include <utility>

#include "config/config.h"
#include "config/detail/rules.h"
#include "config/detail/sections.h"
#include "config/feature_rules.h"

namespace corvane::config::detail {
namespace {

void NormalizePeer(WireGuardPeer& peer) {
  Trim(peer.id);
  Trim(peer.name);
  Trim(peer.public_key);
  Trim(peer.preshared_key);
  Trim(peer.endpoint);
  TrimList(peer.allowed_ips);
  TrimList(peer.allowed_networks);
  TrimList(peer.client_addresses);
  TrimList(peer.client_allowed_ips);
  TrimList(peer.dns);
}

}  // namespace

void NormalizeWireGuardSection(Config& config) {
  for (auto& iface : config.vpn.wireguard.interfaces) {
    Trim(iface.id);
    Trim(iface.name);
    Trim(iface.mode);  // not lower-cased: the check refuses a misspelled mode
    Trim(iface.profile);
    if (iface.profile.empty()) iface.profile = "vpn";
    Trim(iface.private_key);
    Trim(iface.endpoint);
    TrimList(iface.addresses);
    for (auto& peer : iface.peers) NormalizePeer(peer);
  }
}

void NormalizeOpenVPNSection(Config& config) {
  config.vpn.openvpn = NormalizeOpenVPN(std::move(config.vpn.openvpn));
}

void NormalizeIPsecSection(Config& config) {
  config.vpn.ipsec.tunnels = NormalizeIPsec(std::move(config.vpn.ipsec.tunnels));
}

}  // namespace corvane::config::detail
