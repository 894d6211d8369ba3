/*
 * Table tests that pin the messages of the Wi-Fi checks. The ValidateWiFi cases edit only the
 * Wi-Fi section of the default document and run through RunCases, which normalises it and builds
 * the lookup. Small builders return elements with nothing but an id, so a message can be traced to
 * a field the case sets or leaves out. ValidateWiFiSecurity is also called directly, without
 * normalisation, to cover its modes and length limits and its warnings.
 */
#include "router/validate/features/features_wifi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"

namespace corvane::validate {
namespace {

using Strings = std::vector<std::string>;

using Case = detail::Case<config::WiFiConfig>;

// ValidateWiFi on the default document (lan, wan) after `edit` and normalisation.
void RunCases(const std::vector<Case>& cases) {
  // The first lambda picks the part of the document an edit receives. Its explicit reference
  // return type matters: a deduced one would return a copy, and edits would not reach the
  // document. The lookup is built from the checked document itself, so "lan" and "wan" resolve as
  // they stand after the edit.
  detail::RunEditCases(
      cases, config::Normalize(config::Default()),
      [](config::Config& cfg) -> config::WiFiConfig& { return cfg.access.wifi; },
      [](const config::Config& cfg, Result& result) {
        ValidateWiFi(BuildLookup(cfg).network_roles, cfg.access.wifi, result);
      });
}

// Only the id is set; the complete-radio case shows which values the other fields accept.
config::WiFiRadioConfig Radio(std::string id) {
  config::WiFiRadioConfig r;
  r.id = std::move(id);
  return r;
}

config::WiFiSSIDConfig SSID(std::string id) {
  config::WiFiSSIDConfig s;
  s.id = std::move(id);
  return s;
}

config::WiFiClientConfig Client(std::string id) {
  config::WiFiClientConfig c;
  c.id = std::move(id);
  return c;
}

// An SSID with every field valid.
config::WiFiSSIDConfig FullSSID() {
  // Valid only beside a radio "r1", which the case must add itself, since radio_id is looked up
  // among the radios of the same document. The mixed-case words rely on normalisation.
  config::WiFiSSIDConfig s = SSID("home");
  s.radio_id = "r1";
  s.network_id = "lan";
  s.vlan_id = 4094;
  s.ssid = "Home Network";
  s.profile = "default";
  s.isolation = "Client";
  s.security_mode = "WPA2-WPA3-Personal";
  s.passphrase = "correct horse battery";
  s.management_protection = "optional";
  return s;
}

// This text and the next contain index 0, so they fit only the first SSID or client of a case.
const char kSSIDDraft[] =
    "access.wifi.ssids[0].enabled requires the Wi-Fi AP adapter before live apply; keep this "
    "SSID disabled as a validated draft";
const char kClientDraft[] =
    "access.wifi.clients[0].enabled requires the Wi-Fi WAN adapter before live apply; keep "
    "this client profile disabled as a validated draft";
// Kept as a plain array, so the case that uses it wraps its first half in std::string; two C
// strings cannot be joined with +.
const char kStates[] =
    "unsupported, unavailable, detected, manageable, configured, active, degraded";

TEST(ValidateWiFi, Radios) {
  RunCases({
      {"complete radio",
       [](config::WiFiConfig& w) {
         // Numbers sit on their upper limits, 233 for channels and 36 for power, and 1 is the
         // lowest channel. "de", "HostAPD" and "2.4GHz" pass because the document is normalised
         // before the check; the country test itself wants capitals.
         auto r = Radio("r1");
         r.interface = "wlan0";
         r.backend = "HostAPD";
         r.country = "de";
         r.bands = {"2.4GHz", "5ghz", "6ghz"};
         r.channels = {1, 233};
         r.channel = 233;
         r.channel_width = "320MHz";
         r.tx_power_dbm = 36;
         r.capability_state = "Manageable";
         w.radios = {r};
       },
       {}},
      {"id chain",
       [](config::WiFiConfig& w) {
         // The empty id gets the "is required" message, and of the two "r1" the later one is the
         // duplicate. An underscore is allowed inside an id but not as its first character, so
         // "_r" fails.
         w.radios = {Radio(""), Radio("r1"), Radio("r1"), Radio("_r")};
       },
       {"access.wifi.radios[0].id is required",
        "access.wifi.radios[2].id duplicates another Wi-Fi radio",
        "access.wifi.radios[3].id must start with an ASCII letter or digit"}},
      {"fields in order",
       [](config::WiFiConfig& w) {
         // One bad value per field, with the messages expected in the order CheckRadio tests them.
         // List entries are reported by index, so the valid "5ghz" at 0 leaves errors at 1 and 2.
         // The 0 in `channels` is an error, although a `channel` of 0 would count as not set.
         auto r = Radio("r1");
         r.interface = "wlan0/1";
         r.backend = "iwd";
         r.country = "DEU";
         r.bands = {"5ghz", "7ghz", ""};
         r.channels = {0, 234};
         r.channel = 234;
         r.channel_width = "10mhz";
         r.tx_power_dbm = 37;
         r.capability_state = "on";
         auto r2 = Radio("r2");
         // Right length but a digit, so this covers the letter test where "DEU" covers the length.
         // Negative numbers are not taken as unset, so -1 and -3 are reported.
         r2.country = "D1";
         r2.channel = -1;
         r2.tx_power_dbm = -3;
         w.radios = {r, r2};
       },
       {"access.wifi.radios[0].interface may contain only ASCII letters, digits, '-', '_' and '.'",
        "access.wifi.radios[0].backend must be one of: hostapd, networkmanager, wpa_supplicant, "
        "manual, unmanaged",
        "access.wifi.radios[0].country must be a two-letter regulatory country code",
        "access.wifi.radios[0].bands[1] must be one of: 2.4ghz, 5ghz, 6ghz",
        "access.wifi.radios[0].bands[2] is required, allowed values: 2.4ghz, 5ghz, 6ghz",
        "access.wifi.radios[0].channels[0] must be between 1 and 233",
        "access.wifi.radios[0].channels[1] must be between 1 and 233",
        "access.wifi.radios[0].channel must be between 1 and 233",
        "access.wifi.radios[0].channel_width must be one of: 20mhz, 40mhz, 80mhz, 160mhz, 320mhz",
        "access.wifi.radios[0].tx_power_dbm must be between 1 and 36",
        std::string("access.wifi.radios[0].capability_state must be one of: ") + kStates,
        "access.wifi.radios[1].country must be a two-letter regulatory country code",
        "access.wifi.radios[1].channel must be between 1 and 233",
        "access.wifi.radios[1].tx_power_dbm must be between 1 and 36"}},
  });
}

TEST(ValidateWiFi, SSIDs) {
  RunCases({
      {"disabled SSID with only an id", [](config::WiFiConfig& w) { w.ssids = {SSID("s1")}; }, {}},
      {"complete disabled SSID",
       [](config::WiFiConfig& w) {
         w.radios = {Radio("r1")};
         w.ssids = {FullSSID()};
       },
       {}},
      {"enabled SSID with only an id, messages in order",
       [](config::WiFiConfig& w) {
         // Without an id error, the refusal is followed by the four things an enabled SSID needs:
         // radio, network, name and security mode. VLAN, isolation and management protection are
         // not among them.
         w.ssids = {SSID("s1")};
         w.ssids[0].enabled = true;
       },
       {kSSIDDraft, "access.wifi.ssids[0].radio_id is required when enabled",
        "access.wifi.ssids[0].network_id is required when enabled",
        "access.wifi.ssids[0].ssid is required when enabled",
        "access.wifi.ssids[0].security_mode is required when enabled"}},
      {"enabled complete SSID is only refused",
       [](config::WiFiConfig& w) {
         // With the radio present and each field valid, the refusal is the single message, so
         // being enabled is an error in itself.
         w.radios = {Radio("r1")};
         w.ssids = {FullSSID()};
         w.ssids[0].enabled = true;
       },
       {kSSIDDraft}},
      {"radio ids that count",
       [](config::WiFiConfig& w) {
         // A radio counts as a target only if its id was accepted. The first "r1" was, so SSID "a"
         // resolves although a duplicate follows; "-r" was rejected, so SSID "b" names an
         // unconfigured radio.
         w.radios = {Radio("r1"), Radio("r1"), Radio("-r")};
         w.ssids = {SSID("a"), SSID("b")};
         w.ssids[0].radio_id = "r1";
         w.ssids[1].radio_id = "-r";
       },
       {"access.wifi.radios[1].id duplicates another Wi-Fi radio",
        "access.wifi.radios[2].id must start with an ASCII letter or digit",
        "access.wifi.ssids[1].radio_id must reference a configured Wi-Fi radio"}},
      {"fields in order",
       [](config::WiFiConfig& w) {
         // "wan" exists but has the wrong role, and 4095 is one past the last VLAN id. The name
         // stays within 32 bytes, so its tab is the only thing reported. "short" has 5 bytes and
         // fails the length rule even though the SSID is disabled.
         auto s = SSID("s1");
         s.network_id = "wan";
         s.vlan_id = 4095;
         s.ssid =
             "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
             "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\t\xe2\x82\xac";  // 31 bytes, a tab inside
         s.profile = "a b";
         s.isolation = "vlan";
         s.security_mode = "wpa3-personal";
         s.passphrase = "short";
         s.management_protection = "always";
         w.ssids = {s, SSID("s1"), SSID("s3")};
         // An interface name is not a network id, so this gets the "configured" message and not
         // the one about the role.
         w.ssids[2].network_id = "eth1";
       },
       {"access.wifi.ssids[0].network_id must reference a LAN/OPT network",
        "access.wifi.ssids[0].vlan_id must be between 1 and 4094",
        "access.wifi.ssids[0].ssid must not contain control characters",
        "access.wifi.ssids[0].profile may contain only ASCII letters, digits, '-', '_' and '.'",
        "access.wifi.ssids[0].isolation must be one of: none, client, network, strict",
        "access.wifi.ssids[0].passphrase must be between 8 and 63 characters",
        "access.wifi.ssids[0].management_protection must be one of: disabled, optional, "
        "required",
        "access.wifi.ssids[1].id duplicates another Wi-Fi SSID",
        "access.wifi.ssids[2].network_id must reference a configured LAN/OPT network id"}},
  });
}

TEST(ValidateWiFi, SSIDText) {
  std::string euro33;
  // The loop adds 3 bytes eleven times: 33 bytes from 11 characters, which fails only because the
  // limit counts bytes.
  for (int i = 0; i < 11; ++i) euro33 += "\xe2\x82\xac";
  const std::string c1 = "caf\xc2\x85";  // U+0085 is not a control character here
  RunCases({
      {"32 letters and a C1 character pass",
       [&](config::WiFiConfig& w) {
         w.ssids = {SSID("a"), SSID("b")};
         // Exactly at the limit of 32 bytes, so this guards against an off-by-one in the
         // comparison.
         w.ssids[0].ssid = std::string(32, 'x');
         w.ssids[1].ssid = c1;
       },
       {}},
      {"33 bytes and a tab, both reported",
       [&](config::WiFiConfig& w) {
         w.ssids = {SSID("a"), SSID("b")};
         w.ssids[0].ssid = euro33;
         // 32 letters, DEL and "y" make 34 bytes. DEL counts as a control character, so one name
         // draws both messages, length first.
         w.ssids[1].ssid = std::string(32, 'x') + "\x7f" + "y";
         w.clients = {Client("c")};
         // Client names go through the same text rule as SSIDs, reported under the client path.
         w.clients[0].ssid = "a\tb";
       },
       {"access.wifi.ssids[0].ssid must be 32 bytes or fewer",
        "access.wifi.ssids[1].ssid must be 32 bytes or fewer",
        "access.wifi.ssids[1].ssid must not contain control characters",
        "access.wifi.clients[0].ssid must not contain control characters"}},
  });
}

TEST(ValidateWiFi, ClientProfiles) {
  RunCases({
      {"complete disabled profile",
       [](config::WiFiConfig& w) {
         // A credential reference alone satisfies the personal mode; no passphrase is needed
         // beside it.
         auto c = Client("up");
         c.interface = "wlan1";
         c.network_id = "wan";
         c.ssid = "Upstream";
         c.security_mode = "wpa2-personal";
         c.credential_ref = "vault:wifi/upstream";
         c.metered_policy = "Avoid";
         w.clients = {c};
       },
       {}},
      {"enabled profile with only an id",
       [](config::WiFiConfig& w) {
         // The empty network_id draws no message, unlike on an enabled SSID; interface, name and
         // security mode do.
         w.clients = {Client("up")};
         w.clients[0].enabled = true;
       },
       {kClientDraft, "access.wifi.clients[0].interface is required when enabled",
        "access.wifi.clients[0].ssid is required when enabled",
        "access.wifi.clients[0].security_mode is required when enabled"}},
      {"fields",
       [](config::WiFiConfig& w) {
         // The interface name has 21 characters against a limit of 15. "lan" is a known network of
         // the wrong role, while "ghost" on the third client is unknown, and the two get different
         // messages.
         auto c = Client("up");
         c.interface = "this-name-is-too-long";
         c.network_id = "lan";
         c.metered_policy = "free";
         w.clients = {c, Client("up"), Client("x")};
         w.clients[2].network_id = "ghost";
       },
       {"access.wifi.clients[0].interface must be 15 characters or fewer",
        "access.wifi.clients[0].network_id must reference a WAN network",
        "access.wifi.clients[0].metered_policy must be one of: unknown, metered, unmetered, avoid",
        "access.wifi.clients[1].id duplicates another Wi-Fi client profile",
        "access.wifi.clients[2].network_id must reference a configured WAN network id"}},
  });
}

TEST(ValidateWiFiSecurity, ModesPassphrasesAndCredentials) {
  struct SecurityCase {
    const char* name;
    const char* mode;
    std::string passphrase;
    const char* credential_ref;
    bool enabled;
    Strings errors;
    // Defaults to empty, so a row that leaves it out still asserts that no warning was given.
    Strings warnings = {};
  };
  const SecurityCase cases[] = {
      {"empty mode while disabled ignores the rest", "", "short", "ref", false, {}},
      {"empty mode while enabled", "", "", "", true, {"p.security_mode is required when enabled"}},
      {"unknown mode stops the rule",
       "wep",
       "short",
       "",
       true,
       {"p.security_mode must be one of: open, wpa2-personal, wpa3-personal, "
        "wpa2-wpa3-personal"}},
      {"open with credentials warns",
       "open",
       "",
       "ref",
       true,
       {},
       {"p credentials are ignored when security_mode is open"}},
      {"open with a bad passphrase only warns",
       "open",
       "x",
       "",
       false,
       {},
       {"p credentials are ignored when security_mode is open"}},
      {"personal enabled with a reference", "wpa3-personal", "", "ref", true, {}},
      {"personal enabled without either",
       "wpa2-personal",
       "",
       "",
       true,
       {"p requires passphrase or credential_ref when enabled"}},
      {"personal disabled without either", "wpa2-personal", "", "", false, {}},
      {"7 bytes",
       "wpa2-personal",
       std::string(7, 'k'),
       "",
       false,
       {"p.passphrase must be between 8 and 63 characters"}},
      {"7 bytes beside a reference",
       "wpa2-personal",
       std::string(7, 'k'),
       "ref",
       true,
       {"p.passphrase must be between 8 and 63 characters"}},
      {"8 bytes", "wpa2-personal", std::string(8, 'k'), "", true, {}},
      {"63 bytes", "wpa2-wpa3-personal", std::string(63, 'k'), "", true, {}},
      {"64 bytes",
       "wpa2-wpa3-personal",
       std::string(64, 'k'),
       "",
       true,
       {"p.passphrase must be between 8 and 63 characters"}},
  };
  for (const SecurityCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Result for each row, as messages are appended and would otherwise carry over into
    // the next comparison.
    Result result;
    // The path "p" shows how messages are joined: field errors read "p.passphrase", while those
    // about the whole element read "p requires".
    ValidateWiFiSecurity("p", c.mode, c.passphrase, c.credential_ref, c.enabled, result);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.warnings, c.warnings);
  }
}

}  // namespace
}  // namespace corvane::validate
