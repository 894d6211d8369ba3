/*
 * Drives the NAT checks with whole configurations: each case gives a nat section as JSON plus the
 * exact errors and warnings expected, and RunCases compares both lists in full, so the order and
 * number of messages matter. RunNAT builds the surroundings, runs the alias and schedule checks
 * that the NAT rules depend on, and keeps their messages out of the compared result. Small
 * builders write the JSON for one rule, so that a case shows little more than the fields it is
 * about.
 */
#include "router/validate/nat/nat_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/codec.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/firewall/firewall_objects.h"

namespace corvane::validate {
namespace {

using Texts = std::vector<std::string>;
using Change = std::function<void(config::Config&)>;

// Aliases and a schedule that outbound rules may name: "web4" (IPv4 only), "names" (host
// names only, so no prefixes), port alias "webports" and schedule "office".
constexpr std::string_view kFirewall = R"({"default_wan_in":"deny","default_lan_out":"allow",
  "aliases":{"addresses":[{"id":"web4","values":["198.51.100.7"]},
                          {"id":"names","fqdns":["nas.example"]}],
             "ports":[{"id":"webports","ports":["80","443"]}]},
  "schedules":[{"id":"office","windows":[{"days":["mon"]}]}]})";

// The normalised default with `nat_json` as its nat section (unless empty), the firewall
// objects above, a second WAN network "wan2" and `change` applied, normalised again; then the
// checks that run before the NAT rules, and the NAT rules into a fresh result.
Result RunNAT(std::string_view nat_json, const Change& change = nullptr) {
  // Normalised once here so that the lines below can rely on filled-in networks, and again after
  // the edits so that these are normalised too.
  config::Config cfg = config::Normalize(config::Default());
  // An empty string keeps the default nat section; "{}" replaces it with one that has no rules.
  if (!nat_json.empty()) {
    auto nat = json::Decode<config::NATConfig>(nat_json, json::Mode::kStrict);
    // EXPECT, because ASSERT needs a function returning void. If decoding fails, the JSON is
    // printed and the case goes on with the default section.
    EXPECT_TRUE(nat.has_value()) << nat_json;
    if (nat.has_value()) cfg.nat = *nat;
  }
  cfg.firewall = json::Decode<config::FirewallConfig>(kFirewall, json::Mode::kStrict).value();
  // Relies on networks[1] being the WAN named "wan", as StaticWAN does. The copy gets its own id
  // and device name so that the two WANs stay distinct.
  config::NetworkConfig wan2 = cfg.networks[1];
  wan2.id = "wan2";
  wan2.interface.name = "eth2";
  cfg.networks.push_back(wan2);
  // Runs after the networks and the firewall are in place, so a case can alter those too.
  if (change) change(cfg);
  cfg = config::Normalize(cfg);

  // Built after the last edit, so that the second WAN and the case's own changes are in it.
  Lookup lookup = BuildLookup(cfg);
  Result earlier;
  FirewallAliasSets aliases =
      ValidateFirewallAliases(cfg.firewall.aliases.addresses, cfg.firewall.aliases.ports,
                              lookup.alias_base_selectors, lookup.device_ids, earlier);
  IdSet schedules = ValidateFirewallSchedules(cfg.firewall.schedules, earlier);
  Result result;
  ValidateNATRules(lookup, aliases, schedules, cfg, result);
  return result;
}

// Filled by position, so a case with a change but no warnings has to write {} for the warnings in
// between.
struct Case {
  const char* name;
  std::string nat;
  Texts errors;
  Texts warnings = {};
  Change change = nullptr;
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Names the case in a failure message. The EXPECT checks below let the remaining cases run
    // after a mismatch.
    SCOPED_TRACE(c.name);
    Result result = RunNAT(c.nat, c.change);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.warnings, c.warnings);
  }
}

