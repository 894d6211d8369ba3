/*
 * Checks the Wi-Fi section in three passes and appends its findings to a shared Result; an error
 * in one element does not stop the next. ValidateWiFi walks the radios first, because the ids
 * accepted there are the ones an SSID may name, then the SSIDs, then the client profiles. SSIDs
 * and client profiles share the text and security rules, and an enabled one is refused yet still
 * checked in full.
 */
#include "router/validate/features/features_wifi.h"

#include <algorithm>
#include <string>

#include "base/format.h"
#include "router/validate/features/detail/feature_checks.h"
#include "router/validate/features/features.h"
#include "router/validate/names.h"

namespace corvane::validate {
namespace {

using detail::CheckOptionalWord;
using detail::InRange;

// Upper case only: "DEU" fails on length, "D1" on the digit, and a lower-case "de" passes only if
// normalisation has raised it first.
bool IsCountryCode(std::string_view country) {
  return country.size() == 2 &&
         std::all_of(country.begin(), country.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Length counts bytes, not characters: eleven euro signs at 3 bytes each make 33 and fail. Length
// and control characters are tested independently, so one name can get both messages.
void CheckSSIDText(const std::string& path, const std::string& ssid, bool enabled, Result& result) {
  const std::string ssid_path = path + ".ssid";
  if (ssid.size() > 32) result.AddErrorFragment(ssid_path, " must be 32 bytes or fewer");
  if (detail::HasControlCharacter(ssid)) {
    result.AddErrorFragment(ssid_path, " must not contain control characters");
  }
  if (ssid.empty() && enabled) result.AddErrorFragment(ssid_path, " is required when enabled");
}

void CheckRadio(const std::string& path, const config::WiFiRadioConfig& radio, Result& result) {
  if (!radio.interface.empty()) {
    result.Check(path + ".interface", ValidateInterfaceName(radio.interface));
  }
  CheckOptionalWord(path, ".backend", radio.backend,
                    {"hostapd", "networkmanager", "wpa_supplicant", "manual", "unmanaged"}, result);
  if (!radio.country.empty() && !IsCountryCode(radio.country)) {
    result.AddErrorFragment(path, ".country must be a two-letter regulatory country code");
  }
  for (size_t k = 0; k < radio.bands.size(); ++k) {
    // OneOf is called without a test for empty, so an empty list entry is reported, unlike an
    // empty `country`.
    result.Check(IndexPath(path + ".bands", k), OneOf(radio.bands[k], {"2.4ghz", "5ghz", "6ghz"}));
  }
  for (size_t k = 0; k < radio.channels.size(); ++k) {
    // A list entry has no unset value, so 0 is an error here, whereas `channel` below takes 0 as
    // not set.
    if (!InRange(radio.channels[k], 1, 233)) {
      result.AddErrorMessage(base::Sprintf("%s.channels[%d] must be between 1 and 233", path, k));
    }
  }
  if (radio.channel != 0 && !InRange(radio.channel, 1, 233)) {
    result.AddErrorFragment(path, ".channel must be between 1 and 233");
  }
  CheckOptionalWord(path, ".channel_width", radio.channel_width,
                    {"20mhz", "40mhz", "80mhz", "160mhz", "320mhz"}, result);
  if (radio.tx_power_dbm != 0 && !InRange(radio.tx_power_dbm, 1, 36)) {
    result.AddErrorFragment(path, ".tx_power_dbm must be between 1 and 36");
  }
  if (!radio.capability_state.empty()) {
    result.Check(path + ".capability_state", ValidateCapabilityStateWord(radio.capability_state));
  }
}

// A reference that is given must resolve even on a disabled draft; a missing one matters only when
// enabled. `profile` is tested for form alone and not looked up.
void CheckSSID(const std::string& path, const config::WiFiSSIDConfig& ssid, const IdSet& radios,
               const IdMap<std::string>& network_roles, Result& result) {
  if (!ssid.radio_id.empty() && !radios.contains(ssid.radio_id)) {
    result.AddErrorFragment(path, ".radio_id must reference a configured Wi-Fi radio");
  }
  if (ssid.radio_id.empty() && ssid.enabled) {
    result.AddErrorFragment(path, ".radio_id is required when enabled");
  }
  if (!ssid.network_id.empty()) {
    result.Check(path + ".network_id", ValidateLANOrOPTNetwork(ssid.network_id, network_roles));
  }
  if (ssid.network_id.empty() && ssid.enabled) {
    result.AddErrorFragment(path, ".network_id is required when enabled");
  }
  // 0 counts as not set and passes; 4094 is the last valid id, so 4095 fails.
  if (ssid.vlan_id != 0 && !InRange(ssid.vlan_id, 1, 4094)) {
    result.AddErrorFragment(path, ".vlan_id must be between 1 and 4094");
  }
  CheckSSIDText(path, ssid.ssid, ssid.enabled, result);
  if (!ssid.profile.empty()) result.Check(path + ".profile", ValidateID(ssid.profile));
  CheckOptionalWord(path, ".isolation", ssid.isolation, {"none", "client", "network", "strict"},
                    result);
  ValidateWiFiSecurity(path, ssid.security_mode, ssid.passphrase, ssid.credential_ref, ssid.enabled,
                       result);
  CheckOptionalWord(path, ".management_protection", ssid.management_protection,
                    {"disabled", "optional", "required"}, result);
}

// Unlike an SSID, a profile needs a WAN network, and an empty network_id is not reported even when
// enabled.
void CheckClient(const std::string& path, const config::WiFiClientConfig& client,
                 const IdMap<std::string>& network_roles, Result& result) {
  if (!client.interface.empty()) {
    result.Check(path + ".interface", ValidateInterfaceName(client.interface));
  }
  if (client.interface.empty() && client.enabled) {
    result.AddErrorFragment(path, ".interface is required when enabled");
  }
  if (!client.network_id.empty()) {
    result.Check(path + ".network_id", ValidateWANNetwork(client.network_id, network_roles));
  }
  CheckSSIDText(path, client.ssid, client.enabled, result);
  ValidateWiFiSecurity(path, client.security_mode, client.passphrase, client.credential_ref,
                       client.enabled, result);
  CheckOptionalWord(path, ".metered_policy", client.metered_policy,
                    {"unknown", "metered", "unmetered", "avoid"}, result);
}

}  // namespace

void ValidateWiFi(const IdMap<std::string>& network_roles, const config::WiFiConfig& wifi,
                  Result& result) {
  // CheckElementID fills this set and the SSID pass reads it. Walked in the other order, any
  // radio_id given would be reported as not configured.
  IdSet radios;
  for (size_t i = 0; i < wifi.radios.size(); ++i) {
    const std::string path = IndexPath("access.wifi.radios", i);
    detail::CheckElementID(path, wifi.radios[i].id, ".id duplicates another Wi-Fi radio", radios,
                           result);
    CheckRadio(path, wifi.radios[i], result);
  }
  IdSet ssids;
  for (size_t i = 0; i < wifi.ssids.size(); ++i) {
    const std::string path = IndexPath("access.wifi.ssids", i);
    // The refusal skips nothing: it is the SSID's first message, and its id and field errors
    // follow.
    if (wifi.ssids[i].enabled) {
      result.AddErrorFragment(path,
                              ".enabled requires the Wi-Fi AP adapter before live apply; keep this "
                              "SSID disabled as a validated draft");
    }
    detail::CheckElementID(path, wifi.ssids[i].id, ".id duplicates another Wi-Fi SSID", ssids,
                           result);
    CheckSSID(path, wifi.ssids[i], radios, network_roles, result);
  }
  IdSet clients;
  for (size_t i = 0; i < wifi.clients.size(); ++i) {
    const std::string path = IndexPath("access.wifi.clients", i);
    if (wifi.clients[i].enabled) {
      result.AddErrorFragment(path,
                              ".enabled requires the Wi-Fi WAN adapter before live apply; keep "
                              "this client profile disabled as a validated draft");
    }
    detail::CheckElementID(path, wifi.clients[i].id, ".id duplicates another Wi-Fi client profile",
                           clients, result);
    CheckClient(path, wifi.clients[i], network_roles, result);
  }
}

void ValidateWiFiSecurity(std::string_view path, std::string_view security_mode,
                          std::string_view passphrase, std::string_view credential_ref,
                          bool enabled, Result& result) {
  // Without a mode the credentials are not judged, so a disabled draft with the passphrase "short"
  // passes.
  if (security_mode.empty()) {
    if (enabled) result.AddErrorFragment(path, ".security_mode is required when enabled");
    return;
  }
  auto mode =
      OneOf(security_mode, {"open", "wpa2-personal", "wpa3-personal", "wpa2-wpa3-personal"});
  // An unknown mode does not tell whether credentials apply, so "wep" gets this message alone,
  // whatever its passphrase.
  if (!mode.has_value()) {
    result.AddError(std::string(path) + ".security_mode", mode.error());
    return;
  }
  // The comparison is exact, so the mode must arrive in lower case. Returning here keeps the
  // length rule off open networks: the passphrase "x" gives a warning and no error.
  if (security_mode == "open") {
    if (!passphrase.empty() || !credential_ref.empty()) {
      result.AddWarningFragment(path, " credentials are ignored when security_mode is open");
    }
    return;
  }
  // Either credential is enough. A passphrase is still measured beside a reference or on a
  // disabled draft: 7 bytes fail, 8 and 63 pass, 64 fail.
  if (enabled && passphrase.empty() && credential_ref.empty()) {
    result.AddErrorFragment(path, " requires passphrase or credential_ref when enabled");
  }
  if (!passphrase.empty() && (passphrase.size() < 8 || passphrase.size() > 63)) {
    result.AddErrorFragment(path, ".passphrase must be between 8 and 63 characters");
  }
}

}  // namespace corvane::validate
