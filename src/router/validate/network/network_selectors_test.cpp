/*
 * Table-driven tests of the selector checks, each run on a whole configuration instead of
 * hand-built maps. A row's edit or group list goes through Document, BuildLookup derives the id,
 * owner and prefix maps from the result, and the check under test reads those. Messages are
 * compared as complete lists, so wording, order and the absence of extra errors all count. The
 * management rows go through RunManagement, because the access check needs the results of the
 * group and role set steps.
 */
#include "router/validate/network/network_selectors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"

namespace corvane::validate {
namespace {

using Strings = std::vector<std::string>;
using Edit = std::function<void(config::Config&)>;

// The default document (lan on eth1, wan on eth0) with the enabled WireGuard interface wg0
// and the disabled wg1, after `edit`, normalised.
config::Config Document(const Edit& edit) {
  config::Config cfg = config::Normalize(config::Default());
  for (const char* id : {"wg0", "wg1"}) {
    config::WireGuardInterface& wg = cfg.vpn.wireguard.interfaces.emplace_back();
    wg.id = id;
    wg.name = id;
    wg.enabled = wg.id == "wg0";
    wg.addresses = {wg.enabled ? "10.8.0.1/24" : "10.9.0.1/24"};
  }
  // The edit runs after the tunnels are added, so it can change them too, and before the second
  // Normalize, so what it writes reaches the checks in normalised form.
  edit(cfg);
  return config::Normalize(cfg);
}

config::InterfaceGroupConfig Group(std::string id, Strings interfaces) {
  config::InterfaceGroupConfig group;
  group.id = std::move(id);
  group.interfaces = std::move(interfaces);
  return group;
}

// One row of a table. `errors` and `warnings` are full lists in order; rows may leave out
// `warnings`, which only the ValidateManagementAccess test compares.
struct Case {
  const char* name;
  Edit edit;
  Strings errors;
  Strings warnings = {};
};

// The error is filed under the network whose id clashes, not the one that owns the interface. In
// the third row wan's interface takes the name "lan", yet the message starts with networks[0], the
// entry with that id.
TEST(ValidateNetworkSelectorCollisions, NetworkIdNamedLikeAnInterface) {
  const Case cases[] = {
      {"distinct ids and names", [](config::Config&) {}, {}},
      {"own interface named like the id",
       [](config::Config& c) { c.networks[0].interface.name = "lan"; },
       {"networks[0].id \"lan\" must not duplicate interface name used by network \"lan\"; "
        "selectors must be unambiguous"}},
      {"another network's interface named like the id",
       [](config::Config& c) { c.networks[1].interface.name = "lan"; },
       {"networks[0].id \"lan\" must not duplicate interface name used by network \"wan\"; "
        "selectors must be unambiguous"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Config cfg = Document(c.edit);
    Result result;
    ValidateNetworkSelectorCollisions(cfg.networks, BuildLookup(cfg).interface_owners, result);
    EXPECT_EQ(result.errors, c.errors);
  }
}

TEST(ValidateWANInternalPrefixOverlap, ComparesStaticWANPrefixes) {
  auto static_wan = [](std::string address) {
    return [address](config::Config& c) {
      c.networks[1].interface.mode = "static";
      c.networks[1].interface.address = address;
    };
  };
  const std::string overlap =
      "network \"lan\" cidr overlaps WAN interface prefix on network \"wan\"";
  const Case cases[] = {
      {"DHCP WAN is never compared", [](config::Config&) {}, {}},
      {"WAN address inside the LAN", static_wan("192.168.10.2/24"), {overlap}},
      {"WAN prefix around the LAN", static_wan("192.168.0.1/16"), {overlap}},
      {"WAN prefix inside the LAN", static_wan("192.168.10.4/30"), {overlap}},
      {"separate prefixes", static_wan("203.0.113.2/24"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Config cfg = Document(c.edit);
    const Lookup lookup = BuildLookup(cfg);
    Result result;
    ValidateWANInternalPrefixOverlap(lookup.internal_prefixes, lookup.wan_prefixes, result);
    EXPECT_EQ(result.errors, c.errors);
  }
}

// Id and member failures have separate effects: a failed id test keeps the group out of the
// returned set, while bad or absent members only add errors. The second g1 is refused but the
// first stays, so the set still holds g1; g is returned despite its seven bad members.
TEST(ValidateInterfaceGroups, ChecksIdsThenMembers) {
  struct GroupCase {
    const char* name;
    std::vector<config::InterfaceGroupConfig> groups;
    Strings errors;
    IdSet ids;
  };
  // Among the members of g, wg1 is refused because it is disabled, eth1 as an interface name and
  // other as a group, all with one message. The first lan (index 2) and wg0 (index 7) are
  // accepted; their repeats at 3 and 8 are the duplicates.
  const GroupCase cases[] = {
      {"network and tunnel members", {Group("trusted", {"lan", "wg0"})}, {}, {"trusted"}},
      {"id tests, first failure speaks",
       {Group(" ", {"lan"}), Group("_g", {"lan"}), Group("ANY", {"lan"}), Group("lan", {"wan"}),
        Group("wg0", {"lan"}), Group("eth1", {"lan"}), Group("g1", {"lan"}), Group("g1", {"wan"})},
       {"interface_groups[0].id is required",
        "interface_groups[1].id must start with an ASCII letter or digit",
        "interface_groups[2].id \"ANY\" is reserved for selector wildcard use",
        "interface_groups[3].id must not duplicate configured network or WireGuard selector id "
        "\"lan\"",
        "interface_groups[4].id must not duplicate configured network or WireGuard selector id "
        "\"wg0\"",
        "interface_groups[5].id must not duplicate router network interface name \"eth1\" used "
        "by network \"lan\"",
        "duplicate interface group id \"g1\""},
       {"g1"}},
      {"member tests",
       {Group("other", {"wan"}),
        Group("g", {" ", "g", "lan", "lan", "wg1", "eth1", "other", "wg0", "wg0"})},
       {"interface_groups[1].interfaces[0] is required",
        "interface_groups[1].interfaces[1] must not reference its own interface group",
        "interface_groups[1].interfaces[3] duplicates another interface in this group",
        "interface_groups[1].interfaces[4] must reference a configured network or WireGuard "
        "interface id",
        "interface_groups[1].interfaces[5] must reference a configured network or WireGuard "
        "interface id",
        "interface_groups[1].interfaces[6] must reference a configured network or WireGuard "
        "interface id",
        "interface_groups[1].interfaces[8] duplicates another interface in this group"},
       {"other", "g"}},
      {"no members",
       {Group("g", {})},
       {"interface_groups[0].interfaces requires at least one interface selector"},
       {"g"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Config cfg = Document([&](config::Config& d) { d.interface_groups = c.groups; });
    const Lookup lookup = BuildLookup(cfg);
    Result result;
    const IdSet ids = ValidateInterfaceGroups(cfg.interface_groups, lookup.interface_selectors,
                                              lookup.interface_owners, result);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(ManagementSelectorRoleSets, UnitesMemberRoles) {
  // Each group probes one rule. eth9 matches no network or tunnel, so mixed ignores it, and
  // nothing, left without a role, gets no entry. The group named lan must not widen the network's
  // set to include wan, the second again must not add to the first, and the empty id is absent
  // from the result.
  const config::Config cfg = Document([](config::Config& c) {
    c.interface_groups = {Group("mixed", {"lan", "wan", "wg0", "eth9"}),
                          Group("tunnels", {"wg0", "wg1"}),
                          Group("nothing", {"eth9"}),
                          Group("lan", {"wan"}),
                          Group("again", {"lan"}),
                          Group("again", {"wan"}),
                          Group("", {"wan"})};
  });
  const Lookup lookup = BuildLookup(cfg);
  const SelectorRoleSets want = {{"lan", {"lan"}},     {"wan", {"wan"}},
                                 {"wg0", {"vpn"}},     {"mixed", {"lan", "vpn", "wan"}},
                                 {"tunnels", {"vpn"}}, {"again", {"lan"}}};
  EXPECT_EQ(ManagementSelectorRoleSets(lookup.network_roles, lookup.wireguard_selectors,
                                       cfg.interface_groups),
            want);
}

// Groups, role sets and the management selector set as the whole-document pass builds
// them; only the management messages are returned.
Result RunManagement(const config::Config& cfg) {
  const Lookup lookup = BuildLookup(cfg);
  // Group errors land in a separate Result that is dropped, so a row with a refused group can
  // still expect no errors.
  Result groups;
  const IdSet group_ids = ValidateInterfaceGroups(cfg.interface_groups, lookup.interface_selectors,
                                                  lookup.interface_owners, groups);
  // The role sets are built from all configured groups, not just those in group_ids, so a refused
  // group reaches this call and has to be ignored there. The last management row depends on that.
  const SelectorRoleSets roles = ManagementSelectorRoleSets(
      lookup.network_roles, lookup.wireguard_selectors, cfg.interface_groups);
  Result result;
  ValidateManagementAccess(cfg.system.management.networks, cfg.system.management.allow_wan,
                           ManagementSelectorSet(lookup, group_ids), roles, result);
  return result;
}

TEST(ValidateManagementAccess, ChecksSelectorsAndWANExposure) {
  auto access = [](Strings networks, bool allow_wan,
                   std::vector<config::InterfaceGroupConfig> groups = {}) {
    return [=](config::Config& c) {
      c.system.management = {.networks = networks, .allow_wan = allow_wan};
      c.interface_groups = groups;
    };
  };
  const std::string p = "system.management.networks";
  const std::string wan_error =
      " references a WAN selector; set system.management.allow_wan only for an explicit, "
      "understood WAN-management exposure";
  const std::string warning =
      "system.management.allow_wan exposes the generated management API allow rule on "
      "WAN-selected networks";
  // A duplicate does not end the tests of a selector: the second wan gets both the duplicate and
  // the WAN error. Setting allow_wan removes the WAN error but brings the warning, even with an
  // empty list.
  const Case cases[] = {
      {"network, tunnel and group",
       access({"lan", "wg0", "admin"}, false, {Group("admin", {"lan"})}),
       {}},
      {"blank, repeated and unknown selectors",
       access({"", "lan", "lan", "eth1", "wg1"}, false),
       {p + "[0] is required", p + "[2] duplicates another management network selector",
        p + "[3] must reference a configured network, WireGuard interface, or interface group id",
        p + "[4] must reference a configured network, WireGuard interface, or interface group "
            "id"}},
      {"repeated WAN selector",
       access({"wan", "wan"}, false),
       {p + "[0]" + wan_error, p + "[1] duplicates another management network selector",
        p + "[1]" + wan_error}},
      {"group reaching WAN",
       access({"edge"}, false, {Group("edge", {"lan", "wan"})}),
       {p + "[0]" + wan_error}},
      {"group reaching WAN, allowed",
       access({"edge"}, true, {Group("edge", {"lan", "wan"})}),
       {},
       {warning}},
      {"allowed with no selectors", access({}, true), {}, {warning}},
      {"refused group named like a network adds no WAN role",
       access({"lan"}, false, {Group("lan", {"wan"})}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = RunManagement(Document(c.edit));
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.warnings, c.warnings);
  }
}

}  // namespace
}  // namespace corvane::validate
