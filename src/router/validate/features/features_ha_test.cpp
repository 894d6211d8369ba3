/*
 * Runs the HA and telemetry checks on edited copies of a small two-LAN config and compares the
 * messages with exact expected texts. Most tests are tables of cases, each with a name, an edit,
 * the expected errors and, where needed, the expected warnings. The HA and Telemetry adapters
 * build the lookup maps from the same config they validate, so references resolve against the
 * networks it holds. The builders return enabled elements that are valid apart from what a case
 * changes, which keeps unrelated messages out of the expected lists.
 */
#include "router/validate/features/features_ha.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"

namespace corvane::validate {
namespace {

using Strings = std::vector<std::string>;
using Edit = std::function<void(config::Config&)>;

using Case = detail::Case<>;

// The default document (lan on eth1 with 192.168.10.0/24, wan on eth0) with a second LAN
// on eth2 so that groups can name another network.
config::Config Base() {
  config::Config cfg = config::Default();
  // Starting from a copy of lan keeps the other settings valid. The id, interface name, address
  // and CIDR are then replaced so that the two networks do not collide.
  config::NetworkConfig lan2 = cfg.networks[0];
  lan2.id = "lan2";
  lan2.interface.name = "eth2";
  lan2.interface.address = "192.168.20.1/24";
  lan2.cidr = "192.168.20.0/24";
  cfg.networks.push_back(lan2);
  return cfg;
}

// Gives ValidateHA the shape the case runner expects. It covers config sync as well, because
// ValidateHA calls ValidateConfigSync at its end.
void HA(const config::Config& cfg, Result& result) {
  Lookup lookup = BuildLookup(cfg);
  ValidateHA(lookup.network_roles, lookup.interface_owners, lookup.internal_prefixes, cfg, result);
}

// Telemetry needs no internal prefixes, so only two of the lookup maps are passed on.
void Telemetry(const config::Config& cfg, Result& result) {
  Lookup lookup = BuildLookup(cfg);
  ValidateTelemetry(lookup.network_roles, lookup.interface_owners, cfg, result);
}

// HA on Base() after `edit` and normalisation, for the tests that read one result.
Result RunHA(const Edit& edit) {
  config::Config cfg = Base();
  // The edit comes before normalisation, so the checks see values as they are after clean-up.
  edit(cfg);
  Result result;
  HA(config::Normalize(cfg), result);
  return result;
}

config::VRRPGroup Group(std::string id, std::string network_id, int64_t vrid,
                        Strings virtual_ips = {"192.168.10.254"}) {
  config::VRRPGroup g;
  g.id = std::move(id);
  g.enabled = true;
  g.network_id = std::move(network_id);
  g.vrid = vrid;
  g.virtual_ips = std::move(virtual_ips);
  return g;
}

// Sets the baseline: the unedited config is silent, so messages in the other tests come from their
// edits.
TEST(ValidateHA, DefaultDocumentHasNoMessages) {
  Result result = RunHA([](config::Config&) {});
  EXPECT_TRUE(result.errors.empty());
  EXPECT_TRUE(result.warnings.empty());
}

TEST(ValidateHA, VRRPGroups) {
  const std::vector<Case> cases = {
      {"valid enabled groups",
       [](config::Config& c) {
         // Both groups use vrid 51 without a clash because the selectors differ, "lan|51" against
         // "lan2|51".
         c.ha.vrrp = {Group("g1", "lan", 51), Group("g2", "lan2", 51, {"192.168.20.9"})};
         // 254 and, on the next line, 10000 are the highest accepted values. 10000 ms is also
         // whole seconds, as the password requires.
         c.ha.vrrp[0].priority = 254;
         c.ha.vrrp[0].advert_interval_ms = 10000;
         c.ha.vrrp[0].authentication = "Ab3$xY9!";
         c.ha.vrrp[1].advert_interval_ms = 2000;
         // The bytes of the accented letters are above 127 and must not be taken for control
         // characters.
         c.ha.vrrp[1].authentication = "\xc3\xa9t\xc3\xa9s";  // 5 characters, 7 bytes
       },
       {}},
      {"forms keepalived refuses",
       [](config::Config& c) {
         // Every group has its own vrid, so no duplicate message mixes with the ones under test.
         c.ha.vrrp = {Group("g1", "lan", 1),
                      Group("g2", "lan", 2),
                      Group("g3", "lan", 3),
                      Group("g4", "lan", 4),
                      Group("g5", "", 5, {"fe80::1%eth1", "fd00::5"}),
                      Group("g6", "lan", 6),
                      Group("g7", "lan", 7)};
         // In range, but 1005 % 10 is 5.
         c.ha.vrrp[0].advert_interval_ms = 1005;
         // A multiple of 10, so the interval itself is valid, but 1500 % 1000 is 500 and the
         // password on the next line rules that out.
         c.ha.vrrp[1].advert_interval_ms = 1500;
         c.ha.vrrp[1].authentication = "pw";
         c.ha.vrrp[2].authentication = "ab\"cd";
         c.ha.vrrp[3].authentication = "!abc";
         // Selecting by interface skips the prefix check, so the IPv6 addresses are not reported
         // as outside lan. The zone on the first one is an error of its own.
         c.ha.vrrp[4].interface = "eth1";
         // Two IPv6 addresses in this group lead to a single authentication message.
         c.ha.vrrp[4].authentication = "pw";
         c.ha.vrrp[5].advert_interval_ms = 250;  // version 3 without a password is fine
         // '!' is refused only in first position, and the single quote and '$' are allowed.
         c.ha.vrrp[6].authentication = "a!b'c$";
       },
       {"ha.vrrp[0].advert_interval_ms must be a multiple of 10",
        "ha.vrrp[1].authentication requires whole seconds in advert_interval_ms",
        "ha.vrrp[2].authentication must not contain '\"' or begin with '!'",
        "ha.vrrp[3].authentication must not contain '\"' or begin with '!'",
        "ha.vrrp[4].virtual_ips[0] must not have a zone",
        "ha.vrrp[4].authentication is not supported with IPv6 virtual_ips"}},
      {"id chain",
       [](config::Config& c) {
         // Covers an empty id, a bad first character and a repeat. The third group is the first
         // user of "g" and stays silent; the fourth is the one reported.
         c.ha.vrrp = {Group("", "lan", 1), Group("-g", "lan", 2), Group("g", "lan", 3),
                      Group("g", "lan", 4)};
       },
       {"ha.vrrp[0].id is required", "ha.vrrp[1].id must start with an ASCII letter or digit",
        "ha.vrrp[3].id duplicates another VRRP group"}},
      {"selectors",
       [](config::Config& c) {
         // "none" has neither selector and "both" gets its interface below. "ghost" names an
         // unknown network, which yields the reference error alone since there is no prefix to
         // test its address against.
         c.ha.vrrp = {Group("none", "", 1), Group("both", "lan", 2), Group("ghost", "nope", 3),
                      Group("badif", "", 4)};
         c.ha.vrrp[1].interface = "eth1";
         c.ha.vrrp[3].interface = "eth9";
       },
       {"ha.vrrp[0] must set network_id or interface",
        "ha.vrrp[1] must not set both network_id and interface",
        "ha.vrrp[2].network_id must reference a configured network id",
        "ha.vrrp[3].interface must reference a configured network id or interface name"}},
      {"interface by name or by network id",
       [](config::Config& c) {
         c.ha.vrrp = {Group("byname", "", 1, {"10.0.0.1"}), Group("byid", "", 2)};
         c.ha.vrrp[0].interface = "eth1";
         c.ha.vrrp[1].interface = "lan2";
       },
       {}},
      {"ranges, disabled group included",
       [](config::Config& c) {
         // The first group is disabled below, so its empty address list is accepted while its vrid
         // of 0 is still an error. 256 is one above the vrid limit.
         c.ha.vrrp = {Group("g0", "lan", 0, {}), Group("g1", "lan", 256), Group("g2", "lan", 3),
                      Group("g3", "lan", 4)};
         c.ha.vrrp[0].enabled = false;
         // One above the highest accepted priority; the 99 below is one under the shortest
         // interval.
         c.ha.vrrp[2].priority = 255;
         c.ha.vrrp[2].advert_interval_ms = 99;
         c.ha.vrrp[3].priority = -1;
         // Also not a multiple of 10, but the range error comes first and suppresses that message.
         c.ha.vrrp[3].advert_interval_ms = 10001;
       },
       {"ha.vrrp[0].vrid must be between 1 and 255", "ha.vrrp[1].vrid must be between 1 and 255",
        "ha.vrrp[2].priority must be between 1 and 254",
        "ha.vrrp[2].advert_interval_ms must be between 100 and 10000",
        "ha.vrrp[3].priority must be between 1 and 254",
        "ha.vrrp[3].advert_interval_ms must be between 100 and 10000"}},
      {"same network and vrid names the earlier group",
       [](config::Config& c) {
         // The second group repeats "lan|51" and is reported against the first. The third is keyed
         // by interface, as "eth1|51".
         c.ha.vrrp = {Group("first", "lan", 51), Group("second", "lan", 51),
                      Group("third", "", 51)};
         c.ha.vrrp[2].interface = "eth1";  // the same network by name is not compared
       },
       {"ha.vrrp[1].vrid duplicates VRRP group \"first\" on the same interface/network"}},
      {"virtual IPs",
       [](config::Config& c) {
         c.ha.vrrp = {Group("g1", "lan", 1,
                            {"10.0.0.1", "bogus", "", "127.0.0.1", "192.168.10.0", "224.0.0.18"}),
                      Group("g2", "wan", 2, {"198.51.100.7"}), Group("g3", "lan", 3, {})};
       },
       {"ha.vrrp[0].virtual_ips[0] must be inside the selected network",
        "ha.vrrp[0].virtual_ips[1] must be a valid IP address",
        "ha.vrrp[0].virtual_ips[2] must be a valid IP address",
        "ha.vrrp[0].virtual_ips[3] must be a usable virtual IP address",
        "ha.vrrp[0].virtual_ips[3] must be inside the selected network",
        "ha.vrrp[0].virtual_ips[5] must be a usable virtual IP address",
        "ha.vrrp[0].virtual_ips[5] must be inside the selected network",
        "ha.vrrp[2].virtual_ips requires at least one address when enabled"}},
      {"authentication",
       [](config::Config& c) {
         c.ha.vrrp = {Group("g1", "lan", 1), Group("g2", "lan", 2), Group("g3", "lan", 3),
                      Group("g4", "lan", 4)};
         // Nine bytes, one over the limit; the other three are short enough and fail on a single
         // byte each: '#', a space and DEL.
         c.ha.vrrp[0].authentication = "123456789";
         c.ha.vrrp[1].authentication = "ab#cd";
         c.ha.vrrp[2].authentication = "ab cd";
         c.ha.vrrp[3].authentication = "ab\x7f";
       },
       {"ha.vrrp[0].authentication must be 1 to 8 printable non-whitespace characters",
        "ha.vrrp[1].authentication must be 1 to 8 printable non-whitespace characters",
        "ha.vrrp[2].authentication must be 1 to 8 printable non-whitespace characters",
        "ha.vrrp[3].authentication must be 1 to 8 printable non-whitespace characters"}},
  };
  detail::RunEditCases(cases, Base(), HA);
}

// Breaks as many fields of one group as possible and compares the whole list in order, so moving a
// check inside ValidateHA or its helpers makes this fail.
TEST(ValidateHA, GroupMessagesFollowTheFieldOrder) {
  Result result = RunHA([](config::Config& c) {
    config::VRRPGroup g = Group("", "lan", 0, {"10.0.0.1"});
    g.interface = "eth9";
    g.priority = 300;
    // Out of range, so the multiple-of-10 and whole-seconds rules stay silent and one interval
    // message is expected.
    g.advert_interval_ms = 5;
    g.authentication = "a{b}";
    c.ha.vrrp = {g};
  });
  EXPECT_EQ(
      result.errors,
      (Strings{"ha.vrrp[0].id is required", "ha.vrrp[0] must not set both network_id and interface",
               "ha.vrrp[0].interface must reference a configured network id or interface name",
               "ha.vrrp[0].vrid must be between 1 and 255",
               "ha.vrrp[0].priority must be between 1 and 254",
               "ha.vrrp[0].virtual_ips[0] must be inside the selected network",
               "ha.vrrp[0].advert_interval_ms must be between 100 and 10000",
               "ha.vrrp[0].authentication must be 1 to 8 printable non-whitespace "
               "characters"}));
}

TEST(ValidateHA, OneBlankAuthenticationOnTheCheckAlone) {
  // Normalisation trims the blank away; the check itself still refuses it.
  config::Config cfg = config::Normalize(Base());
  Lookup lookup = BuildLookup(cfg);
  // The group is added after Normalize so that the blank survives. The lookup can be built earlier
  // because the group only refers to lan, which is already there.
  cfg.ha.vrrp = {Group("g1", "lan", 1)};
  // One byte long, so it passes the length test and is refused for being a space.
  cfg.ha.vrrp[0].authentication = " ";
  Result result;
  ValidateHA(lookup.network_roles, lookup.interface_owners, lookup.internal_prefixes, cfg, result);
  EXPECT_EQ(result.errors,
            (Strings{"ha.vrrp[0].authentication must be 1 to 8 printable non-whitespace "
                     "characters"}));
}

// The fingerprint is empty by default, so an enabled peer built without one breaks the credential
// rule unless the case sets a key or secret.
config::ConfigSyncPeer Peer(std::string id, bool enabled, std::string endpoint,
                            std::string fingerprint = "") {
  config::ConfigSyncPeer peer;
  peer.id = std::move(id);
  peer.enabled = enabled;
  peer.endpoint = std::move(endpoint);
  peer.fingerprint = std::move(fingerprint);
  return peer;
}

TEST(ValidateConfigSync, DraftAndSettings) {
  const std::vector<Case> cases = {
      {"disabled and complete",
       [](config::Config& c) {
         c.ha.config_sync.node_id = "node-a";
         // The capitalised role is accepted, as is the interval below, which sits exactly on the
         // upper bound.
         c.ha.config_sync.role = "Primary";
         c.ha.config_sync.sync_interval = "24h";
         // An enabled peer is fine while sync as a whole stays disabled; the endpoint and
         // fingerprint meet its two requirements.
         c.ha.config_sync.peers = {Peer("b", true, "https://b.example.net/sync", "AB:CD")};
       },
       {}},
      {"enabled is refused whatever else holds",
       [](config::Config& c) { c.ha.config_sync.enabled = true; },
       {"ha.config_sync.enabled requires the signed config-sync adapter before live apply; keep "
        "config sync disabled as a validated draft"}},
      {"include_secrets warns",
       [](config::Config& c) { c.ha.config_sync.include_secrets = true; },
       {},
       {"ha.config_sync.include_secrets should stay false unless peer trust and sealed transport "
        "are proven"}},
      {"fields",
       [](config::Config& c) {
         // The space makes the id invalid, and 30s is below the one-minute minimum. Three messages
         // show that a bad field does not stop the checks after it.
         c.ha.config_sync.node_id = "node a";
         c.ha.config_sync.role = "leader";
         c.ha.config_sync.sync_interval = "30s";
       },
       {"ha.config_sync.node_id may contain only ASCII letters, digits, '-', '_' and '.'",
        "ha.config_sync.role must be one of: primary, secondary, observer",
        "ha.config_sync.sync_interval must be at least 1m0s"}},
      {"interval",
       [](config::Config& c) { c.ha.config_sync.sync_interval = "25h"; },
       {"ha.config_sync.sync_interval must be no more than 24h0m0s"}},
      {"interval syntax",
       [](config::Config& c) { c.ha.config_sync.sync_interval = "hourly"; },
       {"ha.config_sync.sync_interval must be a duration such as 30m"}},
      {"peers",
       [](config::Config& c) {
         // The first peer is disabled, so only its missing id counts. The second is enabled with
         // neither endpoint nor credential. The third is disabled, yet its repeated id and plain
         // http endpoint are still reported.
         c.ha.config_sync.peers = {Peer("", false, ""), Peer("p_1", true, ""),
                                   Peer("p_1", false, "http://p.example.net/"),
                                   Peer("p3", true, "ftp://p.example.net/")};
         // Satisfies the credential rule, leaving the ftp scheme as this peer's only error.
         c.ha.config_sync.peers[3].public_key = "key";
       },
       {"ha.config_sync.peers[0].id is required",
        "ha.config_sync.peers[1].endpoint is required when enabled",
        "ha.config_sync.peers[1] requires fingerprint, public_key, or shared_secret when enabled",
        "ha.config_sync.peers[2].id duplicates another config-sync peer",
        "ha.config_sync.peers[2].endpoint must use https",
        "ha.config_sync.peers[3].endpoint must use http or https"}},
  };
  detail::RunEditCases(cases, Base(), HA);
}

// Supplies a collector and one capture interface, so an enabled exporter passes as long as its id
// and protocol do. An empty collector has to be passed explicitly.
config::FlowExporterConfig Exporter(std::string id, std::string protocol,
                                    std::string collector = "collector.example.net:2055") {
  config::FlowExporterConfig e;
  e.id = std::move(id);
  e.enabled = true;
  e.protocol = std::move(protocol);
  e.collector = std::move(collector);
  e.interfaces = {"eth1"};
  return e;
}

TEST(ValidateTelemetry, FlowExporters) {
  const std::vector<Case> cases = {
      {"valid",
       [](config::Config& c) {
         // Accepts mixed case in the protocol and an IPv6 collector, whose brackets separate the
         // address from the port.
         auto e = Exporter("nf", "NetFlow_v9", "[2001:db8::5]:4739");
         // A network id in the interface field, which is allowed; the capture list below mixes a
         // name and an id in the same way.
         e.source_interface = "lan";
         e.interfaces = {"eth1", "lan2"};
         // The sampling rate and both timeouts sit on their limits: the highest rate, the longest
         // active timeout and the shortest inactive one.
         e.sampling_rate = 1000000;
         e.active_timeout = "24h";
         e.inactive_timeout = "1s";
         c.telemetry.flow.exporters = {e, Exporter("ipfix", "ipfix")};
         // Uses source_network alone, since setting it together with source_interface is an error.
         c.telemetry.flow.exporters[1].source_network = "wan";
       },
       {}},
      {"id chain and protocol of a disabled exporter",
       [](config::Config& c) {
         c.telemetry.flow.exporters = {Exporter("", ""), Exporter("a b", "netflow"),
                                       Exporter("x", "ipfix"), Exporter("x", "ipfix")};
         // Disabling does not excuse the empty id and protocol, which are required in any case.
         c.telemetry.flow.exporters[0].enabled = false;
       },
       {"telemetry.flow.exporters[0].id is required",
        "telemetry.flow.exporters[0].protocol is required, allowed values: netflow_v5, "
        "netflow_v9, ipfix, sflow",
        "telemetry.flow.exporters[1].id may contain only ASCII letters, digits, '-', '_' and '.'",
        "telemetry.flow.exporters[1].protocol must be one of: netflow_v5, netflow_v9, ipfix, "
        "sflow",
        "telemetry.flow.exporters[3].id duplicates another flow exporter"}},
      {"sflow only when enabled",
       [](config::Config& c) {
         // The second exporter has no collector and is disabled below, so neither the sflow
         // refusal nor the missing collector is reported for it.
         c.telemetry.flow.exporters = {Exporter("s1", "sflow"), Exporter("s2", "sflow", "")};
         c.telemetry.flow.exporters[1].enabled = false;
       },
       {"telemetry.flow.exporters[0].protocol sflow requires a dedicated sFlow exporter adapter "
        "before live apply"}},
      {"enabled exporter needs collector and interfaces",
       [](config::Config& c) {
         auto e = Exporter("e", "ipfix", "");
         // Removes the builder's eth1, so both requirements of an enabled exporter fail together.
         e.interfaces.clear();
         c.telemetry.flow.exporters = {e};
       },
       {"telemetry.flow.exporters[0].collector is required when enabled",
        "telemetry.flow.exporters[0].interfaces requires at least one capture interface when "
        "enabled"}},
      {"collector, sources, interfaces and numbers",
       [](config::Config& c) {
         // The port is missing. As the field is not empty, the format is what gets reported.
         auto e = Exporter("e", "ipfix", "collector.example.net");
         // Both sources are unknown and both are set, so two reference errors come before the
         // conflict error.
         e.source_interface = "eth9";
         e.source_network = "ghost";
         // The valid eth0 at the end shows that only the bad entries are reported, each under its
         // own index.
         e.interfaces = {"", "wlan0", "eth0"};
         // One above the limit; the timeouts below fail on opposite sides, 500ms being too short
         // and 25h too long.
         e.sampling_rate = 1000001;
         e.active_timeout = "500ms";
         e.inactive_timeout = "25h";
         c.telemetry.flow.exporters = {e};
       },
       {"telemetry.flow.exporters[0].collector must use host:port format",
        "telemetry.flow.exporters[0].source_interface must reference a configured network id or "
        "interface name",
        "telemetry.flow.exporters[0].source_network must reference a configured network id",
        "telemetry.flow.exporters[0] must not set both source_interface and source_network",
        "telemetry.flow.exporters[0].interfaces[0] is required",
        "telemetry.flow.exporters[0].interfaces[1] must reference a configured network id or "
        "interface name",
        "telemetry.flow.exporters[0].sampling_rate must be between 1 and 1000000",
        "telemetry.flow.exporters[0].active_timeout must be at least 1s",
        "telemetry.flow.exporters[0].inactive_timeout must be no more than 24h0m0s"}},
      {"collector port and timeout syntax",
       [](config::Config& c) {
         // Has the host:port form, so the error concerns the port's range instead of the format.
         auto e = Exporter("e", "ipfix", "collector:0");
         // Only zero counts as unset, so a negative rate gets the range error.
         e.sampling_rate = -5;
         // The space makes this a syntax error, reported instead of a bound.
         e.active_timeout = "5 m";
         c.telemetry.flow.exporters = {e};
       },
       {"telemetry.flow.exporters[0].collector port must be between 1 and 65535",
        "telemetry.flow.exporters[0].sampling_rate must be between 1 and 1000000",
        "telemetry.flow.exporters[0].active_timeout must be a duration such as 30m"}},
  };
  detail::RunEditCases(cases, Base(), Telemetry);
}

}  // namespace
}  // namespace corvane::validate
