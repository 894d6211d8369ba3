/*
 * Pins down what Normalize and the single-field rules return, mainly by comparing encoded JSON
 * text. The section tests decode a JSON document strictly, pass it through Normalize and let a
 * small selector encode one part, which RunSectionCases compares with the expected string. Other
 * tests run whole fixtures through Normalize twice to show that a second pass changes nothing, or
 * call NormalizeNAT64, NAT64DNS64Enabled and the word-mapping rules directly. The tests share no
 * mutable state, so they can run in any order.
 */
#include "config/normalize.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "config/codec.h"
#include "config/default.h"
#include "testing/golden.h"

namespace corvane::config {
namespace {

// Decodes a document the test relies on. A decoding error is recorded as a failure without
// stopping the test: the function returns a value, which rules out the ASSERT macros, so an empty
// Config stands in and the caller's own comparisons still run. The error text is read only when
// decoding failed, because the streamed part of the macro is evaluated on failure alone.
Config MustDecode(const std::string& text) {
  auto config = DecodeStrict(text);
  EXPECT_TRUE(config.has_value()) << config.error().Text();
  return config.value_or(Config{});
}

// One starting configuration for the two-pass test; the name appears in the trace when a check on
// it fails.
struct Fixture {
  std::string name;
  Config config;
};

// Builds the inputs for the idempotence test afresh on each call. They range from the built-in
// default and an empty object, where defaults have to be filled, to files read from the
// CONFIG_TESTDATA directory. A new rule that could behave differently on its own output should get
// an input here.
std::vector<Fixture> Fixtures() {
  return {{"default", Default()},
          {"rich", MustDecode(testing::ReadTestdata(CONFIG_TESTDATA, "rich.json"))},
          {"empty object", MustDecode("{}")},
          {"blanks and legacy values",
           MustDecode(testing::ReadTestdata(CONFIG_TESTDATA, "blanks_legacy.json"))},
          // Used to give "a " and only "a" on the second pass.
          {"record name with blanks between dots",
           MustDecode(R"({"dns":{"records":[{"name":"a ."},{"name":" .b. ."},{"name":". ."}]}})")}};
}

// Normalizes each fixture once, then normalizes the result. The second result must equal the
// first, so a stored configuration does not drift when it is loaded and normalized again. The
// input must also encode the same afterwards as before.
TEST(Normalize, IsIdempotentAndLeavesItsInputAlone) {
  for (const auto& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    // Taken before the first Normalize call; the last check in the loop needs the untouched state
    // to compare with.
    const std::string before = EncodeCompact(f.config);
    const Config once = Normalize(f.config);
    const Config twice = Normalize(once);
    // The text comparison gives a readable difference on failure. The comparison of the objects
    // that follows also covers values the encoding leaves out, such as a failover metric of zero.
    EXPECT_EQ(EncodeCompact(twice), EncodeCompact(once));
    EXPECT_EQ(twice, once);
    EXPECT_EQ(EncodeCompact(f.config), before);
  }
  // Stability alone would also hold if names were stripped wrongly in the same way each time, so
  // the exact results are checked too. Blanks and dots are removed from the ends together: "a ."
  // gives "a", " .B. ." gives "B" with its capital kept, and ". ." has nothing left.
  const Config records = Normalize(
      MustDecode(R"({"dns":{"records":[{"name":"a ."},{"name":" .B. ."},{"name":". ."}]}})"));
  // Fatal on purpose, since the lines below index the list. It also shows that a record whose name
  // ends up empty is kept, not dropped.
  ASSERT_EQ(records.dns.records.size(), 3u);
  EXPECT_EQ(records.dns.records[0].name, "a");
  EXPECT_EQ(records.dns.records[1].name, "B");
  EXPECT_EQ(records.dns.records[2].name, "");
}

// An empty list and a missing one must encode to the same bytes after Normalize, so two documents
// that mean the same do not look different.
TEST(Normalize, EmptyNetworksListIsWrittenNullLikeAnAbsentOne) {
  const std::string empty_list = EncodeCompact(Normalize(MustDecode(R"({"networks":[]})")));
  EXPECT_EQ(empty_list, EncodeCompact(Normalize(MustDecode("{}"))));
  // Equality alone would also pass if both were written as an empty list; this fixes the form as
  // null.
  EXPECT_NE(empty_list.find(R"("networks":null)"), std::string::npos) << empty_list;
}

// Each case normalises a document and compares the compact encoding of one part of it.
struct SectionCase {
  std::string name;
  // A whole configuration document, decoded strictly before it is normalized; sections left out
  // take their decoded defaults.
  std::string input;
  // Picks the part under test and encodes it, so a case does not break when an unrelated section
  // changes.
  std::function<std::string(const Config&)> part;
  // Compared as exact text, so member order, omitted empty members and the lack of spaces all
  // count.
  std::string want;
};

// Runs every case even after one fails, because the check is not fatal; the trace tells which case
// a failure belongs to.
void RunSectionCases(const std::vector<SectionCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Config got = Normalize(MustDecode(c.input));
    EXPECT_EQ(c.part(got), c.want);
  }
}

std::string Labels(const Config& c) { return json::Encode(c.labels); }
std::string System(const Config& c) { return json::Encode(c.system); }
// Uses at, so a document that yields no network raises an exception instead of reading past the
// end of the list.
std::string FirstNetwork(const Config& c) { return json::Encode(c.networks.at(0)); }
std::string Devices(const Config& c) { return json::Encode(c.devices); }
std::string Groups(const Config& c) { return json::Encode(c.interface_groups); }

// Covers the parts of the document outside NAT, routing, services and IPv6. The cases fix which
// texts are only trimmed and which are also lower-cased: an interface mode of " Static " keeps its
// capital, while a bond mode of " 802.3AD " becomes "802.3ad".
TEST(Normalize, TopLevelNetworksGroupsAndDevices) {
  // Two results are easy to misread. The label keys " a", "a" and "a " all trim to "a"; in byte
  // order "a " sorts last, so its value "last" wins. In lists, an entry of blanks becomes an empty
  // entry and is not removed, so " lan "," " still has two members.
  RunSectionCases({
      {"labels trimmed, case kept, blank key kept under the empty key",
       R"({"labels":{" Env ":" Prod ","  ":" x "}})", Labels, R"({"":"x","Env":"Prod"})"},
      {"labels that trim to one key keep the value of the key sorting last",
       R"({"labels":{" a":"first","a ":"last","a":"middle"}})", Labels, R"({"a":"last"})"},
      {"top-level texts trimmed",
       R"({"version":" router-config/v0.1 ","system":{"hostname":" r1 ","management_listen":" 127.0.0.1:8088 "}})",
       [](const Config& c) { return c.version + "|" + System(c); },
       R"(router-config/v0.1|{"hostname":"r1","management_listen":"127.0.0.1:8088","management":{}})"},
      {"management selectors: one blank entry stays as one empty entry",
       R"({"system":{"management":{"networks":["  "," lan "],"allow_wan":true}}})", System,
       R"({"hostname":"","management_listen":"","management":{"networks":["","lan"],"allow_wan":true}})"},
      {"empty dns policy becomes router; role and mode are trimmed only",
       R"({"networks":[{"id":" lan ","interface":{"name":" eth1 ","role":" LAN ","mode":" Static "},
           "cidr":" 10.0.0.0/24 ","profile":" Home ","dhcp":{"enabled":true},"dns_policy":{}}]})",
       FirstNetwork,
       R"({"id":"lan","interface":{"name":"eth1","role":"LAN","mode":"Static"},"cidr":"10.0.0.0/24",)"
       R"("profile":"home","dhcp":{"enabled":true,"relay":{"enabled":false}},"dns_policy":{"mode":"router"}})"},
      {"dns policy mode lower-cased, servers trimmed with blanks kept",
       R"({"networks":[{"dns_policy":{"mode":" Custom ","servers":[" 1.1.1.1 "," "]}}]})",
       [](const Config& c) { return json::Encode(c.networks.at(0).dns_policy); },
       R"({"mode":"custom","servers":["1.1.1.1",""]})"},
      {"interface records trimmed; bond mode lower-cased; PPPoE password loses its blanks",
       R"({"networks":[{"interface":{"bridge":{"members":[" eth2 "],"vlans":[{"id":5,"tagged":[" eth2 "],
           "untagged":[" eth3 "],"pvid":[" eth4 "]}]},"bond":{"members":[" eth5 "],"mode":" 802.3AD "},
           "vrf":{"name":" blue ","table":10},"pppoe":{"parent":" eth0 ","username":" u ",
           "password":" s3cret ","service_name":" svc ","ac_name":" ac "},"vlan":{"parent":" eth0 ","id":7}}}]})",
       [](const Config& c) { return json::Encode(c.networks.at(0).interface); },
       R"({"name":"","role":"","mode":"","bridge":{"members":["eth2"],"vlans":[{"id":5,"tagged":["eth2"],)"
       R"("untagged":["eth3"],"pvid":["eth4"]}]},"bond":{"members":["eth5"],"mode":"802.3ad"},)"
       R"("vrf":{"name":"blue","table":10},"pppoe":{"parent":"eth0","username":"u","password":"s3cret",)"
       R"("service_name":"svc","ac_name":"ac"},"vlan":{"parent":"eth0","id":7}})"},
      {"dhcp texts trimmed, option name and lease MAC lower-cased",
       R"({"networks":[{"dhcp":{"enabled":true,"range_start":" 10.0.0.10 ","range_end":" 10.0.0.20 ",
           "dns_server":" 10.0.0.1 ","relay":{"enabled":true,"servers":[" 10.9.9.9 "],"reply_interface":" wan "},
           "options":[{"id":" o1 ","enabled":true,"option":" Domain-Search ","values":[" Lan "]}],
           "static_leases":[{"id":" l1 ","mac":" AA:BB:CC:DD:EE:FF ","ip":" 10.0.0.5 ","hostname":" Printer "}]}}]})",
       [](const Config& c) { return json::Encode(c.networks.at(0).dhcp); },
       R"({"enabled":true,"range_start":"10.0.0.10","range_end":"10.0.0.20","dns_server":"10.0.0.1",)"
       R"("relay":{"enabled":true,"servers":["10.9.9.9"],"reply_interface":"wan"},)"
       R"("options":[{"id":"o1","enabled":true,"option":"domain-search","values":["Lan"]}],)"
       R"("static_leases":[{"id":"l1","mac":"aa:bb:cc:dd:ee:ff","ip":"10.0.0.5","hostname":"Printer"}]})"},
      {"interface groups trimmed, blank members kept",
       R"({"interface_groups":[{"id":" g ","description":" Guests ","interfaces":[" lan "," "]}]})",
       Groups, R"([{"id":"g","description":"Guests","interfaces":["lan",""]}])"},
      {"device bindings: aliases and trust mapped, binding value keeps its capitals",
       R"({"devices":[{"id":" d1 ","name":" TV ","description":" x ","notes":" n ","tags":[" a "," "],
           "bindings":[{"type":" Hardware_Address ","value":" AA:BB:CC:DD:EE:FF ","network_id":" lan "},
                       {"type":"mac-address","value":"v","trust":" Weak "},
                       {"type":" IP ","value":"10.0.0.5","trust":"Bogus"}]}]})",
       Devices,
       R"([{"id":"d1","name":"TV","description":"x","bindings":[)"
       R"({"type":"mac","value":"AA:BB:CC:DD:EE:FF","network_id":"lan","trust":"trusted"},)"
       R"({"type":"mac-address","value":"v","trust":"hint"},{"type":"ipv4","value":"10.0.0.5","trust":"bogus"}],)"
       R"("tags":["a",""],"notes":"n"}])"},
  });
}

