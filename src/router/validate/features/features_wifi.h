// Check of the Wi-Fi access section: radios, SSIDs and client profiles. There is no access
// point or Wi-Fi uplink adapter yet, so SSIDs and client profiles are drafts that must stay
// disabled; radios have no enabled flag and are checked for form only. No message quotes a
// passphrase or credential reference. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// access.wifi of the normalised copy: all radios, then all SSIDs, then all client profiles.
// `network_roles` is Lookup::network_roles; an SSID's radio_id must name a radio whose id
// passed the radio id tests. The capability record is left to ValidateCapabilityState.
void ValidateWiFi(const IdMap<std::string>& network_roles, const config::WiFiConfig& wifi,
                  Result& result);

// The security rule of an SSID or client profile under `path`: the mode, a passphrase of 8
// to 63 bytes for the personal modes, a passphrase or credential_ref when enabled, and a
// warning for credentials given with the open mode.
void ValidateWiFiSecurity(std::string_view path, std::string_view security_mode,
                          std::string_view passphrase, std::string_view credential_ref,
                          bool enabled, Result& result);

}  // namespace corvane::validate
