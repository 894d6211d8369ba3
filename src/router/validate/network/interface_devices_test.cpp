/*
 * Tests the bridge, bond, VRF and VRF service checks by editing the default LAN and comparing the
 * full lists of errors and warnings in order. Each test hands its table to RunCases, which runs
 * all four checks for every case, so an expected list also holds whatever the other three say
 * about the same edit. The edits are made after normalisation, which lets malformed names and
 * blanks reach the checks unchanged. Small helpers build the devices, with defaults chosen to keep
 * the rows short.
 */
#include "router/validate/network/interface_devices.h"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/lookup.h"

namespace corvane::validate {
namespace {

using Strings = std::vector<std::string>;
using Edit = std::function<void(config::NetworkConfig&, config::Config&)>;

// The edit receives the LAN and the whole document, because the IPv6 settings that matter to a VRF
// lie outside the network. `warnings` is also compared when left out, so a case without it expects
// none.
struct Case {
  const char* name;
  Edit edit;
  Strings errors;
  Strings warnings = {};
};

// The four checks in the order of the whole-document pass, on the default LAN (networks[0],
// interface eth1) after `edit`.
void RunCases(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that no device set by one edit is still there in the next.
    config::Config cfg = config::Normalize(config::Default());
    c.edit(cfg.networks[0], cfg);
    const config::NetworkConfig& lan = cfg.networks[0];
    Result result;
    ValidateBridgeConfig("networks[0]", lan, result);
    ValidateBondConfig("networks[0]", lan, result);
    ValidateVRFConfig("networks[0]", lan, result);
    // The lookup is built after the edit; taken earlier, it would miss the advertisements that a
    // case switches on.
    ValidateVRFServiceBoundary("networks[0]", cfg, BuildLookup(cfg).advertised_ipv6_networks, lan,
                               result);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.warnings, c.warnings);
  }
}

// Filtering is on by default, so a bridge built without VLAN entries draws the warning about empty
// filtering. Cases that expect no warning pass false.
config::BridgeConfig Bridge(Strings members, std::vector<config::BridgeVLANConfig> vlans = {},
                            bool filtering = true) {
  config::BridgeConfig bridge;
  bridge.members = std::move(members);
  bridge.vlan_filtering = filtering;
  bridge.vlans = std::move(vlans);
  return bridge;
}

// Lists left out stay empty, and an entry with no ports at all is accepted, so the id cases need
// only a number.
config::BridgeVLANConfig VLAN(int64_t id, Strings tagged = {}, Strings untagged = {},
                              Strings pvid = {}) {
  return {.id = id,
          .tagged = std::move(tagged),
          .untagged = std::move(untagged),
          .pvid = std::move(pvid)};
}

// Covers the bridge itself and its member list; the ports of the VLAN entries have their own test
// below.
TEST(ValidateBridgeConfig, ChecksBridgeAndMembers) {
  const std::string b = "networks[0].interface.bridge";
  const Case cases[] = {
      {"two members with a VLAN entry",
       [](auto& n, auto&) {
         n.interface.bridge = Bridge({"eth2", "eth3"}, {VLAN(10, {"eth2"})});
       },
       {}},
      {"PPPoE, VLAN and no members",
       [](auto& n, auto&) {
         // Three conflicts in one edit show that none of them ends the check, and they appear in
         // the order the code tests them. Filtering is off to keep the warning out.
         n.interface.mode = "pppoe";
         n.interface.vlan = config::VLANConfig{.parent = "eth0", .id = 7};
         n.interface.bridge = Bridge({}, {}, false);
       },
       {b + " cannot be used when interface.mode is pppoe",
        b + " cannot be combined with interface.vlan; use bridge VLAN filtering for bridged VLAN "
            "membership",
        b + ".members requires at least one member interface"}},
      {"member rules",
       [](auto& n, auto&) {
         // The LAN's own interface is eth1, so indexes 1 and 5 both get the own-name message, and
         // index 5 is not called a duplicate. The empty string at index 4 fails the name rule as
         // missing.
         n.interface.bridge = Bridge({"eth2", "eth1", "eth2", "bad name", "", "eth1"}, {}, false);
       },
       {b + ".members[1] must be different from interface.name",
        b + ".members[2] duplicates another bridge member",
        b + ".members[3] may contain only ASCII letters, digits, '-', '_' and '.'",
        b + ".members[4] is required", b + ".members[5] must be different from interface.name"}},
      {"filtering without entries only warns",
       [](auto& n, auto&) { n.interface.bridge = Bridge({"eth2"}); },
       {},
       {b + ".vlan_filtering is enabled with no VLAN entries"}},
      {"entries without filtering are still checked",
       [](auto& n, auto&) { n.interface.bridge = Bridge({"eth2"}, {VLAN(0)}, false); },
       {b + ".vlans require vlan_filtering to be enabled",
        b + ".vlans[0].id must be between 1 and 4094"}},
      {"invalid ids also count as repeated",
       [](auto& n, auto&) {
         // The last id, 4094, is the upper bound and passes. The second 0 is both out of range and
         // repeated, so index 2 has two messages.
         n.interface.bridge = Bridge({"eth2"}, {VLAN(0), VLAN(4095), VLAN(0), VLAN(4094)});
       },
       {b + ".vlans[0].id must be between 1 and 4094",
        b + ".vlans[1].id must be between 1 and 4094",
        b + ".vlans[2].id must be between 1 and 4094",
        b + ".vlans[2].id duplicates another bridge VLAN entry"}},
  };
  RunCases(cases);
}

