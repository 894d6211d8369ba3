/*
 * Checks the section normalisers by comparing JSON texts. Padded, mixed-case input is decoded by
 * the strict codecs, normalised and written back, then compared with an expected text that has
 * made the same trip through the codecs. Both sides thus share key order and the handling of empty
 * fields, and a failure prints readable JSON. Several tests normalise the result once more to pin
 * that a second pass changes nothing. The last two tests run Normalize on a whole document instead
 * of calling the function of one section.
 */
#include "config/feature_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "config/codec.h"
#include "config/codec/section.h"
#include "config/config.h"
#include "config/normalize.h"

namespace corvane::config {
namespace {

// Documents and sections are read and written by the configuration's own codecs, which are
// compiled once in codec/: instantiating the record codec for them here made this unit cost
// about 1.9 GB and minutes to compile under the sanitizers.
Config DecodeDocument(std::string_view json) {
  auto doc = DecodeStrict(json);
  // The streamed part is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(doc.has_value()) << doc.error().Text();
  // EXPECT_TRUE records a failure and carries on, so the failed case still needs a value to
  // return: an empty Config.
  return doc.value_or(Config{});
}

// A top-level section.
template <typename S>
S ReadTop(std::string_view text) {
  S out{};
  auto doc = json::Document::Parse(text);
  EXPECT_TRUE(doc.has_value()) << doc.error().Text();
  // The check above does not stop the function, and Root() needs a parsed document, so a failed
  // parse has to leave here with the default section.
  if (!doc) return out;
  json::DecodeContext ctx(json::Mode::kStrict);
  // The context gathers what goes wrong during the read; its text is built only if Read reports
  // failure. The section is returned either way, and the recorded failure already marks the test
  // as failed.
  EXPECT_TRUE(detail::SectionCodec<S>::Read(doc->Root(), out, ctx)) << ctx.ToError().Text();
  return out;
}

// Counterpart of ReadTop. The compact format adds no blanks or line breaks, which lets the first
// access test compare with an exact literal.
template <typename S>
std::string WriteTop(const S& section) {
  json::Writer w(json::Format::kCompact);
  detail::SectionCodec<S>::Write(w, section);
  return w.Take();
}

// The JSON text of `want` after a round trip, so that tests compare readable texts.
template <typename S>
std::string CanonicalTop(std::string_view want) {
  // Line breaks and indentation in the expected literal vanish on this trip, so it can be laid out
  // for reading. A mistake in the literal is reported by the checks in ReadTop.
  return WriteTop(ReadTop<S>(want));
}

// A part of a top-level section, read and written inside it under `key`.
template <typename Top, typename T>
T ReadIn(T Top::*member, std::string_view key, std::string_view text) {
  // Wraps the text in an object with a single key: key "flow" and text {"exporters":[]} give
  // {"flow":{"exporters":[]}}. The key must be the JSON name of the field that the member pointer
  // selects, as nothing ties the two together. It is pasted in without escaping, so it has to be a
  // plain name. The member is taken from a temporary but returned by value, so nothing dangles.
  return ReadTop<Top>("{\"" + std::string(key) + "\":" + std::string(text) + "}").*member;
}

// The other parts of the top-level section keep their default values. CanonicalIn writes through
// this function too, so whatever those parts add to the text is the same on both sides of a
// comparison.
template <typename Top, typename T>
std::string WriteIn(T Top::*member, const T& value) {
  Top top{};
  top.*member = value;
  return WriteTop(top);
}

// Top and T are deduced from the member pointer, so a call names only the field, its key and the
// expected text.
template <typename Top, typename T>
std::string CanonicalIn(T Top::*member, std::string_view key, std::string_view want) {
  return WriteIn(member, ReadIn(member, key, want));
}

// Covers three ways for a state to be absent or present: a default-built section, a blank string
// and a padded word.
TEST(NormalizeAccess, CapabilityStatesDefaultToUnsupported) {
  AccessConfig got = NormalizeAccess(AccessConfig{});
  // Compared with a literal instead of a canonical text, so this check also pins the written form
  // itself: the key order, the missing empty reason and backend, and the empty captive portal
  // object that is still written.
  EXPECT_EQ(WriteTop(got),
            R"({"wifi":{"capability":{"state":"unsupported"}},)"
            R"("cellular":{"capability":{"state":"unsupported"}},"captive_portal":{}})");

  got = NormalizeAccess(ReadTop<AccessConfig>(R"({
    "wifi":{"capability":{"state":" ACTIVE ","reason":" r ","backend":" HostAPD ","observed_at":" t "}},
    "cellular":{"capability":{"state":"  ","backend":" ModemManager "}}})"));
  // The initialisers run state, reason, backend, observed_at. Only the state and the backend are
  // lower-cased.
  EXPECT_EQ(got.wifi.capability, (CapabilityStateConfig{"active", "r", "hostapd", "t"}));
  // The blank state got the fallback, while the reason and the observation time, absent from the
  // input, stay empty.
  EXPECT_EQ(got.cellular.capability,
            (CapabilityStateConfig{"unsupported", "", "modemmanager", ""}));
}

// Padding and mixed case in the input tell the rules apart: a field that is only trimmed keeps its
// capitals, as in " Quectel " to "Quectel", and a vocabulary word loses them, as in " LTE " to
// "lte". Numbers and flags are included to show that they pass through unchanged.
TEST(NormalizeAccess, EveryRecordByItsRules) {
  const AccessConfig input = ReadTop<AccessConfig>(R"({"wifi":{
    "radios":[{"id":" r1 ","interface":" wlan0 ","backend":" HostAPD ","driver":" Ath10K ",
      "phy":" Phy0 ","country":" us ","bands":[" 5GHz ","2.4GHZ",""],"channels":[36],"channel":36,
      "channel_width":" 80MHz ","tx_power_dbm":20,"ap_mode":true,"capability_state":"  "}],
    "ssids":[{"id":" s1 ","radio_id":" r1 ","network_id":" lan ","vlan_id":10,"ssid":" My Net ",
      "profile":" Home ","isolation":" Client ","security_mode":" WPA3-Personal ",
      "passphrase":" Secret Pass ","credential_ref":" Ref ","management_protection":" Required "}],
    "clients":[{"id":" c1 ","interface":" wlan1 ","network_id":" wan ","ssid":" Up Link ",
      "security_mode":" WPA2-Personal ","passphrase":" P ","credential_ref":" C ",
      "metered_policy":" Metered "}]},
  "cellular":{
    "modems":[{"id":" m1 ","interface":" wwan0 ","backend":" ModemManager ","equipment_id":" E ",
      "manufacturer":" Quectel ","model":" EM12 ","sim_id":" S ","carrier":" Carrier ",
      "access_technology":" LTE ","registration":" Roaming ","session_state":" Connected ",
      "signal_rssi":-70,"capability_state":" Detected "}],
    "profiles":[{"id":" p1 ","modem_id":" m1 ","network_id":" wan ","apn":" Internet ",
      "ip_type":" IPv4v6 ","auth_type":" PAP_CHAP ","username":" U ","password":" Pw ",
      "sim_pin":" 1234 ","roaming_policy":" Home_Only ","metered_policy":" Avoid ","mtu":1500}]},
  "captive_portal":{"portals":[{"id":" cp ","network_id":" guest ","listen_address":" :8080 ",
    "https":true,"certificate_ref":" Cert ","auth_mode":" Voucher ","terms_url":" https://t ",
    "external_url":" https://e ","idle_timeout":" 10m ","session_timeout":" 2h ",
    "allowed_domains":[" Example.COM. ","..Login.Example.",""],"allowed_sources":[" 10.0.0.5 "]}]}})");
  const AccessConfig got = NormalizeAccess(input);
  // The radio's blank capability_state ends up empty and has no key here, while both section-level
  // capabilities read "unsupported" although the input names neither. The blank band and the blank
  // domain remain as entries.
  EXPECT_EQ(WriteTop(got), CanonicalTop<AccessConfig>(R"({"wifi":{
    "capability":{"state":"unsupported"},
    "radios":[{"id":"r1","interface":"wlan0","backend":"hostapd","driver":"Ath10K",
      "phy":"Phy0","country":"US","bands":["5ghz","2.4ghz",""],"channels":[36],"channel":36,
      "channel_width":"80mhz","tx_power_dbm":20,"ap_mode":true}],
    "ssids":[{"id":"s1","radio_id":"r1","network_id":"lan","vlan_id":10,"ssid":"My Net",
      "profile":"home","isolation":"client","security_mode":"wpa3-personal",
      "passphrase":"Secret Pass","credential_ref":"Ref","management_protection":"required"}],
    "clients":[{"id":"c1","interface":"wlan1","network_id":"wan","ssid":"Up Link",
      "security_mode":"wpa2-personal","passphrase":"P","credential_ref":"C",
      "metered_policy":"metered"}]},
  "cellular":{"capability":{"state":"unsupported"},
    "modems":[{"id":"m1","interface":"wwan0","backend":"modemmanager","equipment_id":"E",
      "manufacturer":"Quectel","model":"EM12","sim_id":"S","carrier":"Carrier",
      "access_technology":"lte","registration":"roaming","session_state":"connected",
      "signal_rssi":-70,"capability_state":"detected"}],
    "profiles":[{"id":"p1","modem_id":"m1","network_id":"wan","apn":"Internet",
      "ip_type":"ipv4v6","auth_type":"pap_chap","username":"U","password":"Pw",
      "sim_pin":"1234","roaming_policy":"home_only","metered_policy":"avoid","mtu":1500}]},
  "captive_portal":{"portals":[{"id":"cp","network_id":"guest","listen_address":":8080",
    "https":true,"certificate_ref":"Cert","auth_mode":"voucher","terms_url":"https://t",
    "external_url":"https://e","idle_timeout":"10m","session_timeout":"2h",
    "allowed_domains":["example.com","login.example",""],"allowed_sources":["10.0.0.5"]}]}})"));
  // Normalising must be idempotent, so that a configuration which is stored and normalised again
  // does not appear changed.
  EXPECT_EQ(NormalizeAccess(got), got);
}