// One outbound rule: the default masquerade rule's fields merged with `fields`.
std::string Outbound(std::string_view fields) {
  // `fields` comes last, so a key given there repeats one already written and the later value is
  // the one decoded: "mode":"snat" replaces masquerade. It must not be empty, or the object would
  // end in a comma.
  return R"({"outbound":[{"id":"o","source":"lan","interface":"wan","mode":"masquerade",)" +
         std::string(fields) + "}]}";
}

TEST(ValidateNATRules, DefaultAndEmptySectionsAreSilent) {
  RunCases({{"default masquerade", "", {}}, {"empty nat", "{}", {}}});
}

// Ids are compared within one kind: the second outbound "r1" is a duplicate, while the 1:1 rule
// "r1" is silent. A to_address is not parsed outside snat, so "bogus" yields the warning and no
// error. "SNAT" fails because modes are matched in lower case.
TEST(ValidateNATRules, OutboundIdsModeAndAddress) {
  // The ipv6 mismatch case sets the source to "any" because "lan" would add a second message. The
  // last case depends on just that: no family is written, 2001:db8::1 makes it ipv6, and "lan"
  // cannot stand for ipv6 in this configuration.
  RunCases({
      {"repeated id, same id in another kind",
       R"({"outbound":[{"id":"r1","source":"lan","interface":"wan","mode":"masquerade"},
           {"id":"r1","source":"lan","interface":"wan","mode":"masquerade"},
           {"id":"","source":"lan","interface":"wan","mode":"masquerade"}],
           "one_to_one":[{"id":"r1","interface":"wan","external_address":"203.0.113.5",
           "internal_address":"192.168.10.20"}]})",
       {"duplicate outbound NAT rule id \"r1\"", "nat.outbound[2].id is required"}},
      {"family word",
       Outbound(R"("family":"IPv4")"),
       {"nat.outbound[0].family must be one of: ipv4, ipv6"}},
      {"mode missing",
       Outbound(R"("mode":"")"),
       {"nat.outbound[0].mode is required, allowed values: masquerade, snat, bypass"}},
      {"mode in capitals",
       Outbound(R"("mode":"SNAT")"),
       {"nat.outbound[0].mode must be one of: masquerade, snat, bypass"}},
      {"to_address outside snat",
       Outbound(R"("to_address":"bogus")"),
       {},
       {"nat.outbound[0].to_address is ignored unless mode is snat"}},
      {"snat without address",
       Outbound(R"("mode":"snat")"),
       {"nat.outbound[0].to_address is required when mode is snat"}},
      {"snat with a word",
       Outbound(R"("mode":"snat","to_address":"wan")"),
       {"nat.outbound[0].to_address must be a valid IP address"}},
      {"snat with loopback",
       Outbound(R"("mode":"snat","to_address":"127.0.0.1")"),
       {"nat.outbound[0].to_address must be a usable unicast address"}},
      {"snat family mismatch",
       Outbound(R"("family":"ipv4","mode":"snat","to_address":"2001:db8::1")"),
       {"nat.outbound[0].to_address must be IPv4 when family is ipv4"}},
      {"snat family mismatch ipv6",
       Outbound(R"("family":"ipv6","source":"any","mode":"snat","to_address":"203.0.113.1")"),
       {"nat.outbound[0].to_address must be IPv6 when family is ipv6"}},
      {"snat address sets the family",
       Outbound(R"("mode":"snat","to_address":"2001:db8::1")"),
       {"nat.outbound[0].source must contain ipv6 addresses for outbound NAT"}},
  });
}