TEST(ValidateBridgeConfig, ChecksVLANMembership) {
  const std::string v = "networks[0].interface.bridge.vlans";
  const Case cases[] = {
      {"untagged and pvid only",
       [](auto& n, auto&) {
         // The port eth3 is untagged and pvid at once, which is allowed; only a tagged port may
         // not appear in the other two lists.
         n.interface.bridge = Bridge({"eth2", "eth3"}, {VLAN(10, {"eth2"}, {"eth3"}, {"eth3"})});
       },
       {}},
      {"tagged and also untagged or pvid, untagged first, in stored order",
       [](auto& n, auto&) {
         // Untagged names eth4 before eth2, and the messages keep that order although tagged lists
         // them the other way round.
         n.interface.bridge =
             Bridge({"eth2", "eth3", "eth4"},
                    {VLAN(10, {"eth2", "eth3", "eth4"}, {"eth4", "eth2"}, {"eth3", "eth4"})});
       },
       {v + "[0].tagged and " + v + "[0].untagged both include eth4",
        v + "[0].tagged and " + v + "[0].untagged both include eth2",
        v + "[0].pvid member eth3 must not also be tagged",
        v + "[0].pvid member eth4 must not also be tagged"}},
      {"members outside the bridge, bad names and repeats",
       [](auto& n, auto&) {
         // Each bad entry fails for a different reason. The name lo breaks the interface-name
         // rule, so it is never looked up in the bridge.
         n.interface.bridge = Bridge({"eth2"}, {VLAN(10, {"eth2", "eth2"}, {"eth9", "lo"})});
       },
       {v + "[0].tagged[1] duplicates another member in " + v + "[0].tagged",
        v + "[0].untagged[0] must reference an interface in bridge.members",
        v + "[0].untagged[1] must not be the loopback interface"}},
      {"a repeated untagged port is reported as tagged once",
       [](auto& n, auto&) {
         // The repeat gives one duplicate error at index 1, while the clash with tagged is
         // reported once for the name and not once per entry.
         n.interface.bridge = Bridge({"eth2"}, {VLAN(10, {"eth2"}, {"eth2", "eth2"})});
       },
       {v + "[0].untagged[1] duplicates another member in " + v + "[0].untagged",
        v + "[0].tagged and " + v + "[0].untagged both include eth2"}},
  };
  RunCases(cases);
}