// The "bare" queue is disabled and names no words, so it shows that the defaults do not depend on
// being enabled. The queue "w" brings its own words, which must be lower-cased and not replaced.
TEST(NormalizeQoS, SQMDefaultsAndLowerCasedWords) {
  const QoSConfig got = NormalizeQoS(ReadTop<QoSConfig>(R"({
    "sqm":[{"id":" bare "},
           {"id":"w","enabled":true,"network_id":" wan ","interface":" eth0 ",
            "algorithm":" FQ_CODEL ","download_kbps":1000,"upload_kbps":500,"link_layer":" ATM ",
            "overhead_bytes":-4,"ecn":true}],
    "classes":[{"id":" voice ","description":" V ","priority":1,"dscp":" EF "}],
    "rules":[{"id":" r ","enabled":true,"description":" D ","network_id":" lan ",
      "device_id":" phone ","source":" 10.0.0.2 ","destination":" any ","protocol":" TCP_UDP ",
      "ports":[" 5060 ",""],"class_id":" voice "}]})"));
  // "FQ_CODEL" and "ATM" survive as "fq_codel" and "atm" instead of giving way to "cake" and
  // "ethernet". The negative overhead of -4 passes through, since numbers are not touched.
  EXPECT_EQ(WriteTop(got), CanonicalTop<QoSConfig>(R"({
    "sqm":[{"id":"bare","enabled":false,"algorithm":"cake","link_layer":"ethernet"},
           {"id":"w","enabled":true,"network_id":"wan","interface":"eth0",
            "algorithm":"fq_codel","download_kbps":1000,"upload_kbps":500,"link_layer":"atm",
            "overhead_bytes":-4,"ecn":true}],
    "classes":[{"id":"voice","description":"V","priority":1,"dscp":"ef"}],
    "rules":[{"id":"r","enabled":true,"description":"D","network_id":"lan",
      "device_id":"phone","source":"10.0.0.2","destination":"any","protocol":"tcp_udp",
      "ports":["5060",""],"class_id":"voice"}]})"));
  // This also holds the filled-in defaults to the canonical form: a default with a capital in it
  // would change on the second pass.
  EXPECT_EQ(NormalizeQoS(got), got);
}

