/*
 * Feeds edited copies of a valid router configuration to the network checks and compares the
 * errors and warnings that come back with the expected lists. Most tests are tables of cases: each
 * case names an edit to the base document and the messages it should cause, and RunCases passes
 * the table with Base() and NetworkSteps to the shared runner. Tests that need the messages
 * themselves call WalkNetworks, which normalises the edited document and returns the Result. Both
 * routes meet in NetworkSteps, where one state object is carried through the networks in stored
 * order and the role counts are checked last.
 */
#include "router/validate/network/networks_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"
#include "router/validate/lookup.h"

namespace corvane::validate {
namespace {

// The default document, normalised: LAN networks[0] "lan" on eth1 (192.168.10.1/24, DHCP),
// WAN networks[1] "wan" on eth0 by DHCP.
config::Config Base() { return config::Normalize(config::Default()); }

config::NetworkConfig Network(std::string id, std::string name, std::string role,
                              std::string address, std::string cidr) {
  config::NetworkConfig n;
  n.id = std::move(id);
  n.interface.name = std::move(name);
  n.interface.role = std::move(role);
  n.interface.mode = "static";
  n.interface.address = std::move(address);
  n.cidr = std::move(cidr);
  return n;
}

// The network steps of the pass, in its order, without the checks other files own.
void NetworkSteps(const config::Config& cfg, Result& result) {
  // Built from the whole document before the walk, so a network may refer to a profile policy that
  // a case has just added.
  const Lookup lookup = BuildLookup(cfg);
  // One state serves the whole walk. Duplicate ids, shared interfaces, repeated VLANs and
  // overlapping prefixes are found by comparing a network with earlier ones, so a fresh state for
  // each network would lose those messages.
  NetworkPassState state;
  for (size_t i = 0; i < cfg.networks.size(); ++i) {
    const std::string prefix = IndexPath("networks", i);
    ValidateNetworkInterface(prefix, cfg.networks[i], lookup.profile_policy_ids, state, result);
    ValidateNetworkAddressing(prefix, cfg, cfg.networks[i], state, result);
  }
  // The counts come after the loop because a missing LAN or WAN is known only when the last
  // network has been seen. With an empty list the loop does nothing and both count errors still
  // appear.
  ValidateNetworkCounts(state, result);
}

// Normalises after the edit, so values that a test sets go through the same preparation as the
// rest of the document. The normalised copy is a temporary that lasts until NetworkSteps returns;
// the messages are strings held by the Result and outlive it.
Result WalkNetworks(const config::Config& edited) {
  Result result;
  NetworkSteps(config::Normalize(edited), result);
  return result;
}

using Case = detail::Case<>;

// The base holds two networks, so the first one that a case appends is networks[2], the index its
// expected messages must use.
void RunCases(const std::vector<Case>& cases) { detail::RunEditCases(cases, Base(), NetworkSteps); }

// The other tests rest on this one: a message caused by the base itself would turn up in their
// results too.
TEST(NetworkChecks, DefaultDocumentIsClean) {
  Result result = WalkNetworks(Base());
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(result.errors.empty()) << result.errors.front();
  EXPECT_TRUE(result.warnings.empty()) << result.warnings.front();
}

// Three cases show how input is matched. An id of one space counts as missing, "Any" is reserved
// just as "any" is, and "LO" is still the loopback interface. The message for "Any" quotes the id
// as it was written.
TEST(NetworkChecks, IdentityAndProfile) {
  RunCases({
      {"empty id", [](auto& c) { c.networks[0].id = " "; }, {"networks[0].id is required"}},
      {"id rule",
       [](auto& c) { c.networks[0].id = "-lan"; },
       {"networks[0].id must start with an ASCII letter or digit"}},
      {"reserved id",
       [](auto& c) { c.networks[0].id = "Any"; },
       {"networks[0].id \"Any\" is reserved for selector wildcard use"}},
      {"duplicate id, also when the first is reserved",
       [](auto& c) {
         // A reserved id is still remembered for the duplicate test, so the second network gets
         // two messages: one for the reserved word and one for the repeat.
         c.networks[0].id = "any";
         c.networks[1].id = "any";
       },
       {"networks[0].id \"any\" is reserved for selector wildcard use",
        "networks[1].id \"any\" is reserved for selector wildcard use",
        "duplicate network id \"any\""}},
      {"built-in profile", [](auto& c) { c.networks[0].profile = "Guest"; }, {}},
      {"unknown profile",
       [](auto& c) { c.networks[0].profile = "office"; },
       {"networks[0].profile must reference a built-in or configured firewall profile policy"}},
      {"configured profile",
       [](auto& c) {
         // The policy starts blank and gets its id through back(). The same name "office" is
         // rejected in the case before this one, so the added policy is what makes it valid.
         c.firewall.profile_policies.push_back({});
         c.firewall.profile_policies.back().id = "office";
         c.networks[0].profile = "office";
       },
       {}},
      {"profile id rule",
       [](auto& c) { c.networks[0].profile = "my profile"; },
       {"networks[0].profile may contain only ASCII letters, digits, '-', '_' and '.'"}},
      {"profile on WAN",
       [](auto& c) { c.networks[1].profile = "admin"; },
       {"networks[1].profile is only valid for LAN/OPT networks"}},
      {"empty interface name",
       [](auto& c) { c.networks[0].interface.name = ""; },
       {"networks[0].interface.name is required"}},
      {"loopback interface",
       [](auto& c) { c.networks[0].interface.name = "LO"; },
       {"networks[0].interface.name must not be the loopback interface"}},
  });
}

TEST(NetworkChecks, VLAN) {
  auto vlan_net = [](std::string id, std::string parent, int64_t vlan_id, std::string net) {
    // `id` is copied, not moved, because the second argument reads it too and the order in which
    // arguments are evaluated is unspecified.
    config::NetworkConfig n =
        Network(id, "v" + id, "opt", "10." + net + ".0.1/24", "10." + net + ".0.0/24");
    n.interface.vlan = config::VLANConfig{.parent = std::move(parent), .id = vlan_id};
    return n;
  };
  RunCases({
      {"valid", [&](auto& c) { c.networks.push_back(vlan_net("a", "eth1", 20, "1")); }, {}},
      {"no parent, id 0",
       [&](auto& c) { c.networks.push_back(vlan_net("a", "", 0, "1")); },
       {"networks[2].interface.vlan.parent is required",
        "networks[2].interface.vlan.id must be between 1 and 4094"}},
      {"bad parent, id too high, parent is the interface",
       [&](auto& c) {
         // 4095 is one above the highest VLAN id allowed. The same invalid name is used for parent
         // and interface to show that a failed name rule does not stop the later tests: the range
         // error and the "must be different" error are still expected.
         c.networks.push_back(vlan_net("a", "eth 1", 4095, "1"));
         c.networks[2].interface.name = "eth 1";
       },
       {"networks[2].interface.name may contain only ASCII letters, digits, '-', '_' and '.'",
        "networks[2].interface.vlan.parent may contain only ASCII letters, digits, '-', '_' and "
        "'.'",
        "networks[2].interface.vlan.id must be between 1 and 4094",
        "networks[2].interface.vlan.parent must be different from interface.name"}},
      {"duplicate names the network bound last",
       [&](auto& c) {
         // The record for VLAN 20 on eth1 is replaced at each use, so "b" is told about "a", and
         // "c" about "b" instead of "a". Network "d" has the same VLAN id on eth2 and gets no
         // message, since the parent is part of what is compared.
         c.networks.push_back(vlan_net("a", "eth1", 20, "1"));
         c.networks.push_back(vlan_net("b", "eth1", 20, "2"));
         c.networks.push_back(vlan_net("c", "eth1", 20, "3"));
         c.networks.push_back(vlan_net("d", "eth2", 20, "4"));
       },
       {"networks[3].interface.vlan duplicates VLAN 20 on parent \"eth1\" already used by "
        "network \"a\"",
        "networks[4].interface.vlan duplicates VLAN 20 on parent \"eth1\" already used by "
        "network \"b\""}},
      {"id 0 is never bound",
       [&](auto& c) {
         // Both networks use id 0 on the same parent. If 0 were recorded, networks[3] would also
         // get a duplicate message next to its range error.
         c.networks.push_back(vlan_net("a", "eth1", 0, "1"));
         c.networks.push_back(vlan_net("b", "eth1", 0, "2"));
       },
       {"networks[2].interface.vlan.id must be between 1 and 4094",
        "networks[3].interface.vlan.id must be between 1 and 4094"}},
  });
}

// The base has one LAN and one WAN, so changing either role also removes the only network of its
// kind and adds a count error.
TEST(NetworkChecks, RoleCountsAndAssignment) {
  // With role "WAN" in capitals the network is no longer treated as a WAN. Its DHCP mode becomes
  // an error, and its cidr, which is not read for a WAN, is now checked and found unusable.
  RunCases({
      {"empty role gives both role errors and no LAN",
       [](auto& c) { c.networks[0].interface.role = ""; },
       {"networks[0].interface.role is required",
        "networks[0].interface.role is required, allowed values: wan, lan, opt",
        "at least one LAN network is required"}},
      {"roles compare exactly",
       [](auto& c) { c.networks[1].interface.role = "WAN"; },
       {"networks[1].interface.role must be one of: wan, lan, opt",
        "networks[1].interface.mode dhcp is only valid on WAN networks",
        "networks[1].cidr must be a usable internal network prefix",
        "at least one WAN network is required"}},
      {"opt counts as neither",
       [](auto& c) { c.networks[0].interface.role = "opt"; },
       {"at least one LAN network is required"}},
      {"no networks",
       [](auto& c) { c.networks.clear(); },
       {"at least one WAN network is required", "at least one LAN network is required"}},
      {"interface on two networks names the last owner",
       [](auto& c) {
         // Four networks end up on eth1, and each message pairs a network with the one just before
         // it: lan and wan, wan and "", then "" and dmz. A network without an id still takes over
         // as the owner, which is why the empty name shows up in two messages.
         c.networks[1].interface.name = "eth1";
         c.networks.push_back(Network("", "eth1", "opt", "10.1.0.1/24", "10.1.0.0/24"));
         c.networks.push_back(Network("dmz", "eth1", "opt", "10.2.0.1/24", "10.2.0.0/24"));
       },
       {"interface \"eth1\" is assigned to both \"lan\" and \"wan\"", "networks[2].id is required",
        "interface \"eth1\" is assigned to both \"wan\" and \"\"",
        "interface \"eth1\" is assigned to both \"\" and \"dmz\""}},
  });
}

// Modes are matched exactly, as roles are: "DHCP" is unknown although "dhcp" is valid. An empty
// mode gets its own message, not the one for an unknown value.
TEST(NetworkChecks, ModeAndSizes) {
  RunCases({
      {"empty mode",
       [](auto& c) { c.networks[1].interface.mode = ""; },
       {"networks[1].interface.mode is required, allowed values: static, dhcp, pppoe, none"}},
      {"unknown mode",
       [](auto& c) { c.networks[1].interface.mode = "DHCP"; },
       {"networks[1].interface.mode must be one of: static, dhcp, pppoe, none"}},
      {"LAN by DHCP: usable address and gateway are only ignored",
       [](auto& c) {
         // The static address from the base stays in place and draws a warning, as does the
         // gateway. The gateway gets a second warning because this is a LAN. The wrong mode is the
         // one error.
         c.networks[0].interface.mode = "dhcp";
         c.networks[0].interface.gateway = "192.168.10.254";
       },
       {"networks[0].interface.mode dhcp is only valid on WAN networks"},
       {"networks[0].interface.address is ignored unless interface.mode is static",
        "networks[0].interface.gateway is ignored unless interface.mode is static",
        "networks[0].interface.gateway is normally only used by WAN networks"}},
      {"MTU and clamp in range",
       [](auto& c) {
         // 1460 is exactly 1500 minus 40, the size of an IPv4 header and a TCP header of 20 bytes
         // each. A clamp equal to this limit is accepted.
         c.networks[1].interface.mtu = 1500;
         c.networks[1].interface.mss_clamp = 1460;
       },
       {}},
      {"clamp above MTU minus 40",
       [](auto& c) {
         // One more than the limit of 1460 gives a warning and no error.
         c.networks[1].interface.mtu = 1500;
         c.networks[1].interface.mss_clamp = 1461;
       },
       {},
       {"networks[1].interface.mss_clamp is higher than the IPv4 TCP MSS normally derived from "
        "interface.mtu"}},
      {"clamp without MTU", [](auto& c) { c.networks[1].interface.mss_clamp = 8960; }, {}},
      {"ranges",
       [](auto& c) {
         // Each value is one step outside its range: 575 is below 576, 9001 above 9000 and 535
         // below 536.
         c.networks[0].interface.mtu = 575;
         c.networks[1].interface.mtu = 9001;
         c.networks[1].interface.mss_clamp = 535;
       },
       {"networks[0].interface.mtu must be between 576 and 9000",
        "networks[1].interface.mtu must be between 576 and 9000",
        "networks[1].interface.mss_clamp must be between 536 and 8960"}},
  });
}

// The table is kept in a vector because it is used twice: RunCases compares the messages, then the
// loop below searches them for the password.
TEST(NetworkChecks, PPPoE) {
  auto pppoe = [](std::string parent, std::string user, std::string password) {
    config::PPPoEConfig block;
    block.parent = std::move(parent);
    block.username = std::move(user);
    block.password = std::move(password);
    return block;
  };
  // The text must be one that no message contains by itself, or the search below would fail for
  // the wrong reason. The case lambdas hold it by reference, so it has to outlive both uses of
  // `cases`.
  const std::string secret = "hunter2-secret";
  const std::vector<Case> cases = {
      {"valid",
       [&](auto& c) {
         // The base WAN is itself on eth0, so the interface is renamed before eth0 can serve as
         // the parent; parent and interface name must differ.
         c.networks[1].interface.mode = "pppoe";
         c.networks[1].interface.name = "ppp0";
         c.networks[1].interface.pppoe = pppoe("eth0", "user", secret);
       },
       {}},
      {"block missing",
       [](auto& c) { c.networks[1].interface.mode = "pppoe"; },
       {"networks[1].interface.pppoe is required when interface.mode is pppoe"}},
      {"on a LAN, parent is the interface, no credentials",
       [&](auto& c) {
         // The LAN is on eth1, so this parent equals its own interface. An empty username is an
         // error, but an empty password is only a warning.
         c.networks[0].interface.mode = "pppoe";
         c.networks[0].interface.pppoe = pppoe("eth1", "", "");
       },
       {"networks[0].interface.mode pppoe is only valid on WAN networks",
        "networks[0].interface.pppoe.parent must be different from interface.name",
        "networks[0].interface.pppoe.username is required"},
       {"networks[0].interface.address is ignored unless interface.mode is static",
        "networks[0].interface.pppoe.password is empty; most PPPoE providers require a "
        "password"}},
      {"empty and invalid parent",
       [&](auto& c) {
         c.networks[1].interface.mode = "pppoe";
         c.networks[1].interface.pppoe = pppoe("", "user", secret);
         // The copy gets its own id and interface name so that no duplicate or shared-interface
         // errors join the two parent errors. push_back may be given an element of the same
         // vector, even if the vector has to grow.
         c.networks.push_back(c.networks[1]);
         c.networks[2].id = "wan2";
         c.networks[2].interface.name = "ppp1";
         c.networks[2].interface.pppoe->parent = "-eth0";
       },
       {"networks[1].interface.pppoe.parent is required",
        "networks[2].interface.pppoe.parent must start and end with an ASCII letter or digit"}},
      {"block ignored by another mode",
       [&](auto& c) { c.networks[1].interface.pppoe = pppoe("eth0", "user", secret); },
       {},
       {"networks[1].interface.pppoe is ignored unless interface.mode is pppoe"}},
  };
  RunCases(cases);
  // Applies each edit again to a fresh base, because the password must not appear in any error or
  // warning, including those of the cases that fail validation.
  for (const Case& c : cases) {
    config::Config cfg = Base();
    c.edit(cfg);
    Result result = WalkNetworks(cfg);
    // The braced list holds copies of both vectors, and they live until the loop ends.
    for (const auto& list : {result.errors, result.warnings}) {
      for (const std::string& message : list) {
        EXPECT_EQ(message.find(secret), std::string::npos) << message;
      }
    }
  }
}

TEST(NetworkChecks, StaticAddressAndGateway) {
  auto static_wan = [](config::Config& c, std::string gateway) {
    c.networks[1].interface.mode = "static";
    c.networks[1].interface.address = "203.0.113.2/24";
    c.networks[1].interface.gateway = std::move(gateway);
  };
  RunCases({
      {"static WAN", [&](auto& c) { static_wan(c, "203.0.113.1"); }, {}},
      {"empty static address",
       [](auto& c) { c.networks[0].interface.address = ""; },
       {"networks[0].interface.address must be a valid CIDR prefix for static interfaces"}},
      {"address without length",
       [](auto& c) { c.networks[0].interface.address = "192.168.10.1"; },
       {"networks[0].interface.address must be a valid CIDR prefix for static interfaces"}},
      {"unusable address",
       [](auto& c) {
         // Static mode is set first because a DHCP network's address is ignored with a warning
         // instead of being checked.
         c.networks[1].interface.mode = "static";
         c.networks[1].interface.address = "127.0.0.1/8";
       },
       {"networks[1].interface.address must be a usable interface address"}},
      {"IPv6 address where DHCP would listen",
       [](auto& c) {
         // The cidr moves to the same IPv6 prefix, so the address stays inside it and the missing
         // DHCP/DNS support is the only error left.
         c.networks[0].interface.address = "fd00::1/64";
         c.networks[0].cidr = "fd00::/64";
       },
       {"networks[0].interface.address IPv6 DHCP/DNS service is not supported yet"}},
      {"IPv6 address on a WAN",
       [](auto& c) {
         // The same kind of address passes on a WAN, and the gateway is of the same family and
         // inside the /64.
         c.networks[1].interface.mode = "static";
         c.networks[1].interface.address = "2001:db8::2/64";
         c.networks[1].interface.gateway = "2001:db8::1";
       },
       {}},
      {"gateway not an address",
       [&](auto& c) { static_wan(c, "gw"); },
       {"networks[1].interface.gateway must be a valid IP address"}},
      {"multicast gateway is also outside the prefix",
       [&](auto& c) { static_wan(c, "224.0.0.1"); },
       {"networks[1].interface.gateway must be a usable gateway address",
        "networks[1].interface.gateway must be inside the selected interface prefix"}},
      {"gateway of the other family",
       [&](auto& c) { static_wan(c, "2001:db8::1"); },
       {"networks[1].interface.gateway must use the same IP family as interface.address"}},
      {"gateway is the interface address",
       [&](auto& c) { static_wan(c, "203.0.113.2"); },
       {"networks[1].interface.gateway must not be the interface address"}},
      {"gateway is the broadcast address",
       [&](auto& c) { static_wan(c, "203.0.113.255"); },
       {"networks[1].interface.gateway must not be the network or broadcast address"}},
      {"gateway outside the prefix",
       [&](auto& c) { static_wan(c, "198.51.100.1"); },
       {"networks[1].interface.gateway must be inside the selected interface prefix"}},
      {"gateway on a LAN",
       [](auto& c) { c.networks[0].interface.gateway = "192.168.10.254"; },
       {},
       {"networks[0].interface.gateway is normally only used by WAN networks"}},
  });
}

TEST(NetworkChecks, CIDRAndAddressInside) {
  RunCases({
      {"empty cidr",
       [](auto& c) { c.networks[0].cidr = ""; },
       {"networks[0].cidr must be a valid CIDR prefix"}},
      {"host bits skip the containment test",
       [](auto& c) { c.networks[0].cidr = "192.168.10.1/24"; },
       {"networks[0].cidr must be a network prefix with host bits set to zero"}},
      {"loopback cidr",
       [](auto& c) { c.networks[0].cidr = "127.0.0.0/8"; },
       {"networks[0].cidr must be a usable internal network prefix"}},
      {"default route cidr",
       [](auto& c) { c.networks[0].cidr = "0.0.0.0/0"; },
       {"networks[0].cidr must be a usable internal network prefix"}},
      {"WAN cidr is not read", [](auto& c) { c.networks[1].cidr = ""; }, {}},
      {"address outside",
       [](auto& c) { c.networks[0].interface.address = "192.168.11.1/24"; },
       {"networks[0].interface.address must be inside networks[0].cidr"}},
      {"address is the network address",
       [](auto& c) { c.networks[0].interface.address = "192.168.10.0/24"; },
       {"networks[0].interface.address must not be the network or broadcast address"}},
      {"address length differs",
       [](auto& c) { c.networks[0].interface.address = "192.168.10.1/16"; },
       {"networks[0].interface.address prefix length must match networks[0].cidr"}},
      {"/31 has no network address",
       [](auto& c) {
         c.networks[0].interface.address = "192.168.10.0/31";
         c.networks[0].cidr = "192.168.10.0/31";
       },
       {}},
  });
}

TEST(NetworkChecks, CIDROverlapsNameEveryEarlierNetwork) {
  config::Config cfg = Base();
  cfg.networks.push_back(Network("guest", "eth2", "opt", "10.0.0.1/16", "10.0.0.0/16"));
  cfg.networks.push_back(Network("dmz", "eth3", "opt", "172.16.0.1/12", "172.16.0.0/12"));
  cfg.networks.push_back(Network("iot", "eth4", "opt", "10.0.0.1/8", "10.0.0.0/8"));
  cfg.networks.push_back(Network("lab", "eth5", "opt", "10.0.5.1/24", "10.0.5.0/24"));
  cfg.networks.push_back(Network("", "eth6", "opt", "10.0.6.1/24", "10.0.6.0/24"));
  cfg.networks.push_back(Network("v6", "eth7", "opt", "fd00::1/48", "fd00::/48"));
  cfg.networks.push_back(Network("v6b", "eth8", "opt", "fd00:0:0:1::1/64", "fd00:0:0:1::/64"));
  // The comparison is evaluated before the assignment, so DHCP stays on for the LAN alone. The
  // IPv6 errors for networks 7 and 8 therefore do not depend on DHCP.
  for (auto& n : cfg.networks) n.dhcp.enabled = n.id == "lan";
  Result result = WalkNetworks(cfg);
  std::vector<std::string> got = result.errors;
  // Sorting makes the comparison independent of message order, so the expected list must be in
  // byte order too: "networks[6].cidr" comes before "networks[6].id". Indexes of one digit sort as
  // numbers do; "networks[10]" would come before "networks[2]".
  std::sort(got.begin(), got.end());
  // Network 6 has no id and is never entered; the order among one network's messages is
  // free. The IPv6 networks serve the local DNS domain.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "networks[4].cidr overlaps with network \"guest\"",
                     "networks[5].cidr overlaps with network \"guest\"",
                     "networks[5].cidr overlaps with network \"iot\"",
                     "networks[6].cidr overlaps with network \"guest\"",
                     "networks[6].cidr overlaps with network \"iot\"",
                     "networks[6].id is required",
                     "networks[7].interface.address IPv6 DHCP/DNS service is not supported yet",
                     "networks[8].cidr overlaps with network \"v6\"",
                     "networks[8].interface.address IPv6 DHCP/DNS service is not supported yet",
                 }));
}

}  // namespace
}  // namespace corvane::validate
