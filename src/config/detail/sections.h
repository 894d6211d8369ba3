// The steps of Normalize, one per section, each working on the copy being normalised.
// Normalize runs them in its fixed order; each reads only its own section unless its
// comment says otherwise.
#pragma once

namespace corvane::config {
struct Config;
}

namespace corvane::config::detail {

void NormalizeTopLevel(Config& config);         // version, system, labels
void NormalizeNetworks(Config& config);         // networks
void NormalizeInterfaceGroups(Config& config);  // interface_groups
void NormalizeDevices(Config& config);          // devices
void NormalizeDNSSection(Config& config);       // dns
void NormalizeNTPSection(Config& config);       // services.ntp
void NormalizeIPReputationSection(Config& config);  // security.ip_reputation
void NormalizeIntrusionSection(Config& config);     // security.intrusion
void NormalizeFirewallSection(Config& config);      // firewall
void NormalizeNATSection(Config& config);           // nat, ending with NAT64
void NormalizeRoutingSection(Config& config);       // routing
void NormalizeIPv6Section(Config& config);          // ipv6
void NormalizeWireGuardSection(Config& config);     // vpn.wireguard
void NormalizeMeshSection(Config& config);          // mesh
// The feature sections, run last in this order.
void NormalizeAccessSection(Config& config);     // access
void NormalizeQoSSection(Config& config);        // qos
void NormalizeHASection(Config& config);         // ha
void NormalizeTelemetrySection(Config& config);  // telemetry
void NormalizeAuthSection(Config& config);       // security.auth
void NormalizeOpenVPNSection(Config& config);    // vpn.openvpn
void NormalizeIPsecSection(Config& config);      // vpn.ipsec

}  // namespace corvane::config::detail
