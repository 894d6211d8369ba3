// The access section: Wi-Fi, cellular and captive portals.
// Plain values; the field lists give JSON keys in declaration order and write policies.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::config {

// One entry of CaptivePortalConfig. The order of the F lines decides the order of keys in the
// text, so moving one changes the compact encoding and the checksums taken over it. A member
// without an F line would be neither written nor read, while == would still compare it.
struct CaptivePortalInstance {
  std::string id;
  // This value stays in place when the document lacks the key. It also keeps a record declared
  // without braces from holding an indeterminate bool, which == would then read.
  bool enabled = false;
  std::string network_id;
  std::string listen_address;
  bool https = false;
  std::string certificate_ref;
  std::string auth_mode;
  std::string terms_url;
  std::string external_url;
  std::string idle_timeout;
  std::string session_timeout;
  // An absent key, null and [] all read as an empty list, and an empty list is left out on
  // writing, so the three cannot be told apart afterwards.
  std::vector<std::string> allowed_domains;
  std::vector<std::string> allowed_sources;

  // Compares member by member and lists in order: the same domains in another order make two
  // portals unequal, just as they make two different texts. CanonicalEqual relies on this to skip
  // encoding when the values match.
  bool operator==(const CaptivePortalInstance&) const = default;
  // D carries no information; it makes this a template, so the tuple is built only in a unit that
  // asks for it and not in each one that includes the header.
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // The first three keys have no kOmitEmpty and so remain when empty or false: a disabled portal
    // still shows its "enabled" key. The others vanish at "", false or an empty list.
    return std::tuple{F("id", &CaptivePortalInstance::id),
                      F("enabled", &CaptivePortalInstance::enabled),
                      F("network_id", &CaptivePortalInstance::network_id),
                      F("listen_address", &CaptivePortalInstance::listen_address, json::kOmitEmpty),
                      F("https", &CaptivePortalInstance::https, json::kOmitEmpty),
                      F("certificate_ref", &CaptivePortalInstance::certificate_ref, json::kOmitEmpty),
                      F("auth_mode", &CaptivePortalInstance::auth_mode, json::kOmitEmpty),
                      F("terms_url", &CaptivePortalInstance::terms_url, json::kOmitEmpty),
                      F("external_url", &CaptivePortalInstance::external_url, json::kOmitEmpty),
                      F("idle_timeout", &CaptivePortalInstance::idle_timeout, json::kOmitEmpty),
                      F("session_timeout", &CaptivePortalInstance::session_timeout, json::kOmitEmpty),
                      F("allowed_domains", &CaptivePortalInstance::allowed_domains, json::kOmitEmpty),
                      F("allowed_sources", &CaptivePortalInstance::allowed_sources, json::kOmitEmpty)};
  }
};

// Wraps the list in a record, so the JSON is an object, {"portals":[...]}, which can take more
// keys later without changing its shape.
struct CaptivePortalConfig {
  std::vector<CaptivePortalInstance> portals;

  bool operator==(const CaptivePortalConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("portals", &CaptivePortalConfig::portals, json::kOmitEmpty)};
  }
};

// Used by both CellularConfig and WiFiConfig as their `capability`, so a key added or renamed here
// changes the encoding of both.
struct CapabilityStateConfig {
  std::string state;
  std::string reason;
  std::string backend;
  std::string observed_at;

  bool operator==(const CapabilityStateConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("state", &CapabilityStateConfig::state, json::kOmitEmpty),
                      F("reason", &CapabilityStateConfig::reason, json::kOmitEmpty),
                      F("backend", &CapabilityStateConfig::backend, json::kOmitEmpty),
                      F("observed_at", &CapabilityStateConfig::observed_at, json::kOmitEmpty)};
  }
};