// " PaSs " and " SeCreT " lose only their blanks, because a secret with its case altered would no
// longer match. The node id "Node-A" keeps its capital as well, which leaves the role as the one
// lower-cased word.
TEST(NormalizeHA, RoleLowerCasedSecretsKeepTheirCase) {
  const HAConfig got = NormalizeHA(ReadTop<HAConfig>(R"({
    "vrrp":[{"id":" v1 ","enabled":true,"network_id":" lan ","interface":" eth1 ","vrid":7,
      "priority":100,"virtual_ips":[" 10.0.0.254 "],"advert_interval_ms":1000,"preempt":true,
      "authentication":" PaSs "}],
    "config_sync":{"node_id":" Node-A ","role":" Primary ","sync_interval":" 5m ",
      "peers":[{"id":" b ","enabled":true,"endpoint":" https://b ","fingerprint":" FP ",
        "public_key":" PK ","shared_secret":" SeCreT "}]}})"));
  EXPECT_EQ(WriteTop(got), CanonicalTop<HAConfig>(R"({
    "vrrp":[{"id":"v1","enabled":true,"network_id":"lan","interface":"eth1","vrid":7,
      "priority":100,"virtual_ips":["10.0.0.254"],"advert_interval_ms":1000,"preempt":true,
      "authentication":"PaSs"}],
    "config_sync":{"enabled":false,"node_id":"Node-A","role":"primary","sync_interval":"5m",
      "peers":[{"id":"b","enabled":true,"endpoint":"https://b","fingerprint":"FP",
        "public_key":"PK","shared_secret":"SeCreT"}]}})"));
}