// These selectors encode a whole section, so a default that appears anywhere in it shows up as a
// mismatch, even in a record the case did not mean to test.
std::string Routing(const Config& c) { return json::Encode(c.routing); }
std::string NAT(const Config& c) { return json::Encode(c.nat); }
std::string IPv6(const Config& c) { return json::Encode(c.ipv6); }

// Exercises the steps that fill numbers and modes next to those that only trim. Cases come in
// pairs where the difference matters: a default applied in one and withheld in the other, so
// widening a condition by mistake fails a test.
TEST(Normalize, NATRoutingServicesAndIPv6) {
  // Zero is filled only where the section rule says so. A load-balance group without a metric gets
  // 100 and its first member weight 1, while the given weight 5 stays; a failover member with
  // metric 0 keeps it, and the encoding then omits it. A failure_threshold of -1 is not zero and
  // passes through. For IPv6, " DHCPv6-PD " has to be lower-cased first to match and receive
  // length 56, whereas "slaac" keeps its own 60. The NAT case expects a bare disabled nat64
  // record, since no defaults are filled there.
  RunSectionCases({
      {"probe profile: mode lower-cased, zero numbers defaulted",
       R"({"routing":{"probe_profiles":[{"id":" p ","description":" d ","mode":" ICMP ","targets":[" 1.1.1.1 "," "]}]}})",
       Routing,
       R"({"probe_profiles":[{"id":"p","description":"d","mode":"icmp","targets":["1.1.1.1",""],)"
       R"("failure_threshold":2,"recovery_threshold":2,"timeout_ms":4000}]})"},
      {"probe profile: empty mode becomes icmp; unknown mode and negative numbers stay",
       R"({"routing":{"probe_profiles":[{"id":"a"},{"id":"b","mode":"tcp","failure_threshold":-1,
           "recovery_threshold":3,"timeout_ms":-5}]}})",
       Routing,
       R"({"probe_profiles":[{"id":"a","mode":"icmp","failure_threshold":2,"recovery_threshold":2,"timeout_ms":4000},)"
       R"({"id":"b","mode":"tcp","failure_threshold":-1,"recovery_threshold":3,"timeout_ms":-5}]})"},
      {"load balance metric and weight defaulted; failover metric stays zero",
       R"({"routing":{"failover":[{"id":" f ","enabled":true,"probe_profile":" p ","probe_targets":[" 9.9.9.9 "],
           "members":[{"network_id":" wan ","gateway":" 10.0.0.1 ","metric":0}]}],
           "load_balance":[{"id":" lb ","enabled":true,"probe_profile":" p ","probe_targets":[" 8.8.8.8 "],
           "members":[{"network_id":" wan2 ","gateway":" 10.1.0.1 "},{"network_id":"wan3","weight":5}]}]}})",
       Routing,
       R"({"failover":[{"id":"f","enabled":true,"probe_profile":"p","members":[{"network_id":"wan","gateway":"10.0.0.1"}],)"
       R"("probe_targets":["9.9.9.9"]}],"load_balance":[{"id":"lb","enabled":true,"metric":100,"probe_profile":"p",)"
       R"("members":[{"network_id":"wan2","gateway":"10.1.0.1","weight":1},{"network_id":"wan3","weight":5}],)"
       R"("probe_targets":["8.8.8.8"]}]})"},
      {"static and policy routes trimmed, numbers unchanged",
       R"({"routing":{"static_routes":[{"id":" r ","destination":" 10.2.0.0/16 ","gateway":" 10.0.0.2 ",
           "interface":" lan ","metric":0}],"policy_routes":[{"id":" p ","enabled":true,"source":" all ",
           "destination":" 10.3.0.0/16 ","interface":" wan ","gateway":" 10.0.0.3 ","table":0,"priority":0}]}})",
       Routing,
       R"({"static_routes":[{"id":"r","destination":"10.2.0.0/16","gateway":"10.0.0.2","interface":"lan"}],)"
       R"("policy_routes":[{"id":"p","enabled":true,"source":"all","destination":"10.3.0.0/16","interface":"wan",)"
       R"("gateway":"10.0.0.3","table":0,"priority":0}]})"},
      {"NAT texts trimmed but never lower-cased",
       R"({"nat":{"outbound":[{"id":" o ","description":" d ","family":" ipv4 ","source":" lan ","identity":" a ",
           "destination":" 1.2.3.4 ","interface":" wan ","protocol":" TCP ","source_ports":[" 1000 "," "],
           "ports":[" 80 "],"schedule":" s ","mode":" MASQUERADE ","to_address":" 5.6.7.8 "}],
           "forwards":[{"id":" f ","enabled":true,"description":" d ","family":" ipv6 ","wan_interface":" wan ",
           "protocol":" tcp ","external_port":" 80 ","internal_target":" 10.0.0.9 ","internal_port":" 8080 ",
           "reflection":true,"external_address":" 5.6.7.8 "}],
           "one_to_one":[{"id":" m ","enabled":true,"description":" d ","family":" ipv4 ","interface":" wan ",
           "external_address":" 5.6.7.9 ","internal_address":" 10.0.0.7 "}],
           "nptv6":[{"id":" n ","enabled":true,"description":" d ","interface":" wan ",
           "internal_prefix":" fd00:1::/48 ","external_prefix":" 2001:db8:1::/48 "}]}})",
       NAT,
       R"({"outbound":[{"id":"o","description":"d","family":"ipv4","source":"lan","identity":"a",)"
       R"("destination":"1.2.3.4","interface":"wan","protocol":"TCP","source_ports":["1000",""],"ports":["80"],)"
       R"("schedule":"s","mode":"MASQUERADE","to_address":"5.6.7.8"}],)"
       R"("forwards":[{"id":"f","enabled":true,"description":"d","family":"ipv6","wan_interface":"wan",)"
       R"("protocol":"tcp","external_port":"80","internal_target":"10.0.0.9","internal_port":"8080",)"
       R"("reflection":true,"external_address":"5.6.7.8"}],)"
       R"("one_to_one":[{"id":"m","enabled":true,"description":"d","family":"ipv4","interface":"wan",)"
       R"("external_address":"5.6.7.9","internal_address":"10.0.0.7"}],)"
       R"("nptv6":[{"id":"n","enabled":true,"description":"d","interface":"wan",)"
       R"("internal_prefix":"fd00:1::/48","external_prefix":"2001:db8:1::/48"}],"nat64":{"enabled":false}})"},
      {"NTP lists trimmed, blank entries kept",
       R"({"services":{"ntp":{"enabled":true,"upstream_servers":[" pool.example "," "],"interfaces":[" lan "]}}})",
       [](const Config& c) { return json::Encode(c.services); },
       R"({"ntp":{"enabled":true,"upstream_servers":["pool.example",""],"interfaces":["lan"]}})"},
      {"IPv6 enabled without mode gets dhcpv6-pd and length 56",
       R"({"ipv6":{"enabled":true,"wan_interface":" wan ","prefix_delegation":{"prefix_hint":" 2001:db8::/56 ",
           "dns_servers":[" 2001:db8::53 "]},"lan_prefixes":[{"network_id":" lan ","enabled":true}]}})",
       IPv6,
       R"({"enabled":true,"mode":"dhcpv6-pd","wan_interface":"wan","prefix_delegation":{"enabled":false,)"
       R"("prefix_length":56,"prefix_hint":"2001:db8::/56","dns_servers":["2001:db8::53"]},)"
       R"("lan_prefixes":[{"network_id":"lan","enabled":true}]})"},
      {"IPv6 mode lower-cased before the length default applies",
       R"({"ipv6":{"enabled":true,"mode":" DHCPv6-PD "}})", IPv6,
       R"({"enabled":true,"mode":"dhcpv6-pd","prefix_delegation":{"enabled":false,"prefix_length":56}})"},
      {"IPv6 disabled: no mode and no length filled",
       R"({"ipv6":{"enabled":false,"mode":"dhcpv6-pd"}})", IPv6,
       R"({"enabled":false,"mode":"dhcpv6-pd","prefix_delegation":{"enabled":false}})"},
      {"IPv6 with another mode gets no length",
       R"({"ipv6":{"enabled":true,"mode":"slaac","prefix_delegation":{"prefix_length":60}}})", IPv6,
       R"({"enabled":true,"mode":"slaac","prefix_delegation":{"enabled":false,"prefix_length":60}})"},
  });
}