// Only id is written when empty: a modem with id "m0", signal_rssi -70 and nothing else set
// encodes as {"id":"m0","signal_rssi":-70}.
struct CellularModemConfig {
  std::string id;
  std::string interface;
  std::string backend;
  std::string equipment_id;
  std::string manufacturer;
  std::string model;
  std::string sim_id;
  std::string carrier;
  std::string access_technology;
  std::string registration;
  std::string session_state;
  // The four signal values are signed because such readings are normally negative. Zero is also
  // what a missing key leaves, and it is omitted on writing, so a reading of exactly 0 cannot be
  // told from no reading.
  int64_t signal_rssi = 0;
  int64_t signal_rsrp = 0;
  int64_t signal_rsrq = 0;
  int64_t signal_sinr = 0;
  std::string capability_state;

  bool operator==(const CellularModemConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &CellularModemConfig::id),
                      F("interface", &CellularModemConfig::interface, json::kOmitEmpty),
                      F("backend", &CellularModemConfig::backend, json::kOmitEmpty),
                      F("equipment_id", &CellularModemConfig::equipment_id, json::kOmitEmpty),
                      F("manufacturer", &CellularModemConfig::manufacturer, json::kOmitEmpty),
                      F("model", &CellularModemConfig::model, json::kOmitEmpty),
                      F("sim_id", &CellularModemConfig::sim_id, json::kOmitEmpty),
                      F("carrier", &CellularModemConfig::carrier, json::kOmitEmpty),
                      F("access_technology", &CellularModemConfig::access_technology, json::kOmitEmpty),
                      F("registration", &CellularModemConfig::registration, json::kOmitEmpty),
                      F("session_state", &CellularModemConfig::session_state, json::kOmitEmpty),
                      F("signal_rssi", &CellularModemConfig::signal_rssi, json::kOmitEmpty),
                      F("signal_rsrp", &CellularModemConfig::signal_rsrp, json::kOmitEmpty),
                      F("signal_rsrq", &CellularModemConfig::signal_rsrq, json::kOmitEmpty),
                      F("signal_sinr", &CellularModemConfig::signal_sinr, json::kOmitEmpty),
                      F("capability_state", &CellularModemConfig::capability_state, json::kOmitEmpty)};
  }
};

// modem_id and network_id are plain strings to the codec, which looks up neither, so a profile
// decodes whether or not anything in the document bears those ids.
struct CellularProfile {
  std::string id;
  bool enabled = false;
  std::string modem_id;
  std::string network_id;
  std::string apn;
  std::string ip_type;
  std::string auth_type;
  std::string username;
  // Encoded like any other string, as is sim_pin, so both appear in the compact and the indented
  // text; the ban on logging a Config covers those texts too.
  std::string password;
  std::string sim_pin;
  std::string roaming_policy;
  std::string metered_policy;
  // 0 is the same as a missing key. The value must be a bare JSON number: a quoted "1500" is
  // refused in lenient mode too, which forgives unknown keys but not wrong types.
  int64_t mtu = 0;

  bool operator==(const CellularProfile&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &CellularProfile::id),
                      F("enabled", &CellularProfile::enabled),
                      F("modem_id", &CellularProfile::modem_id, json::kOmitEmpty),
                      F("network_id", &CellularProfile::network_id, json::kOmitEmpty),
                      F("apn", &CellularProfile::apn, json::kOmitEmpty),
                      F("ip_type", &CellularProfile::ip_type, json::kOmitEmpty),
                      F("auth_type", &CellularProfile::auth_type, json::kOmitEmpty),
                      F("username", &CellularProfile::username, json::kOmitEmpty),
                      F("password", &CellularProfile::password, json::kOmitEmpty),
                      F("sim_pin", &CellularProfile::sim_pin, json::kOmitEmpty),
                      F("roaming_policy", &CellularProfile::roaming_policy, json::kOmitEmpty),
                      F("metered_policy", &CellularProfile::metered_policy, json::kOmitEmpty),
                      F("mtu", &CellularProfile::mtu, json::kOmitEmpty)};
  }
};

