/*
 * Checks the feature-section validators at two levels. The small rule functions are called
 * directly on tables of inputs, with the exact message expected for each. ValidateProductOrgans is
 * reached through RunEntry, which normalises a document, derives the lookup from that copy and
 * collects errors and warnings in one Result. Most comparisons cover whole strings or whole lists,
 * so rewording or reordering messages in the validators means changing the expectations here too.
 * The document-level tests start from config::Default() and edit a few fields, relying on the
 * default document producing no messages itself.
 */
#include "router/validate/features/features.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/lookup.h"

namespace corvane::validate {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using Strings = std::vector<std::string>;

// Turns success into an empty string, so a table row can say "accepted" with "" and both outcomes
// go through one EXPECT_EQ.
std::string ErrorText(const base::Status& status) {
  return status.has_value() ? "" : status.error().Text();
}

// Part of the exact messages for both an unknown and an empty state, so the order here has to
// match the order in which the validator lists its values.
const char kStates[] =
    "unsupported, unavailable, detected, manageable, configured, active, degraded";

// Calls the validator without normalising first, so it sees raw values such as "" and "Active".
// The "all three" row shows that a bad state does not stop the later fields from being judged, and
// fixes the message order as state, reason, observed_at.
TEST(ValidateCapabilityState, ReportsEachFieldIndependently) {
  struct Case {
    const char* name;
    // Filled by position: state, reason, a free-text field, then observed_at. All four take string
    // literals, so reordering the members of the struct would still compile but would test the
    // wrong fields.
    config::CapabilityStateConfig record;
    Strings want;
  };
  // 512 bytes is the longest accepted reason. The first row passes it unchanged, and a later row
  // appends one 'r' to reach 513 and expects the error.
  const std::string reason512(512, 'r');
  // Would pass a limit counted in characters, since 200 is below 512. The error expected for it
  // therefore pins the limit to bytes, although the message says "characters".
  std::string wide_reason;
  for (int i = 0; i < 200; ++i) wide_reason += "\xe2\x82\xac";  // 600 bytes, 200 characters
  // The timestamps mark out the accepted form: a fraction and a numeric offset pass, while a blank
  // in place of 'T' or a missing zone fails. The free-text row holds a control byte and expects no
  // message, so that field is not restricted to printable text.
  const Case cases[] = {
      {"all valid", {"active", reason512, "anything at all", "2026-03-01T10:00:00.25+02:00"}, {}},
      {"backend free text", {"degraded", "", "\x01 weird", ""}, {}},
      {"unknown state",
       {"enabled", "", "", ""},
       {std::string("access.wifi.capability.state must be one of: ") + kStates}},
      {"empty state unnormalised",
       {"", "", "", ""},
       {std::string("access.wifi.capability.state is required, allowed values: ") + kStates}},
      {"state compared with case",
       {"Active", "", "", ""},
       {std::string("access.wifi.capability.state must be one of: ") + kStates}},
      {"reason 513 bytes",
       {"active", reason512 + "r", "", ""},
       {"access.wifi.capability.reason must be 512 characters or fewer"}},
      {"reason counted in bytes",
       {"active", wide_reason, "", ""},
       {"access.wifi.capability.reason must be 512 characters or fewer"}},
      {"observed_at with a blank",
       {"active", "", "", "2026-03-01 10:00:00Z"},
       {"access.wifi.capability.observed_at must be RFC3339"}},
      {"observed_at without zone",
       {"active", "", "", "2026-03-01T10:00:00"},
       {"access.wifi.capability.observed_at must be RFC3339"}},
      {"all three",
       {"on", std::string(513, 'x'), "", "yesterday"},
       {std::string("access.wifi.capability.state must be one of: ") + kStates,
        "access.wifi.capability.reason must be 512 characters or fewer",
        "access.wifi.capability.observed_at must be RFC3339"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Result for every row, because messages accumulate in it and a shared one would carry
    // earlier rows' errors into the comparison.
    Result result;
    ValidateCapabilityState("access.wifi.capability", c.record, result);
    EXPECT_EQ(result.errors, c.want);
    EXPECT_TRUE(result.warnings.empty());
  }
}

// Complements the "Active" row above, which the validator rejects. The same word with blanks
// around it passes once Normalize has run, so callers must normalise before validating.
TEST(ValidateCapabilityState, NormalisationLowerCasesTheState) {
  config::Config cfg = config::Default();
  cfg.access.cellular.capability.state = " Active ";
  config::Config normalized = config::Normalize(cfg);
  Result result;
  ValidateCapabilityState("access.cellular.capability", normalized.access.cellular.capability,
                          result);
  EXPECT_TRUE(result.errors.empty());
}

TEST(ValidateNetworkRoleReferences, NameRoleOrMissingNetwork) {
  // Maps network id to role. The guest entry has an id that differs from its role "opt", so it
  // shows that the mapped role decides and not the id itself.
  const IdMap<std::string> roles{{"wan", "wan"}, {"lan", "lan"}, {"guest", "opt"}};
  struct Case {
    const char* id;
    const char* lan_or_opt;
    const char* wan;
  };
  // A known id passes exactly one of the two checks. An id that is not in the map fails both, with
  // a different message that speaks of a configured id; "LAN" lands there because ids are compared
  // with case.
  const Case cases[] = {
      {"lan", "", "must reference a WAN network"},
      {"guest", "", "must reference a WAN network"},
      {"wan", "must reference a LAN/OPT network", ""},
      {"eth1", "must reference a configured LAN/OPT network id",
       "must reference a configured WAN network id"},
      {"LAN", "must reference a configured LAN/OPT network id",
       "must reference a configured WAN network id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ErrorText(ValidateLANOrOPTNetwork(c.id, roles)), c.lan_or_opt);
    EXPECT_EQ(ErrorText(ValidateWANNetwork(c.id, roles)), c.wan);
  }
}

// Unlike the host and URL checks below, this function puts the path into its own error text, so
// callers must add the message as it stands and not prefix it again.
TEST(ValidateNetworkPrefix, ErrorsCarryTheirPath) {
  struct Case {
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"10.8.0.0/24", ""},
      {"127.0.0.0/8", ""},
      {"fd00::/64", ""},
      {"169.254.0.0/16", ""},
      {"10.8.0.1/24", "p.x must have host bits set to zero"},
      {"10.8.0.0", "p.x must be a valid CIDR prefix"},
      {"", "p.x must be a valid CIDR prefix"},
      {"fe80::/64%eth0", "p.x must be a valid CIDR prefix"},
      {"10.8.0.0/33", "p.x must be a valid CIDR prefix"},
      {"239.1.0.0/16", "p.x must be a usable network prefix"},
      {"ff00::/8", "p.x must be a usable network prefix"},
      {"0.0.0.0/8", "p.x must be a usable network prefix"},
      {"0.0.0.0/0", "p.x must be a usable network prefix"},
      {"::/0", "p.x must be a usable network prefix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ErrorText(ValidateNetworkPrefix("p.x", c.value)), c.want);
  }
}

// Both limits belong to the accepted range: 1m and 24h pass, 30s and 24h0m1s fail. Messages print
// the limits with all smaller units, so minutes(1) appears as 1m0s and hours(24) as 24h0m0s.
TEST(ValidateOptionalDuration, InclusiveBoundsInStandardForm) {
  struct Case {
    const char* value;
    Strings want;
  };
  // An empty value means the setting is absent and passes. "0" needs no unit and fails on the
  // lower limit, whereas "30" has no unit and is not a duration at all. Blanks are not trimmed
  // here, and the unit letter is matched with case.
  const Case cases[] = {
      {"", {}},
      {"30m", {}},
      {"1m", {}},
      {"24h", {}},
      {"1h30m", {}},
      {"30s", {"p.t must be at least 1m0s"}},
      {"-5m", {"p.t must be at least 1m0s"}},
      {"0", {"p.t must be at least 1m0s"}},
      {"25h", {"p.t must be no more than 24h0m0s"}},
      {"24h0m1s", {"p.t must be no more than 24h0m0s"}},
      {"30", {"p.t must be a duration such as 30m"}},
      {"30M", {"p.t must be a duration such as 30m"}},
      {" 30m", {"p.t must be a duration such as 30m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result result;
    ValidateOptionalDuration("p.t", c.value, minutes(1), hours(24), result);
    EXPECT_EQ(result.errors, c.want);
  }
}

TEST(ValidateHostPortAndHost, EndpointForms) {
  struct Case {
    const char* text;
    const char* want;
  };
  // An IPv6 address needs brackets, since without them the last colon could belong to the address
  // or to the port. The port may carry a sign and leading zeros, so "+080" is accepted. "[]:2055"
  // has a valid shape and fails later, on its empty host, with the same message as ":2055".
  const Case cases[] = {
      {"collector.example.net:2055", ""},
      {"192.0.2.10:2055", ""},
      {"[2001:db8::5]:4739", ""},
      {"collector:+080", ""},
      {"collector.example.net", "must use host:port format"},
      {"2001:db8::5:4739", "must use host:port format"},
      {"[2001:db8::5:4739", "must use host:port format"},
      {"[2001:db8::5]", "must use host:port format"},
      {"[a]b:1", "must use host:port format"},
      {"a]:1", "must use host:port format"},
      {"", "must use host:port format"},
      {"collector.example.net:", "port is required"},
      {"collector:0", "port must be between 1 and 65535"},
      {"collector:70000", "port must be between 1 and 65535"},
      {"collector:http", "port must be between 1 and 65535"},
      {":2055", "host is required"},
      {"[]:2055", "host is required"},
      {"bad_host:2055", "may contain only ASCII letters, digits, '-' and '.'"},
      {"a..b:2055", "must not contain empty labels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ErrorText(ValidateHostPort(c.text)), c.want);
  }

  // Blanks are trimmed before the brackets are removed, not after. " [] " becomes "[]" and then an
  // empty host, while "[ ]" leaves a single blank that is judged as a host name and fails on its
  // characters.
  const Case hosts[] = {
      {"[2001:db8::5]", ""},
      {" vpn.example.com ", ""},
      {"fe80::1%eth0", ""},
      {"[ ]", "may contain only ASCII letters, digits, '-' and '.'"},
      {" [] ", "host is required"},
      {"", "host is required"},
      {"-vpn.example.com", "labels must not start or end with '-'"},
  };
  for (const Case& c : hosts) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ErrorText(ValidateHostOrAddress(c.text)), c.want);
  }
}

TEST(ValidateHTTPSURL, RequiresHTTPSAfterTheURLRule) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"https://peer.example.net/sync", ""},
      {"HTTPS://peer.example.net/sync", ""},
      {"http://peer.example.net/sync", "must use https"},
      {"ftp://peer.example.net/sync", "must use http or https"},
      {"https://user@peer.example.net/", "must not include credentials"},
      {"https:///sync", "must be a valid URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ErrorText(ValidateHTTPSURL(c.text)), c.want);
  }
}

// Runs the steps in the order they depend on each other. The lookup is built from the normalised
// copy and not from cfg, so the ids and interface names in its maps have the same form as those
// the validator reads. The caller's document is left unchanged.
Result RunEntry(const config::Config& cfg) {
  config::Config normalized = config::Normalize(cfg);
  Lookup lookup = BuildLookup(normalized);
  Result result;
  ValidateProductOrgans(lookup.network_roles, lookup.interface_owners, lookup.internal_prefixes,
                        lookup.device_ids, normalized, result);
  return result;
}

// The baseline for the tests below: because the default document is silent, any message they see
// comes from their own edits.
TEST(ValidateProductOrgans, DefaultDocumentHasNoMessages) {
  Result result = RunEntry(config::Default());
  EXPECT_TRUE(result.valid);
  EXPECT_TRUE(result.errors.empty());
  EXPECT_TRUE(result.warnings.empty());
}

// Neither entry sets enabled. The radio and SSID still have to be consistent, because their
// settings are checked anyway: radio_id matches the radio's id "r1", and the passphrase has 21
// characters, inside the range of 8 to 63.
TEST(ValidateProductOrgans, UnsupportedCapabilityStillAcceptsDisabledEntries) {
  config::Config cfg = config::Default();
  config::WiFiRadioConfig radio;
  radio.id = "r1";
  radio.interface = "wlan0";
  config::WiFiSSIDConfig ssid;
  ssid.id = "home";
  ssid.radio_id = "r1";
  ssid.network_id = "lan";
  ssid.ssid = "Home";
  ssid.security_mode = "wpa2-personal";
  ssid.passphrase = "correct horse battery";
  cfg.access.wifi.radios = {radio};
  cfg.access.wifi.ssids = {ssid};
  Result result = RunEntry(cfg);
  // Confirms the premise. If the default state changed, the empty error list would no longer say
  // anything about unsupported hardware.
  EXPECT_EQ(config::Normalize(cfg).access.wifi.capability.state, "unsupported");
  EXPECT_TRUE(result.errors.empty());
}

// Plants one fault per section and compares the complete list, so a section that moves, or an
// extra message from any entry, fails the test. Both capability records are judged before the
// radios and modems, although they belong to the same sections.
TEST(ValidateProductOrgans, SectionsRunInTheirFixedOrder) {
  config::Config cfg = config::Default();
  cfg.access.wifi.capability.observed_at = "now";
  cfg.access.cellular.capability.observed_at = "later";
  // resize adds a default-constructed element. Its empty id is the planted fault; entries further
  // down are given an id so that a different field is the one reported.
  cfg.access.wifi.radios.resize(1);
  cfg.access.cellular.modems.resize(1);
  cfg.access.captive_portal.portals.resize(1);
  // The portal is filled in completely so that its enabled flag is the single thing left to
  // report.
  cfg.access.captive_portal.portals[0].id = "portal";
  cfg.access.captive_portal.portals[0].network_id = "lan";
  cfg.access.captive_portal.portals[0].enabled = true;
  cfg.access.captive_portal.portals[0].https = true;
  cfg.access.captive_portal.portals[0].auth_mode = "local";
  cfg.qos.classes.resize(1);
  cfg.ha.vrrp.resize(1);
  cfg.ha.vrrp[0].id = "g";
  cfg.ha.vrrp[0].network_id = "lan";
  cfg.ha.config_sync.include_secrets = true;
  cfg.telemetry.flow.exporters.resize(1);
  cfg.telemetry.flow.exporters[0].id = "e";
  cfg.vpn.openvpn.servers.resize(1);
  cfg.vpn.openvpn.servers[0].id = "s";
  // The server is not enabled, yet the value is still judged: CheckServer tests any non-empty
  // tunnel_network and ties only the "required" messages to enabled.
  cfg.vpn.openvpn.servers[0].tunnel_network = "bogus";
  cfg.vpn.ipsec.tunnels.resize(1);
  cfg.vpn.ipsec.tunnels[0].id = "t";
  cfg.vpn.ipsec.tunnels[0].remote_networks = {"bogus"};
  cfg.security.auth.password.min_runes = 8;
  Result result = RunEntry(cfg);
  // The extra parentheses around Strings{...} are needed because the preprocessor does not treat
  // braces as grouping and would split the list into macro arguments at its commas.
  EXPECT_EQ(
      result.errors,
      (Strings{"access.wifi.capability.observed_at must be RFC3339",
               "access.cellular.capability.observed_at must be RFC3339",
               "access.wifi.radios[0].id is required", "access.cellular.modems[0].id is required",
               "access.captive_portal.portals[0].enabled requires the captive portal adapter "
               "before live apply; keep this portal disabled as a validated draft",
               "qos.classes[0].id is required", "ha.vrrp[0].vrid must be between 1 and 255",
               "telemetry.flow.exporters[0].protocol is required, allowed values: "
               "netflow_v5, netflow_v9, ipfix, sflow",
               "vpn.openvpn.servers[0].tunnel_network must be a valid CIDR prefix",
               "vpn.ipsec.tunnels[0].remote_networks[0] must be a valid CIDR prefix",
               "security.auth.password.min_runes must remain 15 until configurable "
               "password policy enforcement lands"}));
  // include_secrets yields a warning, not an error. Warnings go to a separate list, so their
  // position among the errors cannot be tested.
  EXPECT_EQ(result.warnings,
            (Strings{"ha.config_sync.include_secrets should stay false unless peer trust and "
                     "sealed transport are proven"}));
}

// Every secret of the feature sections, set to a distinctive value in a document whose
// entries are otherwise invalid, must stay out of every message.
TEST(ValidateProductOrgans, NoMessageQuotesASecret) {
  // Pushes the passphrase past its limit while its start stays recognisable: 16 characters of
  // marker plus 70 make 86, above the maximum of 63.
  const std::string long_tail(70, 'Q');
  config::Config cfg = config::Default();

  config::WiFiSSIDConfig ssid;
  ssid.id = "home";
  ssid.enabled = true;
  ssid.radio_id = "r-missing";
  ssid.security_mode = "wpa2-personal";
  ssid.passphrase = "ssidPassphraseX1" + long_tail;
  ssid.credential_ref = "ssidCredRefX2";
  // Copied after credential_ref was set, so the open network carries that reference too, together
  // with a passphrase it has no use for.
  config::WiFiSSIDConfig open_ssid = ssid;
  open_ssid.id = "open";
  open_ssid.security_mode = "open";
  open_ssid.passphrase = "openPassphraseX3";
  config::WiFiClientConfig client;
  client.id = "up";
  client.enabled = true;
  client.security_mode = "wpa3-personal";
  // Seven characters, one below the minimum, so the lower side of the length rule is covered as
  // well.
  client.passphrase = "short7X";
  client.credential_ref = "clientCredRefX4";
  cfg.access.wifi.ssids = {ssid, open_ssid};
  cfg.access.wifi.clients = {client};

  config::CellularProfile profile;
  profile.id = "lte";
  profile.enabled = true;
  // 11 characters of marker plus 130 make 141, above the limit of 128. The PIN below breaks its
  // rule twice, with letters and with a length of 10.
  profile.apn = "apnSecretX5" + std::string(130, 'A');
  profile.username = "cellUserX6";
  profile.password = "cellPasswordX7";
  profile.sim_pin = "PIN98765X8";
  cfg.access.cellular.profiles = {profile};

  config::VRRPGroup group;
  group.id = "g";
  group.enabled = true;
  group.network_id = "lan";
  group.vrid = 7;
  group.authentication = "vrrpSecretX9";
  cfg.ha.vrrp = {group};

  config::ConfigSyncPeer peer;
  peer.id = "peer";
  peer.enabled = true;
  peer.endpoint = "http://sync.example.net/";
  peer.shared_secret = "syncSharedSecretX10";
  peer.public_key = "syncPublicKeyX11";
  peer.fingerprint = "syncFingerprintX12";
  cfg.ha.config_sync.enabled = true;
  // Also the source of the warning that the assertion on result.warnings relies on.
  cfg.ha.config_sync.include_secrets = true;
  cfg.ha.config_sync.peers = {peer};

  // Setting both TLS keys here and on the client triggers the message about the pair, which must
  // name the fields without showing their values. The client also has a password but no username,
  // so its credentials message is raised as well.
  config::OpenVPNServer server;
  server.id = "s";
  server.enabled = true;
  server.tls_auth_key = "serverTLSAuthKeyX13";
  server.tls_crypt_key = "serverTLSCryptKeyX14";
  config::OpenVPNClient vpn_client;
  vpn_client.id = "c";
  vpn_client.enabled = true;
  vpn_client.auth_mode = "username_password";
  vpn_client.password = "vpnClientPasswordX15";
  vpn_client.tls_auth_key = "clientTLSAuthKeyX16";
  vpn_client.tls_crypt_key = "clientTLSCryptKeyX17";
  cfg.vpn.openvpn.servers = {server};
  cfg.vpn.openvpn.clients = {vpn_client};

  config::IPsecTunnel tunnel;
  tunnel.id = "t";
  tunnel.enabled = true;
  tunnel.auth_method = "certificate";
  tunnel.pre_shared_key = "ipsecPreSharedKeyX18";
  cfg.vpn.ipsec.tunnels = {tunnel};

  Result result = RunEntry(cfg);
  // Without messages the search below would pass without proving anything, so the test stops here
  // if either list is empty.
  ASSERT_FALSE(result.valid);
  ASSERT_FALSE(result.warnings.empty());
  // For the lengthened values this holds just the marker at the start, so a message that quoted a
  // shortened value would be caught too.
  const char* secrets[] = {
      "ssidPassphraseX1",    "ssidCredRefX2",        "openPassphraseX3",     "short7X",
      "clientCredRefX4",     "apnSecretX5",          "cellUserX6",           "cellPasswordX7",
      "PIN98765X8",          "vrrpSecretX9",         "syncSharedSecretX10",  "syncPublicKeyX11",
      "syncFingerprintX12",  "serverTLSAuthKeyX13",  "serverTLSCryptKeyX14", "vpnClientPasswordX15",
      "clientTLSAuthKeyX16", "clientTLSCryptKeyX17", "ipsecPreSharedKeyX18"};
  for (const auto* list : {&result.errors, &result.warnings}) {
    for (const std::string& message : *list) {
      for (const char* secret : secrets) {
        EXPECT_EQ(message.find(secret), std::string::npos) << message;
      }
    }
  }
  // The secrets' own fields were judged, so the test saw their messages.
  const Strings& e = result.errors;
  // Needs the whole message to match but ignores its position, since the order is already fixed by
  // the section test above.
  auto has = [&](const std::string& text) {
    return std::find(e.begin(), e.end(), text) != e.end();
  };
  EXPECT_TRUE(has("access.wifi.ssids[0].passphrase must be between 8 and 63 characters"));
  EXPECT_TRUE(has("access.wifi.clients[0].passphrase must be between 8 and 63 characters"));
  EXPECT_TRUE(has("access.cellular.profiles[0].sim_pin must be 4 to 8 digits"));
  EXPECT_TRUE(has("access.cellular.profiles[0].apn must be 128 characters or fewer"));
  EXPECT_TRUE(has("ha.vrrp[0].authentication must be 1 to 8 printable non-whitespace characters"));
  EXPECT_TRUE(has("vpn.openvpn.servers[0] must not set both tls_auth_key and tls_crypt_key"));
  EXPECT_TRUE(has("vpn.openvpn.clients[0] must not set both tls_auth_key and tls_crypt_key"));
}

}  // namespace
}  // namespace corvane::validate
