// Normalisation of the feature sections (access, QoS, HA, telemetry) and of the OpenVPN and
// IPsec drafts, each usable on its own; Normalize applies them last. Checking is left to the
// validation packages. Pure functions; safe to call from any number of threads at once.
#pragma once

#include <vector>

#include "config/access.h"
#include "config/ha.h"
#include "config/qos.h"
#include "config/telemetry.h"
#include "config/vpn.h"

namespace corvane::config {

// Each takes its section by value and returns it normalised: pass an rvalue to normalise in
// place without a copy. None fails; words outside their vocabularies stay for the checks.

// Wi-Fi and cellular capability states default to "unsupported"; countries are upper-cased,
// enumeration words lower-cased, portal domains stripped of surrounding dots.
[[nodiscard]] AccessConfig NormalizeAccess(AccessConfig access);
// SQM algorithm defaults to "cake" and link layer to "ethernet", enabled or not.
[[nodiscard]] QoSConfig NormalizeQoS(QoSConfig qos);
// VRRP groups and config sync; only the sync role is lower-cased.
[[nodiscard]] HAConfig NormalizeHA(HAConfig ha);
[[nodiscard]] std::vector<FlowExporterConfig> NormalizeTelemetry(
    std::vector<FlowExporterConfig> exporters);

// Mode, protocol and auth mode get their default words; only an enabled server with no port
// gets 1194.
[[nodiscard]] OpenVPNConfig NormalizeOpenVPN(OpenVPNConfig openvpn);
// Mode "site_to_site", IKE version "ikev2", auth method "psk" and DPD action "restart" when
// empty; proposal algorithm names lower-cased.
[[nodiscard]] std::vector<IPsecTunnel> NormalizeIPsec(std::vector<IPsecTunnel> tunnels);

}  // namespace corvane::config