// Shows how differently one alias is judged in two fields. "names" has no prefixes, yet as a
// destination it stands for ipv6; as an identity with family ipv4 it fails, since identity needs a
// matching prefix. "lan" is a valid source but not a valid identity.
TEST(ValidateNATRules, OutboundSelectorsAndIdentity) {
  RunCases({
      {"WAN id, any and aliases stand for any family",
       R"({"outbound":[{"id":"a","family":"ipv6","source":"wan","interface":"wan","mode":"masquerade"},
           {"id":"b","family":"ipv6","source":"any","destination":"names","interface":"wan",
            "mode":"masquerade"},
           {"id":"c","family":"ipv4","source":"web4","identity":"web4","interface":"wan",
            "mode":"masquerade"}]})",
       {}},
      {"missing and unknown source",
       R"({"outbound":[{"id":"a","source":"","interface":"wan","mode":"masquerade"},
           {"id":"b","source":"ghost","interface":"wan","mode":"masquerade"},
           {"id":"c","source":"10.0.0.1/24","interface":"wan","mode":"masquerade"}]})",
       {"nat.outbound[0].source is required",
        "nat.outbound[1].source must be any, a configured address selector id, an IP address, or "
        "a CIDR prefix",
        "nat.outbound[2].source CIDR prefix must have host bits set to zero"}},
      {"identity",
       R"({"outbound":[
           {"id":"a","family":"ipv4","source":"lan","identity":"names","interface":"wan","mode":"masquerade"},
           {"id":"b","source":"lan","identity":"names","interface":"wan","mode":"masquerade"},
           {"id":"c","family":"ipv6","source":"any","identity":"web4","interface":"wan","mode":"masquerade"},
           {"id":"d","source":"lan","identity":"lan","interface":"wan","mode":"masquerade"}]})",
       {"nat.outbound[0].identity address alias must contain ipv4 prefixes for outbound NAT",
        "nat.outbound[2].identity address alias must contain ipv6 prefixes for outbound NAT",
        "nat.outbound[3].identity must reference a configured firewall address alias id"}},
      {"destination",
       R"({"outbound":[
           {"id":"a","family":"ipv4","source":"lan","destination":"2001:db8::/48","interface":"wan","mode":"masquerade"},
           {"id":"b","source":"lan","destination":"nowhere","interface":"wan","mode":"masquerade"}]})",
       {"nat.outbound[0].destination must contain ipv4 addresses for outbound NAT",
        "nat.outbound[1].destination must be any, a configured address selector id, an IP "
        "address, or a CIDR prefix"}},
  });
}

// The two port fields report in different orders: a missing port protocol is reported for ports
// first, bad entries for source_ports first. Indexes count within each list, so both lists can
// have an entry 0.
TEST(ValidateNATRules, OutboundProtocolPortsScheduleAndInterface) {
  // "WEBPORTS" does not match the alias id "webports"; it is then judged as a port number and gets
  // the same message as "x". The icmp case for ipv6 needs the source "any" so that "lan" does not
  // add an error about its family.
  RunCases({
      {"ports with port protocols and aliases",
       Outbound(R"("protocol":"tcp_udp","ports":["443","webports"],"source_ports":["1024-65535"],
                   "schedule":"office")"),
       {}},
      {"ports without protocol",
       Outbound(R"("ports":["443"],"source_ports":["53"])"),
       {"nat.outbound[0].ports require protocol tcp, udp, or tcp_udp",
        "nat.outbound[0].source_ports require protocol tcp, udp, or tcp_udp"}},
      {"ports with all",
       Outbound(R"("protocol":"all","ports":["443"])"),
       {"nat.outbound[0].ports require protocol tcp, udp, or tcp_udp"}},
      {"unknown protocol",
       Outbound(R"("protocol":"sctp")"),
       {"nat.outbound[0].protocol must be one of: all, tcp, udp, tcp_udp, icmp, icmpv6"}},
      {"icmp with ipv6",
       Outbound(R"("family":"ipv6","source":"any","protocol":"icmp")"),
       {"nat.outbound[0].protocol icmp is IPv4-only; use icmpv6 for IPv6"}},
      {"icmpv6 with ipv4",
       Outbound(R"("family":"ipv4","protocol":"icmpv6")"),
       {"nat.outbound[0].protocol icmpv6 is IPv6-only"}},
      {"bad port entries",
       Outbound(R"("protocol":"tcp","source_ports":["x"],"ports":["90-80","WEBPORTS"])"),
       {"nat.outbound[0].source_ports[0] port must be between 1 and 65535",
        "nat.outbound[0].ports[0] range start must be lower than or equal to range end",
        "nat.outbound[0].ports[1] port must be between 1 and 65535"}},
      {"unknown schedule",
       Outbound(R"("schedule":"night")"),
       {"nat.outbound[0].schedule must reference a configured firewall schedule id"}},
      {"interface missing",
       Outbound(R"("interface":"")"),
       {"nat.outbound[0].interface is required"}},
      {"interface not WAN",
       Outbound(R"("interface":"lan")"),
       {"nat.outbound[0].interface must reference a configured WAN network id"}},
  });
}