TEST(NormalizeTelemetry, ProtocolLowerCasedNoDefaults) {
  // The exporters come from a temporary section, so the list is moved into NormalizeTelemetry; the
  // result is a vector of its own and does not refer back to that section.
  const auto got = NormalizeTelemetry(ReadIn(&TelemetryConfig::flow, "flow", R"({"exporters":[
    {"id":" f ","enabled":true,"protocol":" IPFIX ","collector":" 10.0.0.9:4739 ",
     "source_interface":" eth1 ","source_network":" lan ","interfaces":[" wan ",""],
     "active_timeout":" 1m ","inactive_timeout":" 15s "}]})")
                                          .exporters);
  // ASSERT ends the test here on a wrong size, which protects the access to got[0] at the end.
  ASSERT_EQ(got.size(), 1u);
  // NormalizeTelemetry returns a bare list, but the codec writes whole sections, so the list is
  // put back into the flow record first.
  FlowTelemetryConfig flow;
  flow.exporters = got;
  EXPECT_EQ(WriteIn(&TelemetryConfig::flow, flow),
            CanonicalIn(&TelemetryConfig::flow, "flow", R"({"exporters":[
    {"id":"f","enabled":true,"protocol":"ipfix","collector":"10.0.0.9:4739",
     "source_interface":"eth1","source_network":"lan","interfaces":["wan",""],
     "active_timeout":"1m","inactive_timeout":"15s"}]})"));
  // The input gives no sampling rate, and the normaliser must not invent one.
  EXPECT_EQ(got[0].sampling_rate, 0);
}