TEST(ValidateBondConfig, ChecksBond) {
  const std::string b = "networks[0].interface.bond";
  // A miimon of 0 skips the range test, so cases about other rules pass it to stay free of
  // interval errors.
  auto bond = [](Strings members, std::string mode, int64_t miimon) {
    return config::BondConfig{
        .members = std::move(members), .mode = std::move(mode), .miimon_ms = miimon};
  };
  const Case cases[] = {
      {"802.3ad without link monitor",
       [&](auto& n, auto&) {
         n.interface.bond = bond({"eth2", "eth3"}, "802.3ad", 0);
       },
       {}},
      {"no mode, monitor at its bounds",
       [&](auto& n, auto&) { n.interface.bond = bond({"eth2"}, "", 60000); },
       {}},
      {"monitor interval too short",
       [&](auto& n, auto&) { n.interface.bond = bond({"eth2"}, "balance-alb", 5); },
       {b + ".miimon_ms must be between 10 and 60000"}},
      {"unknown mode",
       [&](auto& n, auto&) { n.interface.bond = bond({"eth2"}, "lacp", 60001); },
       {b + ".mode must be one of active-backup, balance-rr, balance-xor, broadcast, 802.3ad, "
            "balance-tlb, or balance-alb",
        b + ".miimon_ms must be between 10 and 60000"}},
      {"PPPoE, VLAN and bridge; no members",
       [&](auto& n, auto&) {
         // This case sets both devices, so the expected list starts with the two messages of the
         // bridge check, which runs first. The bridge has a member and no filtering, and so adds
         // nothing else.
         n.interface.mode = "pppoe";
         n.interface.vlan = config::VLANConfig{.parent = "eth0", .id = 7};
         n.interface.bridge = Bridge({"eth5"}, {}, false);
         n.interface.bond = bond({}, "", 0);
       },
       {"networks[0].interface.bridge cannot be used when interface.mode is pppoe",
        "networks[0].interface.bridge cannot be combined with interface.vlan; use bridge VLAN "
        "filtering for bridged VLAN membership",
        b + " cannot be used when interface.mode is pppoe",
        b + " cannot be combined with interface.vlan; create VLAN networks on top of a separately "
            "managed bond in a later topology layer",
        b + " cannot be combined with interface.bridge; create a bridge over a separately "
            "managed bond in a later topology layer",
        b + ".members requires at least one member interface"}},
      {"bridge and bond: only the bond speaks",
       [&](auto& n, auto&) {
         // The bridge is valid on its own and ValidateBridgeConfig ignores the bond, so the single
         // message comes from the bond check.
         n.interface.bridge = Bridge({"eth2"}, {}, false);
         n.interface.bond = bond({"eth3"}, "", 0);
       },
       {b + " cannot be combined with interface.bridge; create a bridge over a separately "
            "managed bond in a later topology layer"}},
      {"member rules",
       [&](auto& n, auto&) {
         // Names are not trimmed: " eth3" fails the name rule because of its leading blank and is
         // not accepted as eth3.
         n.interface.bond = bond({"eth2", "eth1", "eth2", " eth3"}, "", 0);
       },
       {b + ".members[1] must be different from interface.name",
        b + ".members[2] duplicates another bond member",
        b + ".members[3] must not contain leading or trailing whitespace"}},
  };
  RunCases(cases);
}

TEST(ValidateVRFConfig, ChecksNameAndTable) {
  const std::string v = "networks[0].interface.vrf";
  // The table is a 64-bit value, so 2147483648, one above the limit, arrives unchanged and can be
  // refused.
  auto vrf = [](std::string name, int64_t table) {
    return config::VRFConfig{.name = std::move(name), .table = table};
  };
  // The name and the table are tested separately. The valid case uses the highest table,
  // 2147483647, and "vrf-with-a-long-name" has 20 characters where the interface-name rule allows
  // 15.
  const Case cases[] = {
      {"named VRF", [&](auto& n, auto&) { n.interface.vrf = vrf("blue", 2147483647); }, {}},
      {"table 0",
       [&](auto& n, auto&) { n.interface.vrf = vrf("blue", 0); },
       {v + ".table must be between 1 and 2147483647"}},
      {"table above the range",
       [&](auto& n, auto&) { n.interface.vrf = vrf("blue", 2147483648); },
       {v + ".table must be between 1 and 2147483647"}},
      {"no name",
       [&](auto& n, auto&) { n.interface.vrf = vrf("", 10); },
       {v + ".name is required"}},
      {"named like the interface",
       [&](auto& n, auto&) { n.interface.vrf = vrf("eth1", 10); },
       {v + ".name must be different from interface.name"}},
      {"name breaks the interface-name rule",
       [&](auto& n, auto&) { n.interface.vrf = vrf("vrf-with-a-long-name", 10); },
       {v + ".name must be 15 characters or fewer"}},
  };
  RunCases(cases);
}