// One 1:1 rule on wan, enabled, with the given addresses and extra fields.
std::string OneToOne(std::string_view external, std::string_view internal,
                     std::string_view extra = "") {
  // `extra` must end in a comma unless it is empty. It follows id and interface, so it can replace
  // those, but not the addresses, which are written after it.
  return base::Sprintf(
      R"({"one_to_one":[{"id":"s","enabled":true,"interface":"wan",%s"external_address":"%s",)"
      R"("internal_address":"%s"}]})",
      extra, external, internal);
}

void StaticWAN(config::Config& c) {
  c.networks[1].interface.mode = "static";
  c.networks[1].interface.address = "203.0.113.2/24";
}

TEST(ValidateNATRules, OneToOneRules) {
  RunCases({
      {"valid", OneToOne("203.0.113.5", "192.168.10.20"), {}},
      {"id, family and interface",
       OneToOne("203.0.113.5", "192.168.10.20", R"("id":"-s","family":"v4","interface":"lan",)"),
       {"nat.one_to_one[0].id must start with an ASCII letter or digit",
        "nat.one_to_one[0].family must be one of: ipv4, ipv6",
        "nat.one_to_one[0].interface must reference a configured WAN network id"}},
      {"bad addresses skip the cross checks",
       OneToOne("", "127.0.0.1"),
       {"nat.one_to_one[0].external_address must be a valid IP address",
        "nat.one_to_one[0].internal_address must be a usable unicast address"}},
      {"family words",
       OneToOne("2001:db8::5", "192.168.10.20", R"("family":"ipv4",)"),
       {"nat.one_to_one[0].external_address must be IPv4 when family is ipv4",
        "nat.one_to_one[0].external_address and internal_address must use the same IP family"}},
      {"family ipv6",
       OneToOne("203.0.113.5", "192.168.10.20", R"("family":"ipv6",)"),
       {"nat.one_to_one[0].external_address must be IPv6 when family is ipv6",
        "nat.one_to_one[0].internal_address must be IPv6 when family is ipv6"}},
      {"the WAN's own address",
       OneToOne("203.0.113.2", "192.168.10.20"),
       {"nat.one_to_one[0].external_address must not be the router interface address for the "
        "selected WAN"},
       {},
       StaticWAN},
      {"network address",
       OneToOne("203.0.113.5", "192.168.10.0"),
       {"nat.one_to_one[0].internal_address must not be a network or broadcast address"}},
      {"LAN interface address",
       OneToOne("203.0.113.5", "192.168.10.1"),
       {"nat.one_to_one[0].internal_address must not be the interface address for network "
        "\"lan\""}},
      {"outside every prefix",
       OneToOne("203.0.113.5", "192.168.99.5"),
       {"nat.one_to_one[0].internal_address must be inside a configured LAN/OPT or WireGuard "
        "peer prefix"}},
      {"IPv6 only warns",
       OneToOne("2001:db8::5", "2001:db8:1::5"),
       {},
       {"nat.one_to_one[0].internal_address IPv6 reachability cannot be proven from static IPv4 "
        "network CIDR config; verify delegated prefix or route evidence before live exposure"}},
      {"same address",
       OneToOne("203.0.113.5", "203.0.113.5"),
       {"nat.one_to_one[0].internal_address must be inside a configured LAN/OPT or WireGuard "
        "peer prefix",
        "nat.one_to_one[0].external_address must be different from internal_address"}},
      {"behind a WireGuard peer",
       OneToOne("203.0.113.5", "10.9.0.7"),
       {},
       {},
       [](config::Config& c) {
         config::WireGuardInterface wg;
         wg.id = "wg0";
         wg.enabled = true;
         wg.peers.resize(1);
         wg.peers[0].enabled = true;
         wg.peers[0].allowed_ips = {"10.9.0.0/24"};
         c.vpn.wireguard.interfaces.push_back(wg);
       }},
  });
}