// Three servers cover the port rule: "off" is disabled without a port and keeps 0, "on" is enabled
// without one and gets 1194, and "own" is enabled with 443 and keeps it.
TEST(NormalizeOpenVPN, DefaultsAndThePortOfEnabledServers) {
  const OpenVPNConfig got = NormalizeOpenVPN(ReadIn(&VPNConfig::openvpn, "openvpn", R"({
    "servers":[{"id":" off "},
               {"id":"on","enabled":true},
               {"id":"own","enabled":true,"port":443,"mode":" Site_To_Site ","protocol":" TCP ",
                "listen_interface":" wan ","tunnel_network":" 10.8.0.0/24 ","auth_mode":" External ",
                "ca_ref":" ca ","certificate_ref":" crt ","tls_auth_key":" K1 ","tls_crypt_key":" K2 ",
                "push_routes":[" 10.0.0.0/24 "],"dns":[" 10.0.0.1 "]}],
    "clients":[{"id":" c ","remote":" vpn.example ","protocol":" TCP ","username":" U ",
                "password":" Pw ","ca_ref":" ca ","certificate_ref":" crt ","tls_auth_key":" K1 ",
                "tls_crypt_key":" K2 ","routes":[" 192.168.0.0/16 "]}]})"));
  // The server "off" still receives its mode, protocol and auth mode, because only the port
  // depends on being enabled. Its expected text has no port key, which reads back as 0.
  EXPECT_EQ(WriteIn(&VPNConfig::openvpn, got), CanonicalIn(&VPNConfig::openvpn, "openvpn", R"({
    "servers":[{"id":"off","enabled":false,"mode":"remote_access","protocol":"udp",
                "auth_mode":"certificate"},
               {"id":"on","enabled":true,"mode":"remote_access","protocol":"udp","port":1194,
                "auth_mode":"certificate"},
               {"id":"own","enabled":true,"mode":"site_to_site","protocol":"tcp","port":443,
                "listen_interface":"wan","tunnel_network":"10.8.0.0/24","auth_mode":"external",
                "ca_ref":"ca","certificate_ref":"crt","tls_auth_key":"K1","tls_crypt_key":"K2",
                "push_routes":["10.0.0.0/24"],"dns":["10.0.0.1"]}],
    "clients":[{"id":"c","enabled":false,"remote":"vpn.example","protocol":"tcp",
                "auth_mode":"certificate","username":"U","password":"Pw","ca_ref":"ca",
                "certificate_ref":"crt","tls_auth_key":"K1","tls_crypt_key":"K2",
                "routes":["192.168.0.0/16"]}]})"));
  // The 1194 default belongs to servers; a client without a port stays at 0.
  EXPECT_EQ(got.clients[0].port, 0);
  EXPECT_EQ(NormalizeOpenVPN(got), got);
}

// The tunnel "bare" has only an id and so takes all four default words, while "t" sets each of
// those words itself and keeps them in lower case.
TEST(NormalizeIPsec, DefaultsAndProposals) {
  const auto got = NormalizeIPsec(ReadIn(&VPNConfig::ipsec, "ipsec", R"({"tunnels":[
    {"id":" bare "},
    {"id":"t","mode":" Road_Warrior ","ike_version":" IKEv1 ","remote_endpoint":" gw.example ",
     "local_id":" L ","remote_id":" R ","auth_method":" Certificate ","pre_shared_key":" PSK ",
     "certificate_ref":" crt ","local_networks":[" lan "],"remote_networks":[" 10.9.0.0/16 "],
     "ike_proposal":{"encryption":[" AES256 "],"integrity":[" SHA256 "],"dh_groups":[" ECP384 "]},
     "esp_proposal":{"encryption":[" Blowfish "]},"dpd_action":" Clear "}]})")
                                      .tunnels);
  // The braces wrap the list in an IPsecConfig so that the section codec can write it. Empty
  // proposals stay empty, and so do the lists missing from the partly filled ESP proposal.
  // "Blowfish" is only lower-cased: the normaliser does not judge whether an algorithm is
  // acceptable.
  EXPECT_EQ(WriteIn(&VPNConfig::ipsec, IPsecConfig{got}),
            CanonicalIn(&VPNConfig::ipsec, "ipsec", R"({"tunnels":[
    {"id":"bare","enabled":false,"mode":"site_to_site","ike_version":"ikev2","auth_method":"psk",
     "ike_proposal":{},"esp_proposal":{},"dpd_action":"restart"},
    {"id":"t","enabled":false,"mode":"road_warrior","ike_version":"ikev1",
     "remote_endpoint":"gw.example","local_id":"L","remote_id":"R","auth_method":"certificate",
     "pre_shared_key":"PSK","certificate_ref":"crt","local_networks":["lan"],
     "remote_networks":["10.9.0.0/16"],
     "ike_proposal":{"encryption":["aes256"],"integrity":["sha256"],"dh_groups":["ecp384"]},
     "esp_proposal":{"encryption":["blowfish"]},"dpd_action":"clear"}]})"));
  EXPECT_EQ(NormalizeIPsec(got), got);
}