struct CellularConfig {
  // A plain record, not an optional, so it exists even when nothing was read into it. Plain
  // records are written even when empty, so kOmitEmpty does not drop this key as it drops the two
  // lists.
  CapabilityStateConfig capability;
  // List order survives decoding and encoding and counts in == and in the checksums, so sorting
  // this list is a change to the document.
  std::vector<CellularModemConfig> modems;
  std::vector<CellularProfile> profiles;

  bool operator==(const CellularConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("capability", &CellularConfig::capability, json::kOmitEmpty),
                      F("modems", &CellularConfig::modems, json::kOmitEmpty),
                      F("profiles", &CellularConfig::profiles, json::kOmitEmpty)};
  }
};

// Besides id and enabled, ssid is written without kOmitEmpty, so an empty ssid stays visible in
// the text instead of looking like a missing key.
struct WiFiClientConfig {
  std::string id;
  bool enabled = false;
  std::string interface;
  std::string network_id;
  std::string ssid;
  std::string security_mode;
  // Nothing in this record ties passphrase to credential_ref: after decoding, both, one or neither
  // may be filled.
  std::string passphrase;
  std::string credential_ref;
  std::string metered_policy;

  bool operator==(const WiFiClientConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &WiFiClientConfig::id),
                      F("enabled", &WiFiClientConfig::enabled),
                      F("interface", &WiFiClientConfig::interface, json::kOmitEmpty),
                      F("network_id", &WiFiClientConfig::network_id, json::kOmitEmpty),
                      F("ssid", &WiFiClientConfig::ssid),
                      F("security_mode", &WiFiClientConfig::security_mode, json::kOmitEmpty),
                      F("passphrase", &WiFiClientConfig::passphrase, json::kOmitEmpty),
                      F("credential_ref", &WiFiClientConfig::credential_ref, json::kOmitEmpty),
                      F("metered_policy", &WiFiClientConfig::metered_policy, json::kOmitEmpty)};
  }
};

// Only id is kept when empty. The six flags are dropped when false, so {"id":"r0","ap_mode":true}
// is the whole text of a radio with one flag set, and a false flag reads back like one never
// mentioned.
struct WiFiRadioConfig {
  std::string id;
  std::string interface;
  std::string backend;
  std::string driver;
  std::string phy;
  std::string country;
  std::vector<std::string> bands;
  std::vector<int64_t> channels;
  int64_t channel = 0;
  std::string channel_width;
  int64_t tx_power_dbm = 0;
  bool ap_mode = false;
  bool client_mode = false;
  bool multi_ssid = false;
  bool vlan_tagging = false;
  bool wpa2_personal = false;
  bool wpa3_personal = false;
  std::string capability_state;

  bool operator==(const WiFiRadioConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &WiFiRadioConfig::id),
                      F("interface", &WiFiRadioConfig::interface, json::kOmitEmpty),
                      F("backend", &WiFiRadioConfig::backend, json::kOmitEmpty),
                      F("driver", &WiFiRadioConfig::driver, json::kOmitEmpty),
                      F("phy", &WiFiRadioConfig::phy, json::kOmitEmpty),
                      F("country", &WiFiRadioConfig::country, json::kOmitEmpty),
                      F("bands", &WiFiRadioConfig::bands, json::kOmitEmpty),
                      F("channels", &WiFiRadioConfig::channels, json::kOmitEmpty),
                      F("channel", &WiFiRadioConfig::channel, json::kOmitEmpty),
                      F("channel_width", &WiFiRadioConfig::channel_width, json::kOmitEmpty),
                      F("tx_power_dbm", &WiFiRadioConfig::tx_power_dbm, json::kOmitEmpty),
                      F("ap_mode", &WiFiRadioConfig::ap_mode, json::kOmitEmpty),
                      F("client_mode", &WiFiRadioConfig::client_mode, json::kOmitEmpty),
                      F("multi_ssid", &WiFiRadioConfig::multi_ssid, json::kOmitEmpty),
                      F("vlan_tagging", &WiFiRadioConfig::vlan_tagging, json::kOmitEmpty),
                      F("wpa2_personal", &WiFiRadioConfig::wpa2_personal, json::kOmitEmpty),
                      F("wpa3_personal", &WiFiRadioConfig::wpa3_personal, json::kOmitEmpty),
                      F("capability_state", &WiFiRadioConfig::capability_state, json::kOmitEmpty)};
  }
};

