// The VPN section: WireGuard, OpenVPN and IPsec.
// Plain values; the field lists give JSON keys in declaration order and write policies.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::config {

// One shape serves both the ike_proposal and the esp_proposal of a tunnel, so a change here
// affects both. It has to be defined before the tunnel, which holds it by value and needs a
// complete type.
struct IPsecProposal {
  std::vector<std::string> encryption;
  std::vector<std::string> integrity;
  std::vector<std::string> dh_groups;

  bool operator==(const IPsecProposal&) const = default;
  // The quoted key and the member pointer are independent: renaming a member leaves the stored
  // format alone, while changing the key means existing configs no longer match it.
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("encryption", &IPsecProposal::encryption, json::kOmitEmpty),
                      F("integrity", &IPsecProposal::integrity, json::kOmitEmpty),
                      F("dh_groups", &IPsecProposal::dh_groups, json::kOmitEmpty)};
  }
};

// Only id and enabled lack kOmitEmpty here. Choices such as mode, ike_version and dpd_action are
// free text, so the type itself accepts any spelling.
struct IPsecTunnel {
  std::string id;
  bool enabled = false;
  std::string mode;
  std::string ike_version;
  std::string remote_endpoint;
  std::string local_id;
  std::string remote_id;
  // Nothing in the struct ties this to pre_shared_key or certificate_ref. All three can be set
  // together, so code that reads a tunnel must not infer the method from which credential is
  // filled.
  std::string auth_method;
  // Takes part in == like the other members, so a changed key alone makes two tunnels unequal.
  std::string pre_shared_key;
  std::string certificate_ref;
  std::vector<std::string> local_networks;
  std::vector<std::string> remote_networks;
  // The two proposals are separate values with the same type. Swapping them would still compile,
  // so the pairing of key and member in JsonFields needs care.
  IPsecProposal ike_proposal;
  IPsecProposal esp_proposal;
  std::string dpd_action;

  // A defaulted comparison needs == on the type of each member, which is why the nested proposal
  // declares its own.
  bool operator==(const IPsecTunnel&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &IPsecTunnel::id),
                      F("enabled", &IPsecTunnel::enabled),
                      F("mode", &IPsecTunnel::mode, json::kOmitEmpty),
                      F("ike_version", &IPsecTunnel::ike_version, json::kOmitEmpty),
                      F("remote_endpoint", &IPsecTunnel::remote_endpoint, json::kOmitEmpty),
                      F("local_id", &IPsecTunnel::local_id, json::kOmitEmpty),
                      F("remote_id", &IPsecTunnel::remote_id, json::kOmitEmpty),
                      F("auth_method", &IPsecTunnel::auth_method, json::kOmitEmpty),
                      F("pre_shared_key", &IPsecTunnel::pre_shared_key, json::kOmitEmpty),
                      F("certificate_ref", &IPsecTunnel::certificate_ref, json::kOmitEmpty),
                      F("local_networks", &IPsecTunnel::local_networks, json::kOmitEmpty),
                      F("remote_networks", &IPsecTunnel::remote_networks, json::kOmitEmpty),
                      F("ike_proposal", &IPsecTunnel::ike_proposal, json::kOmitEmpty),
                      F("esp_proposal", &IPsecTunnel::esp_proposal, json::kOmitEmpty),
                      F("dpd_action", &IPsecTunnel::dpd_action, json::kOmitEmpty)};
  }
};

// Wraps the list in an object, which leaves room for settings that apply to IPsec as a whole
// without changing the tunnels key.
struct IPsecConfig {
  std::vector<IPsecTunnel> tunnels;

  bool operator==(const IPsecConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("tunnels", &IPsecConfig::tunnels, json::kOmitEmpty)};
  }
};