// Calls NormalizeNAT64 directly on a decoded record, so the expected text holds nothing but the
// NAT64 fields.
TEST(NormalizeNAT64, FillsDefaultsOnlyWhenEnabled) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // The second case mixes kept and filled values: an interface of " " trims to empty and becomes
  // "wan", the given prefix is only trimmed, and dns64 false is not turned into true. The third
  // shows that trimming still happens when disabled, with " wan2 " giving "wan2", while prefix and
  // pool stay absent.
  const Case cases[] = {
      {"enabled with nothing else gets every default and dns64", R"({"enabled":true})",
       R"({"enabled":true,"interface":"wan","prefix":"64:ff9b::/96","ipv4_address":"192.0.2.1",)"
       R"("ipv4_pool":"192.0.2.0/24","tun_interface":"nat64","dns64":true})"},
      {"a stored dns64 false stays false; blank fields count as empty",
       R"({"enabled":true,"description":" d ","interface":" ","prefix":" 2001:db8:64::/96 ","dns64":false,)"
       R"("allow_private_wkp_targets":true})",
       R"({"enabled":true,"description":"d","interface":"wan","prefix":"2001:db8:64::/96",)"
       R"("ipv4_address":"192.0.2.1","ipv4_pool":"192.0.2.0/24","tun_interface":"nat64","dns64":false,)"
       R"("allow_private_wkp_targets":true})"},
      {"disabled gets no defaults and keeps dns64 absent",
       R"({"enabled":false,"interface":" wan2 ","tun_interface":" t "})",
       R"({"enabled":false,"interface":"wan2","tun_interface":"t"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Strict mode makes a misspelled member in a case fail here instead of being silently ignored.
    auto input = json::Decode<NAT64Config>(c.input, json::Mode::kStrict);
    // Fatal, because the next step dereferences the result, which holds no record after a failed
    // decode.
    ASSERT_TRUE(input.has_value()) << input.error().Text();
    const NAT64Config once = NormalizeNAT64(*input);
    EXPECT_EQ(json::Encode(once), c.want);
    // Feeds the result back in: filled defaults must be accepted as they are, and the objects are
    // compared directly, not their text.
    EXPECT_EQ(NormalizeNAT64(once), once);
  }
}

