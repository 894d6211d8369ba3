/*
 * Exercises the in-memory network edits directly, without a service or a store. The routing tests
 * cover how ids and texts are generated, how an item is replaced whole by its id, and which
 * defaults are filled in. The assignment tests go from the password rule through the merge into
 * one stored network to the complete edit, which can also refuse or append. Most are tables whose
 * cases hold a function that edits a fresh value, so no case sees the effects of another. Edits
 * take the configuration by value, so a configuration built once can be used for several calls.
 */
#include "router/service/network/mutations.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "router/service/errors.h"

namespace corvane::service {
namespace {

// Reduces a list to its ids in order, so one comparison shows both position and count. It works
// for any item type with an id member.
template <typename T>
std::vector<std::string> IDs(const std::vector<T>& items) {
  std::vector<std::string> ids;
  for (const T& item : items) ids.push_back(item.id);
  return ids;
}

// Builds items that have nothing set but their id, which is enough to occupy that id in a list.
template <typename T>
std::vector<T> WithIDs(std::vector<std::string> ids) {
  std::vector<T> items;
  for (std::string& id : ids) {
    items.emplace_back();
    items.back().id = std::move(id);
  }
  return items;
}

config::WANFailoverMember FailoverMember(std::string network_id) {
  return {.network_id = std::move(network_id), .gateway = "", .metric = 0};
}

// The default weight of 0 stands for a weight left out; normalisation turns it into 1.
config::WANLoadBalanceMember BalanceMember(std::string network_id, std::string gateway = "",
                                           int64_t weight = 0) {
  return {.network_id = std::move(network_id), .gateway = std::move(gateway), .weight = weight};
}

config::BridgeConfig Bridge(std::vector<std::string> members) {
  config::BridgeConfig b;
  b.members = std::move(members);
  return b;
}

config::BondConfig Bond(std::vector<std::string> members, std::string mode) {
  config::BondConfig b;
  b.members = std::move(members);
  b.mode = std::move(mode);
  return b;
}

config::DHCPConfig DisabledDHCP() { return {}; }

config::DNSNetworkPolicy DNSPolicy(std::string mode, std::vector<std::string> servers = {}) {
  return {.mode = std::move(mode), .servers = std::move(servers)};
}

// Each case edits a configuration whose lists already hold the taken ids, then checks the id, the
// text and which list grew. Since the edit validates nothing, inputs as sparse as an empty policy
// route are fine here.
TEST(UpsertRouting, GeneratesIDsAndDefaultTexts) {
  struct Case {
    const char* name;
    std::function<ConfigEdit(config::Config)> edit;
    std::vector<std::string> taken;  // ids already in the target list
    std::string want_id;
    std::string want_text;
  };
  auto route = [](std::string destination, std::string iface, std::string reason = "") {
    // The inner function is called after the outer one has returned, so it copies the texts.
    // Capturing them by reference would leave it with parameters that no longer exist.
    return [=](config::Config cfg) {
      StaticRouteInput in;
      in.destination = destination;
      in.interface = iface;
      in.reason = reason;
      return UpsertStaticRoute(std::move(cfg), in);
    };
  };
  auto policy = [](std::string source, std::string iface) {
    return [=](config::Config cfg) {
      PolicyRouteInput in;
      in.source = source;
      in.interface = iface;
      return UpsertPolicyRoute(std::move(cfg), in);
    };
  };
  // Unlike its neighbours this is the edit itself and not a maker of edits, because the case needs
  // nothing but an empty input.
  auto profile = [](config::Config cfg) {
    return UpsertRoutingProbeProfile(std::move(cfg), RoutingProbeProfileInput{});
  };
  // No members and a first member without a network are different cases: the first falls back to
  // failover-wan, the second ends up as plain "failover". Otherwise the first member's trimmed
  // network is used and later ones play no part.
  auto failover = [](std::vector<config::WANFailoverMember> members) {
    return [=](config::Config cfg) {
      WANFailoverInput in;
      in.members = members;
      return UpsertWANFailover(std::move(cfg), in);
    };
  };
  auto balance = [](std::vector<std::string> networks) {
    return [=](config::Config cfg) {
      WANLoadBalanceInput in;
      for (const std::string& n : networks) in.members.push_back(BalanceMember(n));
      return UpsertWANLoadBalance(std::move(cfg), in);
    };
  };
  // Dots, slashes and colons each become one dash, and runs are not shortened: fd00::/64 gives
  // fd00---64. A taken id gets the first free number from 2 on, so with the plain id and "-2" both
  // taken the result ends in "-3".
  const std::vector<Case> cases = {
      {"route from its trimmed destination",
       route(" 10.0.0.0/24 ", "eth1"),
       {},
       "route-10-0-0-0-24",
       "configure static route route-10-0-0-0-24"},
      {"route id taken",
       route("10.0.0.0/24", "eth1"),
       {"route-10-0-0-0-24"},
       "route-10-0-0-0-24-2",
       "configure static route route-10-0-0-0-24-2"},
      {"route taken twice",
       route("10.0.0.0/24", ""),
       {"route-10-0-0-0-24", "route-10-0-0-0-24-2"},
       "route-10-0-0-0-24-3",
       "configure static route route-10-0-0-0-24-3"},
      {"IPv6 route",
       route("fd00::/64", ""),
       {},
       "route-fd00---64",
       "configure static route route-fd00---64"},
      {"route by interface",
       route("", " eth1 "),
       {},
       "route-eth1",
       "configure static route route-eth1"},
      {"the reason as given",
       route("10.0.0.0/24", "", "  Add the lab  "),
       {},
       "route-10-0-0-0-24",
       "  Add the lab  "},
      {"policy route source to interface",
       policy("192.168.10.0/24", "wan0"),
       {},
       "policy-192-168-10-0-24-to-wan0",
       "configure policy route policy-192-168-10-0-24-to-wan0"},
      {"policy route by interface",
       policy("", "wg0"),
       {},
       "policy-wg0",
       "configure policy route policy-wg0"},
      {"policy route by source",
       policy("10.1.0.0/16", " "),
       {},
       "policy-10-1-0-0-16",
       "configure policy route policy-10-1-0-0-16"},
      {"policy route with neither",
       policy("", ""),
       {"policy-x"},
       "policy",
       "configure policy route policy"},
      {"probe profile",
       profile,
       {},
       "probe-wan-probe",
       "configure routing probe profile probe-wan-probe"},
      {"next probe profile",
       profile,
       {"probe-wan-probe"},
       "probe-wan-probe-2",
       "configure routing probe profile probe-wan-probe-2"},
      {"failover without members",
       failover({}),
       {},
       "failover-wan",
       "configure WAN failover failover-wan"},
      {"failover by its first member",
       failover({FailoverMember(" wan2 "), FailoverMember("wan")}),
       {},
       "failover-wan2",
       "configure WAN failover failover-wan2"},
      {"failover whose first member names no network",
       failover({FailoverMember("")}),
       {},
       "failover",
       "configure WAN failover failover"},
      {"load balance",
       balance({}),
       {"load-balance-wan"},
       "load-balance-wan-2",
       "configure WAN load balancing load-balance-wan-2"},
      {"load balance by its first member",
       balance({"wan3"}),
       {},
       "load-balance-wan3",
       "configure WAN load balancing load-balance-wan3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    // The same ids go into all five lists, so the growth check below can use one starting size for
    // whichever kind of object the case edits.
    cfg.routing.static_routes = WithIDs<config::StaticRoute>(c.taken);
    cfg.routing.policy_routes = WithIDs<config::PolicyRoute>(c.taken);
    cfg.routing.probe_profiles = WithIDs<config::RoutingProbeProfile>(c.taken);
    cfg.routing.failover = WithIDs<config::WANFailover>(c.taken);
    cfg.routing.load_balance = WithIDs<config::WANLoadBalance>(c.taken);
    ConfigEdit got = c.edit(cfg);
    EXPECT_EQ(got.id, c.want_id);
    EXPECT_EQ(got.text, c.want_text);
    // Appended after the taken ones, in exactly one list.
    size_t grown = 0;
    for (size_t size :
         {got.config.routing.static_routes.size(), got.config.routing.policy_routes.size(),
          got.config.routing.probe_profiles.size(), got.config.routing.failover.size(),
          got.config.routing.load_balance.size()}) {
      // With two ids taken, the edited list must have three items and the other four lists still
      // two. A count of one therefore also shows that no object went into a second list.
      if (size == c.taken.size() + 1) ++grown;
    }
    EXPECT_EQ(grown, 1U);
  }
}

// Covers what makes an item the same one, namely its trimmed id with letter case counting, and
// that a match leaves nothing of the old item behind.
TEST(UpsertRouting, ReplacesByExactIDWholeAndInPlace) {
  config::Config cfg;
  cfg.routing.static_routes = {
      {.id = "a",
       .destination = "10.1.0.0/16",
       .gateway = "192.168.1.1",
       .interface = "eth1",
       .metric = 5},
      {.id = "b",
       .destination = "10.2.0.0/16",
       .gateway = "192.168.1.1",
       .interface = "eth1",
       .metric = 7},
      {.id = "c", .destination = "10.3.0.0/16", .gateway = "", .interface = "eth2", .metric = 0}};
  StaticRouteInput in;
  // Trimmed before the comparison, so this finds "b" and the stored id has no blanks.
  in.id = " b ";
  in.destination = "10.9.0.0/16";
  in.interface = "eth3";
  ConfigEdit got = UpsertStaticRoute(cfg, in);
  EXPECT_EQ(IDs(got.config.routing.static_routes), (std::vector<std::string>{"a", "b", "c"}));
  const config::StaticRoute& b = got.config.routing.static_routes[1];
  // The old gateway and the metric of 7 were not given again, so they end up empty and 0. An
  // upsert is a replacement, and a caller that wants to keep a field has to send it.
  EXPECT_EQ(b, (config::StaticRoute{.id = "b",
                                    .destination = "10.9.0.0/16",
                                    .gateway = "",
                                    .interface = "eth3",
                                    .metric = 0}));
  EXPECT_EQ(got.text, "configure static route b");

  // Letter case counts: "B" is another route.
  in.id = "B";
  // The starting configuration still has three routes, because the first edit worked on a copy;
  // "B" matches none of them and goes to the end.
  EXPECT_EQ(IDs(UpsertStaticRoute(cfg, in).config.routing.static_routes),
            (std::vector<std::string>{"a", "b", "c", "B"}));

  // A group replaced by id keeps nothing of the old one: enabled left out is false.
  cfg.routing.failover = {{.id = "failover-wan",
                           .enabled = true,
                           .probe_profile = "fast",
                           .members = {FailoverMember("wan")},
                           .probe_targets = {"1.1.1.1"}}};
  WANFailoverInput group;
  group.id = "failover-wan";
  group.members = {FailoverMember("wan2")};
  // Copied into a value, because the edit and the list inside it are temporaries that end with
  // this statement.
  const config::WANFailover replaced = UpsertWANFailover(cfg, group).config.routing.failover.at(0);
  EXPECT_FALSE(replaced.enabled);
  EXPECT_EQ(replaced.probe_profile, "");
  EXPECT_TRUE(replaced.probe_targets.empty());
  ASSERT_EQ(replaced.members.size(), 1U);
  EXPECT_EQ(replaced.members[0].network_id, "wan2");
}

// Leaves out the fields that have defaults and checks what is filled in, then gives some of them
// to show that explicit values are kept.
TEST(UpsertRouting, ProfilesAndGroupsGetTheNormalisedDefaults) {
  RoutingProbeProfileInput profile;
  profile.targets = {" 1.1.1.1 ", "9.9.9.9"};
  const config::RoutingProbeProfile p =
      UpsertRoutingProbeProfile({}, profile).config.routing.probe_profiles.at(0);
  EXPECT_EQ(p.mode, "icmp");
  EXPECT_EQ(p.targets, (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
  EXPECT_EQ(p.failure_threshold, 2);
  EXPECT_EQ(p.recovery_threshold, 2);
  EXPECT_EQ(p.timeout_ms, 4000);
  // The id is trimmed but keeps its capital, since ids are compared by case, while the mode is
  // trimmed and also put in lower case.
  profile.id = " Fast ";
  profile.mode = " TCP ";
  profile.failure_threshold = 5;
  const config::RoutingProbeProfile q =
      UpsertRoutingProbeProfile({}, profile).config.routing.probe_profiles.at(0);
  EXPECT_EQ(q.id, "Fast");
  EXPECT_EQ(q.mode, "tcp");
  EXPECT_EQ(q.failure_threshold, 5);

  WANLoadBalanceInput balance;
  balance.enabled = true;
  // The first member leaves its weight at 0 and gets 1; the second gives 3 and keeps it. Network
  // and gateway are trimmed.
  balance.members = {BalanceMember(" wan ", " 192.0.2.1 "), BalanceMember("wan2", "", 3)};
  const config::WANLoadBalance lb =
      UpsertWANLoadBalance({}, balance).config.routing.load_balance.at(0);
  EXPECT_TRUE(lb.enabled);
  EXPECT_EQ(lb.metric, 100);
  EXPECT_EQ(lb.members[0].network_id, "wan");
  EXPECT_EQ(lb.members[0].gateway, "192.0.2.1");
  EXPECT_EQ(lb.members[0].weight, 1);
  EXPECT_EQ(lb.members[1].weight, 3);

  PolicyRouteInput route;
  route.source = "10.0.0.0/8";
  route.interface = "wan0";
  // Policy routes are not on by default either: the input did not set enabled, so the stored route
  // is off.
  EXPECT_FALSE(UpsertPolicyRoute({}, route).config.routing.policy_routes.at(0).enabled);
}

// Parent, service name and concentrator name are fixed, so two accounts made here count as the
// same one exactly when their user names match.
config::PPPoEConfig Account(std::string user, std::string password) {
  return {.parent = "eth0",
          .username = std::move(user),
          .password = std::move(password),
          .service_name = "isp",
          .ac_name = "ac1"};
}

// Each refusal differs from a case that keeps the password in one respect, so a failure points at
// the condition that broke.
TEST(ShouldPreserveExistingPPPoEPassword, OnlyForTheSameAccountWithoutANewPassword) {
  struct Case {
    const char* name;
    std::optional<config::PPPoEConfig> stored, given;
    bool want;
  };
  // Blanks around three of the account fields must not make it a different account.
  config::PPPoEConfig blanks = Account(" alice ", "");
  blanks.parent = " eth0";
  blanks.ac_name = "ac1 ";
  // Only the case differs from the stored "isp", and that is enough to make it another account.
  config::PPPoEConfig other_service = Account("alice", "");
  other_service.service_name = "ISP";
  // A marker in other letter case counts as a real new password, so nothing is preserved. With an
  // empty stored password there is nothing to preserve, even for the same account.
  const std::vector<Case> cases = {
      {"marker, same account", Account("alice", "s3cret"), Account("alice", "[redacted]"), true},
      {"marker with blanks", Account("alice", "s3cret"), Account("alice", " [redacted]\t"), true},
      {"empty password, account fields with blanks", Account("alice", "s3cret"), blanks, true},
      {"a new password", Account("alice", "s3cret"), Account("alice", "n3w"), false},
      {"marker in other case", Account("alice", "s3cret"), Account("alice", "[REDACTED]"), false},
      {"other user name", Account("alice", "s3cret"), Account("bob", "[redacted]"), false},
      {"service name case counts", Account("alice", "s3cret"), other_service, false},
      {"nothing stored to keep", Account("alice", ""), Account("alice", "[redacted]"), false},
      {"no stored block", std::nullopt, Account("alice", "[redacted]"), false},
      {"no given block", Account("alice", "s3cret"), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShouldPreserveExistingPPPoEPassword(c.stored, c.given), c.want);
  }
}

// A stored LAN with every field the merge table names set.
config::NetworkConfig StoredLAN() {
  config::NetworkConfig n;
  n.id = "lan";
  n.interface = {.name = "br0",
                 .role = "lan",
                 .mode = "static",
                 .address = "192.168.1.1/24",
                 .gateway = "",
                 .mtu = 1500,
                 .mss_clamp = 1400,
                 .bridge = Bridge({"eth1", "eth2"}),
                 .bond = std::nullopt,
                 .vrf = config::VRFConfig{.name = "blue", .table = 10},
                 .pppoe = std::nullopt,
                 .vlan = config::VLANConfig{.parent = "eth1", .id = 10}};
  n.cidr = "192.168.1.0/24";
  n.profile = "admin";
  n.dhcp.enabled = true;
  // The lease is here so that the case which replaces the DHCP block can show it disappearing with
  // the old block.
  n.dhcp.static_leases = {
      {.id = "printer", .mac = "aa:bb:cc:dd:ee:01", .ip = "192.168.1.9", .hostname = ""}};
  n.dns_policy = {.mode = "custom", .servers = {"192.168.1.53"}};
  // An assignment has no labels of its own, so these must survive every merge in the table.
  n.labels = {{"site", "hq"}};
  return n;
}

// Each case describes its result as a change to the stored network, and whole networks are
// compared. A field the case does not mention must therefore be unchanged, which catches a merge
// that touches too much.
TEST(MergeInterfaceAssignment, FollowsTheMergeTable) {
  struct Case {
    const char* name;
    std::function<void(InterfaceAssignment&)> assign;
    std::function<void(config::NetworkConfig&)> want;  // applied to StoredLAN()
  };
  const std::vector<Case> cases = {
      {"only the name: everything else kept, labels too",
       [](InterfaceAssignment& a) { a.name = "br1"; },
       [](config::NetworkConfig& n) { n.interface.name = "br1"; }},
      {"texts replace, nothing trimmed",
       [](InterfaceAssignment& a) {
         a.role = "opt";
         // The leading blank must reach the result. The merge does not tidy texts, so this is a
         // different mode from "dhcp".
         a.mode = " dhcp";
         a.address = "10.0.0.1/24";
         a.gateway = "10.0.0.254";
         a.cidr = "10.0.0.0/24";
         a.profile = "lab";
       },
       [](config::NetworkConfig& n) {
         n.interface.role = "opt";
         n.interface.mode = " dhcp";
         n.interface.address = "10.0.0.1/24";
         n.interface.gateway = "10.0.0.254";
         n.cidr = "10.0.0.0/24";
         n.profile = "lab";
       }},
      {"numbers: a clear flag wins over a value",
       [](InterfaceAssignment& a) {
         // Value and clear flag are given together on purpose. The flag wins and the MTU ends at
         // 0, while mss_clamp, given without its flag, takes the new value.
         a.mtu = 9000;
         a.clear_mtu = true;
         a.mss_clamp = 1300;
       },
       [](config::NetworkConfig& n) {
         n.interface.mtu = 0;
         n.interface.mss_clamp = 1300;
       }},
      {"clear flags empty blocks, profile and DNS policy",
       [](InterfaceAssignment& a) {
         a.clear_bridge = true;
         a.clear_vrf = true;
         a.clear_vlan = true;
         a.clear_mss_clamp = true;
         a.clear_profile = true;
         a.clear_dns_policy = true;
         // Profile and DNS policy come with both a new value and their clear flag; here too the
         // flag decides and both end up empty.
         a.profile = "lab";
         a.dns_policy = DNSPolicy("custom", {"9.9.9.9"});
       },
       [](config::NetworkConfig& n) {
         n.interface.bridge.reset();
         n.interface.vrf.reset();
         n.interface.vlan.reset();
         n.interface.mss_clamp = 0;
         n.profile.clear();
         n.dns_policy = {};
       }},
      {"given blocks replace the stored ones whole",
       [](InterfaceAssignment& a) {
         a.bond = Bond({"eth3", "eth4"}, "active-backup");
         // Table 0 replaces the stored 10 and is not read as "left out": within a given block no
         // field falls back to the old one.
         a.vrf = config::VRFConfig{.name = "red", .table = 0};
         a.vlan = config::VLANConfig{.parent = "bond0", .id = 20};
         a.bridge = Bridge({"eth5"});
       },
       [](config::NetworkConfig& n) {
         n.interface.bond = Bond({"eth3", "eth4"}, "active-backup");
         n.interface.vrf = config::VRFConfig{.name = "red", .table = 0};
         n.interface.vlan = config::VLANConfig{.parent = "bond0", .id = 20};
         n.interface.bridge = Bridge({"eth5"});
       }},
      {"a DHCP block replaces the stored one, its leases included",
       [](InterfaceAssignment& a) { a.dhcp = DisabledDHCP(); },
       [](config::NetworkConfig& n) { n.dhcp = DisabledDHCP(); }},
      {"a DNS policy replaces the stored one",
       [](InterfaceAssignment& a) { a.dns_policy = DNSPolicy("forward"); },
       [](config::NetworkConfig& n) { n.dns_policy = DNSPolicy("forward"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InterfaceAssignment a;
    a.network_id = "lan";
    c.assign(a);
    config::NetworkConfig want = StoredLAN();
    c.want(want);
    EXPECT_EQ(MergeInterfaceAssignment(StoredLAN(), a), want);
  }
}

// Two networks, lan first and wan second. The tests rely on these positions: the edit must change
// index 1 and leave index 0 alone, and a new network lands at index 2.
config::Config PPPoEWAN() {
  config::NetworkConfig wan;
  wan.id = "wan";
  wan.interface = {.name = "ppp0",
                   .role = "wan",
                   .mode = "pppoe",
                   .address = "",
                   .gateway = "",
                   .mtu = 1492,
                   .mss_clamp = 0,
                   .bridge = std::nullopt,
                   .bond = std::nullopt,
                   .vrf = std::nullopt,
                   .pppoe = Account("alice", "s3cret"),
                   .vlan = std::nullopt};
  config::Config cfg;
  cfg.networks = {StoredLAN(), wan};
  return cfg;
}

// Mode and block are checked together because the merged mode decides what happens when no block
// is given: a mode other than "pppoe" drops the stored one, while an empty mode keeps "pppoe" and
// the block with it.
TEST(AssignInterfaceEdit, PPPoEBlockAndPassword) {
  struct Case {
    const char* name;
    std::function<void(InterfaceAssignment&)> assign;
    std::string want_mode;
    std::optional<config::PPPoEConfig> want;
  };
  config::PPPoEConfig new_user = Account("bob", "n3w");
  const std::vector<Case> cases = {
      {"clear flag", [](InterfaceAssignment& a) { a.clear_pppoe = true; }, "pppoe", std::nullopt},
      {"mode dhcp without a block drops it", [](InterfaceAssignment& a) { a.mode = "dhcp"; },
       "dhcp", std::nullopt},
      {"an empty mode keeps mode and block", [](InterfaceAssignment& a) { a.name = "ppp1"; },
       "pppoe", Account("alice", "s3cret")},
      {"the marker for the same account keeps the password",
       [](InterfaceAssignment& a) { a.pppoe = Account("alice", "[redacted]"); }, "pppoe",
       Account("alice", "s3cret")},
      {"an empty password for the same account keeps it",
       [](InterfaceAssignment& a) { a.pppoe = Account("alice", ""); }, "pppoe",
       Account("alice", "s3cret")},
      {"a new account with its password", [&](InterfaceAssignment& a) { a.pppoe = new_user; },
       "pppoe", new_user},
      {"a new password for the same account",
       [](InterfaceAssignment& a) { a.pppoe = Account("alice", "n3w"); }, "pppoe",
       Account("alice", "n3w")},
      {"a block given with mode dhcp is kept",
       [](InterfaceAssignment& a) {
         // The block is given explicitly, so it stays although the mode is no longer "pppoe". Its
         // marker is still replaced by the stored password, as the account is the same.
         a.mode = "dhcp";
         a.pppoe = Account("alice", "[redacted]");
       },
       "dhcp", Account("alice", "s3cret")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InterfaceAssignment a;
    a.network_id = "wan";
    c.assign(a);
    auto got = AssignInterfaceEdit(PPPoEWAN(), a);
    ASSERT_TRUE(got.has_value()) << got.error().error->Text();
    const config::NetworkConfig& wan = got->config.networks.at(1);
    EXPECT_EQ(wan.interface.mode, c.want_mode);
    EXPECT_EQ(wan.interface.pppoe, c.want);
    // An edit of one network must leave its neighbours exactly as they were.
    EXPECT_EQ(got->config.networks.at(0), StoredLAN());
  }
}

// The stored password cannot be kept, and the marker would become the password.
TEST(AssignInterfaceEdit, RefusesTheMarkerAsANewPassword) {
  struct Case {
    const char* name;
    std::string network_id;
    config::PPPoEConfig pppoe;
    // Only the last case sets it, so the others can leave it out.
    bool clear = false;
  };
  // A network that is not stored yet has no password to take over, so the marker is refused there
  // even with alice's unchanged account. The clear flag does not help, because clearing works on
  // stored values only.
  const std::vector<Case> cases = {
      {"changed user name", "wan", Account("bob", "[redacted]")},
      {"changed user name, marker with blanks", "wan", Account("bob", " [redacted] ")},
      {"a new network", "wan2", Account("alice", "[redacted]")},
      {"a new network, where clear flags play no part", "wan2", Account("alice", "[redacted]"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InterfaceAssignment a;
    a.network_id = c.network_id;
    a.pppoe = c.pppoe;
    a.clear_pppoe = c.clear;
    auto got = AssignInterfaceEdit(PPPoEWAN(), a);
    ASSERT_FALSE(got.has_value());
    // Checked first, since the lines below dereference the error.
    ASSERT_TRUE(got.error().error.has_value());
    EXPECT_TRUE(base::Is(*got.error().error, kErrInvalidConfig));
    EXPECT_EQ(got.error().error->Text(),
              "invalid router config: pppoe password is required when the PPPoE account changes");
    // The refusal has to look like one from validation, with the same message in the error text
    // and in the list of validation errors, so callers can treat both alike.
    EXPECT_FALSE(got.error().result.validation.valid);
    EXPECT_EQ(
        got.error().result.validation.errors,
        (std::vector<std::string>{"pppoe password is required when the PPPoE account changes"}));
  }
  // Cleared on a stored network, the block and its marker go.
  InterfaceAssignment cleared;
  cleared.network_id = "wan";
  cleared.pppoe = Account("bob", "[redacted]");
  // On a stored network the flag removes the block before the marker could be stored, so the same
  // account change that is refused above goes through.
  cleared.clear_pppoe = true;
  EXPECT_TRUE(AssignInterfaceEdit(PPPoEWAN(), cleared).has_value());
}

// With no stored network to merge into, the assignment is turned into a network as it stands, and
// the result is compared with NetworkFromAssignment.
TEST(AssignInterfaceEdit, AppendsANewNetworkFromTheAssignmentAlone) {
  InterfaceAssignment a;
  a.network_id = "iot";
  a.name = " eth4 ";
  a.role = "lan";
  a.mode = "static";
  a.cidr = "10.40.0.0/24";
  a.mtu = 1400;
  // The clear flags for MTU and profile have nothing stored to clear and do not cancel the values
  // given with them: 1400 and "iot" are kept.
  a.clear_mtu = true;
  a.clear_profile = true;
  a.profile = "iot";
  a.vlan = config::VLANConfig{.parent = "eth1", .id = 40};
  auto got = AssignInterfaceEdit(PPPoEWAN(), a);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->config.networks.size(), 3U);
  const config::NetworkConfig& n = got->config.networks[2];
  EXPECT_EQ(n, NetworkFromAssignment(a));
  EXPECT_EQ(n.interface.name, " eth4 ");
  EXPECT_EQ(n.interface.mtu, 1400);
  EXPECT_EQ(n.profile, "iot");
  EXPECT_FALSE(n.dhcp.enabled);
  EXPECT_TRUE(n.labels.empty());
  // The double blanks are intended: the untrimmed name " eth4 " goes into the text with its own
  // blanks.
  EXPECT_EQ(got->text, "assign interface  eth4  to network iot");
  // The id matches exactly: " lan" is another network.
  a.network_id = " lan";
  // Two stored networks plus the appended one make three. Had " lan" been trimmed, it would have
  // matched the stored lan and the count would have stayed at two.
  EXPECT_EQ(AssignInterfaceEdit(PPPoEWAN(), a)->config.networks.size(), 3U);
  a.reason = "move the IoT VLAN";
  EXPECT_EQ(AssignInterfaceEdit(PPPoEWAN(), a)->text, "move the IoT VLAN");
}

}  // namespace
}  // namespace corvane::service