// The claim moves on with each clash: b names a, then c names b, not a. With b disabled the claim
// stays with a, and c names it.
TEST(ValidateNATRules, OneToOneExternalAddressRegistry) {
  // Starts with a comma and closes the object, so the text before it supplies just the id and the
  // enabled flag.
  const std::string rule = R"(,"interface":"wan","external_address":"203.0.113.9",)"
                           R"("internal_address":"192.168.10.20"})";
  // In the last case "wan2" has a key of its own, so the same address is free there. Rules c and d
  // share "lan" and the address but get no duplicate error, since a rule whose interface is not a
  // WAN claims nothing.
  RunCases({
      {"each claim names the previous one",
       R"({"one_to_one":[{"id":"a","enabled":true)" + rule + R"(,{"id":"b","enabled":true)" + rule +
           R"(,{"id":"c","enabled":true)" + rule + "]}",
       {"nat.one_to_one[1].external_address duplicates nat.one_to_one[0] on the same WAN",
        "nat.one_to_one[2].external_address duplicates nat.one_to_one[1] on the same WAN"}},
      {"a disabled rule claims nothing",
       R"({"one_to_one":[{"id":"a","enabled":true)" + rule + R"(,{"id":"b","enabled":false)" +
           rule + R"(,{"id":"c","enabled":true)" + rule + "]}",
       {"nat.one_to_one[2].external_address duplicates nat.one_to_one[0] on the same WAN"}},
      {"other WANs and non-WAN interfaces do not share claims",
       R"({"one_to_one":[{"id":"a","enabled":true)" + rule +
           R"(,{"id":"b","enabled":true,"interface":"wan2","external_address":"203.0.113.9",)"
           R"("internal_address":"192.168.10.20"},)"
           R"({"id":"c","enabled":true,"interface":"lan","external_address":"203.0.113.9",)"
           R"("internal_address":"192.168.10.20"},{"id":"d","enabled":true,"interface":"lan",)"
           R"("external_address":"203.0.113.9","internal_address":"192.168.10.20"}]})",
       {"nat.one_to_one[2].interface must reference a configured WAN network id",
        "nat.one_to_one[3].interface must reference a configured WAN network id"}},
  });
}

// One NPTv6 rule with the given fields.
std::string NPTv6(std::string_view id, std::string_view interface, std::string_view internal,
                  std::string_view external, bool enabled = true) {
  return base::Sprintf(
      R"({"id":"%s","enabled":%s,"interface":"%s","internal_prefix":"%s","external_prefix":"%s"})",
      id, enabled ? "true" : "false", interface, internal, external);
}