// Client and server are separate types without a common base. A change to a setting they share,
// such as tls_crypt_key, has to be made in both structs and in both field lists.
struct OpenVPNClient {
  std::string id;
  bool enabled = false;
  std::string remote;
  std::string protocol;
  // Starts at 0, and the 64-bit type also holds values beyond 65535, so a number such as 70000
  // fits here and a range check belongs outside this struct.
  int64_t port = 0;
  std::string auth_mode;
  std::string username;
  std::string password;
  std::string ca_ref;
  std::string certificate_ref;
  // OpenVPN treats tls-auth and tls-crypt as alternatives for one connection, but the struct can
  // hold both keys at once.
  std::string tls_auth_key;
  std::string tls_crypt_key;
  std::vector<std::string> routes;

  bool operator==(const OpenVPNClient&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &OpenVPNClient::id),
                      F("enabled", &OpenVPNClient::enabled),
                      F("remote", &OpenVPNClient::remote, json::kOmitEmpty),
                      F("protocol", &OpenVPNClient::protocol, json::kOmitEmpty),
                      F("port", &OpenVPNClient::port, json::kOmitEmpty),
                      F("auth_mode", &OpenVPNClient::auth_mode, json::kOmitEmpty),
                      F("username", &OpenVPNClient::username, json::kOmitEmpty),
                      F("password", &OpenVPNClient::password, json::kOmitEmpty),
                      F("ca_ref", &OpenVPNClient::ca_ref, json::kOmitEmpty),
                      F("certificate_ref", &OpenVPNClient::certificate_ref, json::kOmitEmpty),
                      F("tls_auth_key", &OpenVPNClient::tls_auth_key, json::kOmitEmpty),
                      F("tls_crypt_key", &OpenVPNClient::tls_crypt_key, json::kOmitEmpty),
                      F("routes", &OpenVPNClient::routes, json::kOmitEmpty)};
  }
};

// Compared with the client, this has a listen_interface and a tunnel_network in place of remote,
// and no username or password members.
struct OpenVPNServer {
  std::string id;
  bool enabled = false;
  std::string mode;
  std::string protocol;
  int64_t port = 0;
  std::string listen_interface;
  std::string tunnel_network;
  std::string auth_mode;
  std::string ca_ref;
  std::string certificate_ref;
  std::string tls_auth_key;
  std::string tls_crypt_key;
  // Unlike the client's list, this one is stored under push_routes and not routes, so the two keys
  // are not interchangeable.
  std::vector<std::string> push_routes;
  std::vector<std::string> dns;

  bool operator==(const OpenVPNServer&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &OpenVPNServer::id),
                      F("enabled", &OpenVPNServer::enabled),
                      F("mode", &OpenVPNServer::mode, json::kOmitEmpty),
                      F("protocol", &OpenVPNServer::protocol, json::kOmitEmpty),
                      F("port", &OpenVPNServer::port, json::kOmitEmpty),
                      F("listen_interface", &OpenVPNServer::listen_interface, json::kOmitEmpty),
                      F("tunnel_network", &OpenVPNServer::tunnel_network, json::kOmitEmpty),
                      F("auth_mode", &OpenVPNServer::auth_mode, json::kOmitEmpty),
                      F("ca_ref", &OpenVPNServer::ca_ref, json::kOmitEmpty),
                      F("certificate_ref", &OpenVPNServer::certificate_ref, json::kOmitEmpty),
                      F("tls_auth_key", &OpenVPNServer::tls_auth_key, json::kOmitEmpty),
                      F("tls_crypt_key", &OpenVPNServer::tls_crypt_key, json::kOmitEmpty),
                      F("push_routes", &OpenVPNServer::push_routes, json::kOmitEmpty),
                      F("dns", &OpenVPNServer::dns, json::kOmitEmpty)};
  }
};

// Servers and clients sit in separate lists under separate keys, so the types do not rule out a
// server and a client with the same id.
struct OpenVPNConfig {
  std::vector<OpenVPNServer> servers;
  std::vector<OpenVPNClient> clients;

  bool operator==(const OpenVPNConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("servers", &OpenVPNConfig::servers, json::kOmitEmpty),
                      F("clients", &OpenVPNConfig::clients, json::kOmitEmpty)};
  }
};