struct WiFiSSIDConfig {
  std::string id;
  bool enabled = false;
  std::string radio_id;
  std::string network_id;
  // 0 and a missing key become the same thing after a round trip, so 0 cannot carry a meaning
  // apart from "not set".
  int64_t vlan_id = 0;
  std::string ssid;
  std::string profile;
  bool hidden = false;
  std::string isolation;
  std::string security_mode;
  std::string passphrase;
  std::string credential_ref;
  std::string management_protection;

  bool operator==(const WiFiSSIDConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // With nothing but an id set, three of the thirteen keys are written: id, enabled and ssid.
    return std::tuple{F("id", &WiFiSSIDConfig::id),
                      F("enabled", &WiFiSSIDConfig::enabled),
                      F("radio_id", &WiFiSSIDConfig::radio_id, json::kOmitEmpty),
                      F("network_id", &WiFiSSIDConfig::network_id, json::kOmitEmpty),
                      F("vlan_id", &WiFiSSIDConfig::vlan_id, json::kOmitEmpty),
                      F("ssid", &WiFiSSIDConfig::ssid),
                      F("profile", &WiFiSSIDConfig::profile, json::kOmitEmpty),
                      F("hidden", &WiFiSSIDConfig::hidden, json::kOmitEmpty),
                      F("isolation", &WiFiSSIDConfig::isolation, json::kOmitEmpty),
                      F("security_mode", &WiFiSSIDConfig::security_mode, json::kOmitEmpty),
                      F("passphrase", &WiFiSSIDConfig::passphrase, json::kOmitEmpty),
                      F("credential_ref", &WiFiSSIDConfig::credential_ref, json::kOmitEmpty),
                      F("management_protection", &WiFiSSIDConfig::management_protection, json::kOmitEmpty)};
  }
};

// The lists stand side by side and are not nested, so an SSID entry carries a radio_id instead of
// sitting inside a radio.
struct WiFiConfig {
  CapabilityStateConfig capability;
  std::vector<WiFiRadioConfig> radios;
  std::vector<WiFiSSIDConfig> ssids;
  std::vector<WiFiClientConfig> clients;

  bool operator==(const WiFiConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("capability", &WiFiConfig::capability, json::kOmitEmpty),
                      F("radios", &WiFiConfig::radios, json::kOmitEmpty),
                      F("ssids", &WiFiConfig::ssids, json::kOmitEmpty),
                      F("clients", &WiFiConfig::clients, json::kOmitEmpty)};
  }
};

// Root of the section: codec/access.cpp instantiates SectionCodec<AccessConfig> and through it the
// codecs of all the records above. A wrong type deep inside is reported by its path, such as
// cellular.profiles[0].mtu after the section's own key.
struct AccessConfig {
  WiFiConfig wifi;
  CellularConfig cellular;
  CaptivePortalConfig captive_portal;

  bool operator==(const AccessConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // All three are plain records, so their keys are written even when nothing is configured; a
    // missing or null one reads as the default record.
    return std::tuple{F("wifi", &AccessConfig::wifi, json::kOmitEmpty),
                      F("cellular", &AccessConfig::cellular, json::kOmitEmpty),
                      F("captive_portal", &AccessConfig::captive_portal, json::kOmitEmpty)};
  }
};

}  // namespace corvane::config