// WireGuard has no function of its own in feature_rules.h, so this test decodes a whole document
// and calls Normalize.
TEST(NormalizeWireGuard, TrimsAndDefaultsTheProfile) {
  const Config input = DecodeDocument(R"({"vpn":{"wireguard":{"interfaces":[
    {"id":" wg0 ","enabled":true,"name":" wg0 ","mode":" Site_To_Site ","private_key":" K= ",
     "listen_port":51820,"endpoint":" vpn.example:51820 ","addresses":[" 10.7.0.1/24 "],"mtu":1420,
     "peers":[{"id":" p ","enabled":true,"name":" Phone ","public_key":" PK= ",
       "preshared_key":" PSK= ","endpoint":" 1.2.3.4:51820 ","allowed_ips":[" 10.7.0.2/32 "],
       "client_addresses":[" 10.7.0.2/32 "],"client_allowed_ips":[" 0.0.0.0/0 "],"dns":[],
       "persistent_keepalive":25}]},
    {"id":"wg1","name":"wg1","mode":"remote_access","profile":" Guest "}]}}})");
  const Config got = Normalize(input);
  // The mode is only trimmed here, so "Site_To_Site" keeps its capitals, unlike the OpenVPN mode,
  // which becomes "site_to_site". A missing profile becomes "vpn", while " Guest " is kept as
  // "Guest". Keys are trimmed and otherwise untouched.
  EXPECT_EQ(WriteIn(&VPNConfig::wireguard, got.vpn.wireguard),
            CanonicalIn(&VPNConfig::wireguard, "wireguard", R"({"interfaces":[
    {"id":"wg0","enabled":true,"name":"wg0","mode":"Site_To_Site","profile":"vpn",
     "private_key":"K=","listen_port":51820,"endpoint":"vpn.example:51820",
     "addresses":["10.7.0.1/24"],"mtu":1420,
     "peers":[{"id":"p","enabled":true,"name":"Phone","public_key":"PK=","preshared_key":"PSK=",
       "endpoint":"1.2.3.4:51820","allowed_ips":["10.7.0.2/32"],
       "client_addresses":["10.7.0.2/32"],"client_allowed_ips":["0.0.0.0/0"],
       "persistent_keepalive":25}]},
    {"id":"wg1","enabled":false,"name":"wg1","mode":"remote_access","profile":"Guest"}]})"));
  EXPECT_EQ(Normalize(got).vpn, got.vpn);
}

// Normalize runs the feature and draft operations as its last steps.
TEST(NormalizeFeatureSections, AppliedByNormalize) {
  // Each section carries one value that changes only if its normaliser really ran, such as " us "
  // or a tunnel with no dpd_action. That way a call dropped from Normalize fails a check below.
  const Config input = DecodeDocument(R"({
    "access":{"wifi":{"radios":[{"id":" r ","country":" us "}]}},
    "qos":{"sqm":[{"id":"q"}]},
    "ha":{"config_sync":{"role":" Observer "}},
    "telemetry":{"flow":{"exporters":[{"id":"f","protocol":" SFLOW "}]}},
    "vpn":{"wireguard":{},"openvpn":{"clients":[{"id":"c"}]},"ipsec":{"tunnels":[{"id":"t"}]}}})");
  const Config got = Normalize(input);
  EXPECT_EQ(got.access.wifi.radios[0].country, "US");
  // The input says nothing about cellular, so this state can come only from the normaliser.
  EXPECT_EQ(got.access.cellular.capability.state, "unsupported");
  EXPECT_EQ(got.qos.sqm[0].algorithm, "cake");
  EXPECT_EQ(got.ha.config_sync.role, "observer");
  EXPECT_EQ(got.telemetry.flow.exporters[0].protocol, "sflow");
  EXPECT_EQ(got.vpn.openvpn.clients[0].protocol, "udp");
  EXPECT_EQ(got.vpn.ipsec.tunnels[0].dpd_action, "restart");
  // Compares the encoded form of the whole document, so a second pass that altered a section
  // outside the checks above would show up too.
  EXPECT_EQ(EncodeCompact(Normalize(got)), EncodeCompact(got));
}

}  // namespace
}  // namespace corvane::config
