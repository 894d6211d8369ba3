/*
 * Rewrites the access, QoS, HA, flow export, OpenVPN and IPsec settings into one canonical
 * spelling and fills in a few default words. Each public function owns its by-value argument,
 * walks the records in it by mutable reference, cleans them inline or through a helper from the
 * unnamed namespace, and returns the same object. Free text and secrets are only trimmed, while
 * vocabulary words are also lower-cased, some with a fallback for a blank one. No step depends on
 * a field that another step wrote, so the order of the calls is free.
 */
#include "config/feature_rules.h"

#include <string_view>
#include <utility>

#include "config/detail/rules.h"

namespace corvane::config {
namespace {

using detail::DomainList;
using detail::Lower;
using detail::LowerList;
using detail::LowerOr;
using detail::Trim;
using detail::TrimList;
using detail::Upper;

constexpr std::string_view kUnsupported = "unsupported";

// Shared by Wi-Fi and cellular. A state made of blanks counts as missing: "  " becomes
// "unsupported", while " ACTIVE " becomes "active".
void NormalizeCapabilityState(CapabilityStateConfig& capability) {
  LowerOr(capability.state, kUnsupported);
  Trim(capability.reason);
  Lower(capability.backend);
  Trim(capability.observed_at);
}

// Interface, driver and phy names are only trimmed because their case can matter: " Ath10K "
// becomes "Ath10K", whereas the backend word " HostAPD " becomes "hostapd".
void NormalizeRadio(WiFiRadioConfig& radio) {
  Trim(radio.id);
  Trim(radio.interface);
  Lower(radio.backend);
  Trim(radio.driver);
  Trim(radio.phy);
  // Country codes are conventionally written in capitals, so this field goes the other way from
  // the vocabulary words: " us " becomes "US".
  Upper(radio.country);
  // Entries are cleaned where they stand and blank ones are kept, so the list keeps its length: "
  // 5GHz ", "2.4GHZ", "" becomes "5ghz", "2.4ghz", "".
  LowerList(radio.bands);
  Lower(radio.channel_width);
  Lower(radio.capability_state);  // no default: a radio's own state stays empty
}

void NormalizeSSID(WiFiSSIDConfig& ssid) {
  Trim(ssid.id);
  Trim(ssid.radio_id);
  Trim(ssid.network_id);
  // Network names are case-sensitive, so only the outer blanks go: " My Net " becomes "My Net".
  Trim(ssid.ssid);
  Lower(ssid.profile);
  Lower(ssid.isolation);
  Lower(ssid.security_mode);
  Trim(ssid.passphrase);
  Trim(ssid.credential_ref);
  Lower(ssid.management_protection);
}

void NormalizeWiFiClient(WiFiClientConfig& client) {
  Trim(client.id);
  Trim(client.interface);
  Trim(client.network_id);
  Trim(client.ssid);
  Lower(client.security_mode);
  Trim(client.passphrase);
  Trim(client.credential_ref);
  Lower(client.metered_policy);
}

void NormalizeModem(CellularModemConfig& modem) {
  Trim(modem.id);
  Trim(modem.interface);
  Lower(modem.backend);
  Trim(modem.equipment_id);
  Trim(modem.manufacturer);
  Trim(modem.model);
  Trim(modem.sim_id);
  Trim(modem.carrier);
  Lower(modem.access_technology);
  Lower(modem.registration);
  Lower(modem.session_state);
  Lower(modem.capability_state);
}

void NormalizeCellularProfile(CellularProfile& profile) {
  Trim(profile.id);
  Trim(profile.modem_id);
  Trim(profile.network_id);
  Trim(profile.apn);
  Lower(profile.ip_type);
  Lower(profile.auth_type);
  Trim(profile.username);
  Trim(profile.password);
  Trim(profile.sim_pin);
  Lower(profile.roaming_policy);
  Lower(profile.metered_policy);
}

void NormalizePortal(CaptivePortalInstance& portal) {
  Trim(portal.id);
  Trim(portal.network_id);
  Trim(portal.listen_address);
  Trim(portal.certificate_ref);
  Lower(portal.auth_mode);
  Trim(portal.terms_url);
  Trim(portal.external_url);
  Trim(portal.idle_timeout);
  Trim(portal.session_timeout);
  // Besides lower-casing, this strips dots at both ends, as DNS names ignore case and a final dot:
  // " Example.COM. " becomes "example.com" and "..Login.Example." becomes "login.example". A blank
  // entry stays in the list.
  DomainList(portal.allowed_domains);
  TrimList(portal.allowed_sources);
}

// The protocol is the one vocabulary word here. Source and destination are only trimmed, so " any
// " becomes "any" but capitals in them would survive.
void NormalizeQoSRule(QoSRule& rule) {
  Trim(rule.id);
  Trim(rule.description);
  Trim(rule.network_id);
  Trim(rule.device_id);
  Trim(rule.source);
  Trim(rule.destination);
  Lower(rule.protocol);
  TrimList(rule.ports);
  // Trimmed just as NormalizeQoS trims the id of a class, so a reference written as " voice "
  // still matches its class afterwards.
  Trim(rule.class_id);
}

// An empty list stays empty: no algorithm is chosen on the user's behalf.
void NormalizeProposal(IPsecProposal& proposal) {
  LowerList(proposal.encryption);
  LowerList(proposal.integrity);
  LowerList(proposal.dh_groups);
}

void NormalizeOpenVPNServer(OpenVPNServer& server) {
  Trim(server.id);
  LowerOr(server.mode, "remote_access");
  LowerOr(server.protocol, "udp");
  // Only a server that listens needs a port; a disabled one keeps what it has.
  if (server.enabled && server.port == 0) server.port = 1194;
  Trim(server.listen_interface);
  Trim(server.tunnel_network);
  LowerOr(server.auth_mode, "certificate");
  Trim(server.ca_ref);
  Trim(server.certificate_ref);
  Trim(server.tls_auth_key);
  Trim(server.tls_crypt_key);
  TrimList(server.push_routes);
  TrimList(server.dns);
}

// Unlike a server, a client gets no port, enabled or not; a port of 0 is left as it is.
void NormalizeOpenVPNClient(OpenVPNClient& client) {
  Trim(client.id);
  Trim(client.remote);
  LowerOr(client.protocol, "udp");
  LowerOr(client.auth_mode, "certificate");
  Trim(client.username);
  Trim(client.password);
  Trim(client.ca_ref);
  Trim(client.certificate_ref);
  Trim(client.tls_auth_key);
  Trim(client.tls_crypt_key);
  TrimList(client.routes);
}

}  // namespace

AccessConfig NormalizeAccess(AccessConfig access) {
  // Runs even when the section is empty, so a default AccessConfig comes back with both capability
  // states set.
  NormalizeCapabilityState(access.wifi.capability);
  for (auto& radio : access.wifi.radios) NormalizeRadio(radio);
  for (auto& ssid : access.wifi.ssids) NormalizeSSID(ssid);
  for (auto& client : access.wifi.clients) NormalizeWiFiClient(client);
  NormalizeCapabilityState(access.cellular.capability);
  for (auto& modem : access.cellular.modems) NormalizeModem(modem);
  for (auto& profile : access.cellular.profiles) NormalizeCellularProfile(profile);
  for (auto& portal : access.captive_portal.portals) NormalizePortal(portal);
  return access;
}

QoSConfig NormalizeQoS(QoSConfig qos) {
  for (auto& sqm : qos.sqm) {
    Trim(sqm.id);
    Trim(sqm.network_id);
    Trim(sqm.interface);
    LowerOr(sqm.algorithm, "cake");
    LowerOr(sqm.link_layer, "ethernet");
  }
  for (auto& qos_class : qos.classes) {
    Trim(qos_class.id);
    Trim(qos_class.description);
    Lower(qos_class.dscp);
  }
  for (auto& rule : qos.rules) NormalizeQoSRule(rule);
  return qos;
}

HAConfig NormalizeHA(HAConfig ha) {
  for (auto& group : ha.vrrp) {
    Trim(group.id);
    Trim(group.network_id);
    Trim(group.interface);
    TrimList(group.virtual_ips);
    Trim(group.authentication);  // a secret: its case is significant
  }
  // A reference, not a copy: the edits below have to land in the object that is returned.
  ConfigSyncConfig& sync = ha.config_sync;
  Trim(sync.node_id);
  Lower(sync.role);
  Trim(sync.sync_interval);
  for (auto& peer : sync.peers) {
    Trim(peer.id);
    Trim(peer.endpoint);
    Trim(peer.fingerprint);
    Trim(peer.public_key);
    Trim(peer.shared_secret);
  }
  return ha;
}

// No field gets a default, and the timeouts stay text: " 1m " becomes "1m" without being parsed.
std::vector<FlowExporterConfig> NormalizeTelemetry(std::vector<FlowExporterConfig> exporters) {
  for (auto& exporter : exporters) {
    Trim(exporter.id);
    Lower(exporter.protocol);
    Trim(exporter.collector);
    Trim(exporter.source_interface);
    Trim(exporter.source_network);
    TrimList(exporter.interfaces);
    Trim(exporter.active_timeout);
    Trim(exporter.inactive_timeout);
  }
  return exporters;
}

OpenVPNConfig NormalizeOpenVPN(OpenVPNConfig openvpn) {
  for (auto& server : openvpn.servers) NormalizeOpenVPNServer(server);
  for (auto& client : openvpn.clients) NormalizeOpenVPNClient(client);
  return openvpn;
}

std::vector<IPsecTunnel> NormalizeIPsec(std::vector<IPsecTunnel> tunnels) {
  for (auto& tunnel : tunnels) {
    Trim(tunnel.id);
    LowerOr(tunnel.mode, "site_to_site");
    LowerOr(tunnel.ike_version, "ikev2");
    Trim(tunnel.remote_endpoint);
    Trim(tunnel.local_id);
    Trim(tunnel.remote_id);
    LowerOr(tunnel.auth_method, "psk");
    Trim(tunnel.pre_shared_key);
    Trim(tunnel.certificate_ref);
    TrimList(tunnel.local_networks);
    TrimList(tunnel.remote_networks);
    // Both proposals follow the same rule independently; an empty one is not filled from the
    // other.
    NormalizeProposal(tunnel.ike_proposal);
    NormalizeProposal(tunnel.esp_proposal);
    LowerOr(tunnel.dpd_action, "restart");
  }
  return tunnels;
}

}  // namespace corvane::config