// Sets everything the advertisement test depends on: IPv6 on, prefix delegation mode, and an
// enabled prefix with router advertisements for `network_id`. The last cases of the table undo one
// condition at a time.
void AdvertiseOn(config::Config& cfg, std::string network_id) {
  cfg.ipv6.enabled = true;
  cfg.ipv6.mode = "dhcpv6-pd";
  config::IPv6LANPrefixConfig prefix;
  prefix.network_id = std::move(network_id);
  prefix.enabled = true;
  prefix.router_advertisements = true;
  // Replaces the whole list, so no other network can count as advertised.
  cfg.ipv6.lan_prefixes = {prefix};
}

// Besides the two refusals, the table covers each way out of the check: the role, the missing VRF
// name, the IPv6 mode and the set of advertised networks.
TEST(ValidateVRFServiceBoundary, RefusesRelayAndAdvertisementsInAVRF) {
  const std::string relay =
      "networks[0].dhcp.relay cannot be enabled on a VRF network until per-VRF DHCP relay "
      "support is implemented";
  const std::string ra =
      "networks[0].ipv6 router advertisements cannot be enabled on a VRF network until per-VRF "
      "IPv6 RA support is implemented";
  // Name and table are both valid, so ValidateVRFConfig stays silent and only the service messages
  // remain.
  auto in_vrf = [](config::NetworkConfig& n) {
    n.interface.vrf = config::VRFConfig{.name = "blue", .table = 10};
  };
  const Case cases[] = {
      {"local DHCP server in a VRF", [&](auto& n, auto&) { in_vrf(n); }, {}},
      {"relay and advertisements",
       [&](auto& n, auto& c) {
         // The relay message comes before the one for advertisements. None of the four checks
         // reads dhcp.enabled or the server list; relay.enabled alone brings the refusal.
         in_vrf(n);
         n.dhcp.enabled = false;
         n.dhcp.relay.enabled = true;
         n.dhcp.relay.servers = {"10.0.0.1"};
         AdvertiseOn(c, "lan");
       },
       {relay, ra}},
      {"OPT network",
       [&](auto& n, auto& c) {
         // Only the role changes. The id is still "lan", so the advertised prefix keeps matching
         // this network.
         in_vrf(n);
         n.interface.role = "opt";
         AdvertiseOn(c, "lan");
       },
       {ra}},
      {"WAN network",
       [&](auto& n, auto& c) {
         // Both services are on, yet nothing is reported, because the check leaves every role but
         // lan and opt alone.
         in_vrf(n);
         n.interface.role = "wan";
         n.dhcp.relay.enabled = true;
         AdvertiseOn(c, "lan");
       },
       {}},
      {"VRF without a name",
       [&](auto& n, auto&) {
         // The relay is on but not refused: a VRF without a name ends the service check early,
         // which leaves only the missing name to report.
         n.interface.vrf = config::VRFConfig{.name = "", .table = 10};
         n.dhcp.relay.enabled = true;
       },
       {"networks[0].interface.vrf.name is required"}},
      {"advertisements for another network",
       [&](auto& n, auto& c) {
         // The id "guest" is not the LAN's, so advertising is on in the document but not for the
         // network in the VRF.
         in_vrf(n);
         AdvertiseOn(c, "guest");
       },
       {}},
      {"advertisements off in the prefix",
       [&](auto& n, auto& c) {
         in_vrf(n);
         // AdvertiseOn must run first, since it creates the prefix whose flag is then cleared.
         AdvertiseOn(c, "lan");
         c.ipv6.lan_prefixes[0].router_advertisements = false;
       },
       {}},
      {"IPv6 in another mode",
       [&](auto& n, auto& c) {
         in_vrf(n);
         AdvertiseOn(c, "lan");
         // The prefix still asks for advertisements, but the check returns on any mode other than
         // dhcpv6-pd before it looks at the advertised networks.
         c.ipv6.mode = "static";
       },
       {}},
  };
  RunCases(cases);
}

}  // namespace
}  // namespace corvane::validate