// In the first case fd00:1:0:5::/64 lies inside fd00:1::/48, and the clash is found although the
// length mismatch was already reported. Unlike 1:1 claims, an overlap names the first recorded
// rule: c and d both name a, although d also overlaps c.
TEST(ValidateNATRules, NPTv6Rules) {
  auto rules = [](std::initializer_list<std::string> list) {
    std::string out = R"({"nptv6":[)";
    // A rule ends in a brace, so the text ends in a bracket only before the first one, which gets
    // no comma.
    for (const auto& r : list) out += (out.back() == '[' ? "" : ",") + r;
    return out + "]}";
  };
  // The bad internal prefix of a keeps its valid external one from being recorded, so b reports
  // nothing. In the last case both rules share the empty interface name and are still compared.
  // The second rule's external fd00:1::/48 equals the first one's internal prefix without an
  // external overlap error, because the two sides are recorded apart.
  RunCases({
      {"internal overlap on one interface, lengths differ",
       rules({NPTv6("a", "wan", "fd00:1::/48", "2001:db8:1::/48"),
              NPTv6("b", "wan", "fd00:1:0:5::/64", "2001:db8:2::/48")}),
       {"nat.nptv6[1].external_prefix prefix length must match internal_prefix",
        "nat.nptv6[1].internal_prefix overlaps nat.nptv6[0] on the same WAN"}},
      {"other interfaces are never compared",
       rules({NPTv6("a", "wan", "fd00:1::/48", "2001:db8:1::/48"),
              NPTv6("b", "wan2", "fd00:1:0:5::/64", "2001:db8:2::/48"),
              NPTv6("c", "lan", "fd00:1::/48", "2001:db8:1::/48")}),
       {"nat.nptv6[1].external_prefix prefix length must match internal_prefix",
        "nat.nptv6[2].interface must reference a configured WAN network id"}},
      {"external overlap names the first binding, disabled rules are not recorded",
       rules({NPTv6("a", "wan", "fd00:1::/48", "2001:db8:1::/48"),
              NPTv6("b", "wan", "fd00:2::/48", "2001:db8:1::/48", false),
              NPTv6("c", "wan", "fd00:3::/48", "2001:db8:1::/48"),
              NPTv6("d", "wan", "fd00:4::/48", "2001:db8:1::/48")}),
       {"nat.nptv6[2].external_prefix overlaps nat.nptv6[0] on the same WAN",
        "nat.nptv6[3].external_prefix overlaps nat.nptv6[0] on the same WAN"}},
      {"bad prefixes are never recorded",
       rules({NPTv6("a", "wan", "fd00:1::1/48", "2001:db8:1::/48"),
              NPTv6("b", "wan", "fd00:1::/48", "2001:db8:1::/48")}),
       {"nat.nptv6[0].internal_prefix must have host bits set to zero"}},
      {"an invalid interface still records",
       rules({NPTv6("a", "", "fd00:1::/48", "2001:db8:1::/48"),
              NPTv6("a", "", "fd00:1::/48", "fd00:1::/48")}),
       {"nat.nptv6[0].interface is required", "duplicate NPTv6 rule id \"a\"",
        "nat.nptv6[1].interface is required",
        "nat.nptv6[1].external_prefix must be different from internal_prefix",
        "nat.nptv6[1].internal_prefix overlaps nat.nptv6[0] on the same WAN"}},
  });
}

// The JSON puts forwards before one_to_one, but the 1:1 message comes first: the order is that of
// the checks, not of the document.
TEST(ValidateNATRules, SectionsReportInTheirOrder) {
  // Each section holds one fault. fd00::/40 fails on its own length, and the comparison with the
  // /48 external prefix is then skipped, so no second NPTv6 message appears.
  RunCases({{"one message per section",
             R"({"outbound":[{"id":"o","source":"lan","interface":"x","mode":"masquerade"}],
                 "forwards":[{"id":"f","enabled":true,"wan_interface":"wan","protocol":"tcp",
                   "external_port":"80","internal_target":"192.168.10.20","internal_port":"0"}],
                 "one_to_one":[{"id":"s","interface":"wan","external_address":"203.0.113.5",
                   "internal_address":"192.168.99.1"}],
                 "nptv6":[{"id":"n","interface":"wan","internal_prefix":"fd00::/40",
                   "external_prefix":"2001:db8:1::/48"}],
                 "nat64":{"enabled":true,"interface":"lan"}})",
             {"nat.outbound[0].interface must reference a configured WAN network id",
              "nat.one_to_one[0].internal_address must be inside a configured LAN/OPT or "
              "WireGuard peer prefix",
              "nat.forwards[0].internal_port port must be between 1 and 65535",
              "nat.nptv6[0].internal_prefix prefix length must be between 48 and 64",
              "nat.nat64.interface must reference a configured WAN network id"}}});
}

}  // namespace
}  // namespace corvane::validate