// public_key has no omit policy, in contrast to preshared_key and endpoint. The name is optional
// here, although the interface below lists its own name without kOmitEmpty.
struct WireGuardPeer {
  std::string id;
  bool enabled = false;
  std::string name;
  std::string public_key;
  std::string preshared_key;
  std::string endpoint;
  // The address lists that follow are stored apart under their own keys. Nothing here derives one
  // from another or merges them, so an edit to allowed_ips leaves client_allowed_ips as it was.
  std::vector<std::string> allowed_ips;
  std::vector<std::string> allowed_networks;
  std::vector<std::string> client_addresses;
  std::vector<std::string> client_allowed_ips;
  std::vector<std::string> dns;
  // WireGuard counts this in seconds and takes 0 as switched off, which matches the starting value
  // here.
  int64_t persistent_keepalive = 0;

  bool operator==(const WireGuardPeer&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &WireGuardPeer::id),
                      F("enabled", &WireGuardPeer::enabled),
                      F("name", &WireGuardPeer::name, json::kOmitEmpty),
                      F("public_key", &WireGuardPeer::public_key),
                      F("preshared_key", &WireGuardPeer::preshared_key, json::kOmitEmpty),
                      F("endpoint", &WireGuardPeer::endpoint, json::kOmitEmpty),
                      F("allowed_ips", &WireGuardPeer::allowed_ips, json::kOmitEmpty),
                      F("allowed_networks", &WireGuardPeer::allowed_networks, json::kOmitEmpty),
                      F("client_addresses", &WireGuardPeer::client_addresses, json::kOmitEmpty),
                      F("client_allowed_ips", &WireGuardPeer::client_allowed_ips, json::kOmitEmpty),
                      F("dns", &WireGuardPeer::dns, json::kOmitEmpty),
                      F("persistent_keepalive", &WireGuardPeer::persistent_keepalive, json::kOmitEmpty)};
  }
};

// id, enabled, name and mode carry no omit policy; the remaining members do, private_key included.
struct WireGuardInterface {
  std::string id;
  bool enabled = false;
  std::string name;
  std::string mode;
  std::string profile;
  std::string private_key;
  int64_t listen_port = 0;
  std::string endpoint;
  std::vector<std::string> addresses;
  int64_t mtu = 0;
  // Peers are held by value, so copying an interface copies its peers, and == goes through them in
  // order. A moved peer therefore counts as a change.
  std::vector<WireGuardPeer> peers;

  bool operator==(const WireGuardInterface&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &WireGuardInterface::id),
                      F("enabled", &WireGuardInterface::enabled),
                      F("name", &WireGuardInterface::name),
                      F("mode", &WireGuardInterface::mode),
                      F("profile", &WireGuardInterface::profile, json::kOmitEmpty),
                      F("private_key", &WireGuardInterface::private_key, json::kOmitEmpty),
                      F("listen_port", &WireGuardInterface::listen_port, json::kOmitEmpty),
                      F("endpoint", &WireGuardInterface::endpoint, json::kOmitEmpty),
                      F("addresses", &WireGuardInterface::addresses, json::kOmitEmpty),
                      F("mtu", &WireGuardInterface::mtu, json::kOmitEmpty),
                      F("peers", &WireGuardInterface::peers, json::kOmitEmpty)};
  }
};

// Interfaces own their peers, so a peer is reached only through its interface and there is no list
// of peers across interfaces.
struct WireGuardConfig {
  std::vector<WireGuardInterface> interfaces;

  bool operator==(const WireGuardConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("interfaces", &WireGuardConfig::interfaces, json::kOmitEmpty)};
  }
};

// Holds the three kinds of VPN side by side by value, so comparing two sections compares the whole
// tree down to single peers and tunnels.
struct VPNConfig {
  WireGuardConfig wireguard;
  OpenVPNConfig openvpn;
  IPsecConfig ipsec;

  bool operator==(const VPNConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // wireguard is the only one of the three without kOmitEmpty. Adding the policy to it would
    // change how a section without any VPN is written.
    return std::tuple{F("wireguard", &VPNConfig::wireguard),
                      F("openvpn", &VPNConfig::openvpn, json::kOmitEmpty),
                      F("ipsec", &VPNConfig::ipsec, json::kOmitEmpty)};
  }
};

}  // namespace corvane::config