// The helper is called on records that never went through NormalizeNAT64, so the absent flag has
// to be interpreted by the helper itself.
TEST(NAT64DNS64Enabled, NeedsNAT64AndAnAbsentOrTrueFlag) {
  struct Case {
    bool enabled;
    // Three states matter: absent, true and false. A plain bool could not tell an absent flag from
    // a stored false.
    std::optional<bool> dns64;
    bool want;
  };
  // With NAT64 on, only an explicit false turns the answer off. With NAT64 off, even a flag of
  // true gives false.
  const Case cases[] = {{true, std::nullopt, true},
                        {true, true, true},
                        {true, false, false},
                        {false, std::nullopt, false},
                        {false, true, false}};
  for (const auto& c : cases) {
    NAT64Config nat64;
    nat64.enabled = c.enabled;
    nat64.dns64 = c.dns64;
    // The rows have no names, so the encoded record itself identifies the failing one.
    SCOPED_TRACE(json::Encode(nat64));
    EXPECT_EQ(NAT64DNS64Enabled(nat64), c.want);
  }
}

// Checks the rules that turn several spellings into one stored word. Each table pairs written
// forms with the expected result, including forms that must not be mapped, so that adding an alias
// is a visible decision.
TEST(FieldRules, MapWrittenFormsToCanonicalWords) {
  struct Case {
    std::string name;
    // Gives rules with different names one signature, so a single loop can drive them. The result
    // is an owned string and does not point into the input.
    std::function<std::string(std::string_view)> rule;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // Unknown words are not rejected or replaced: " Other " becomes "other" and "Bogus" becomes
  // "bogus", only trimmed and lower-cased. "mac_address" is an alias of "mac" but "mac-address" is
  // not and stays as written. Empty input differs by rule: trust gives "trusted" and the DNS
  // policy mode gives "router", while a binding type or DHCP option stays empty.
  const Case cases[] = {
      {"binding type",
       NormalizeDeviceIdentityBindingType,
       {{" IP ", "ipv4"},
        {"ipv4-address", "ipv4"},
        {"IPv4_Address", "ipv4"},
        {"ipv6-address", "ipv6"},
        {"ipv6_address", "ipv6"},
        {"host", "hostname"},
        {"host-name", "hostname"},
        {"host_name", "hostname"},
        {"clientid", "client_id"},
        {"client-id", "client_id"},
        {"dhcp-client-id", "client_id"},
        {"dhcp_client_id", "client_id"},
        {"mac_address", "mac"},
        {" Hardware_Address ", "mac"},
        {"lease", "static_lease"},
        {"static-lease", "static_lease"},
        {"static_lease_id", "static_lease"},
        {"MAC", "mac"},
        {"mac-address", "mac-address"},
        {" Other ", "other"},
        {"", ""}}},
      {"binding trust",
       NormalizeDeviceIdentityTrust,
       {{"", "trusted"},
        {"  ", "trusted"},
        {"Trust", "trusted"},
        {"trusted", "trusted"},
        {" PINNED ", "trusted"},
        {"confirmed", "trusted"},
        {"hint", "hint"},
        {" Weak ", "hint"},
        {"observed", "hint"},
        {"Bogus", "bogus"}}},
      {"dns policy mode",
       NormalizeDNSNetworkPolicyMode,
       {{"", "router"},
        {" \t", "router"},
        {" Custom ", "custom"},
        {"ROUTER", "router"},
        {"x", "x"}}},
      {"dhcp option", NormalizeDHCPOption, {{" NetBIOS-NS ", "netbios-ns"}, {"", ""}}},
  };
  for (const auto& c : cases) {
    for (const auto& [in, want] : c.pairs) {
      // The input is put in quotes so that blanks at its ends, which many pairs depend on, can be
      // seen in the failure output.
      SCOPED_TRACE(c.name + ": \"" + in + "\"");
      EXPECT_EQ(c.rule(in), want);
    }
  }
}

}  // namespace
}  // namespace corvane::config
