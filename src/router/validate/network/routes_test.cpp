/*
 * Runs the static and policy route checks on a common base configuration and compares their
 * messages. `Base` supplies networks of different kinds, and the runners normalize the edited
 * document again, build the lookup from that same document and call a single validator. Table
 * tests cover single fields, ranges and conflicts between routes. A randomized test compares the
 * overlap warnings with a plain pairwise comparison, which does not share the search used by the
 * validator. Static warnings are sorted before comparison, while errors keep the order in which
 * they were reported.
 */
#include "router/validate/network/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "config/default.h"
#include "config/normalize.h"

namespace corvane::validate {
namespace {

config::NetworkConfig Network(std::string id, std::string name, std::string role,
                              std::string address, std::string cidr, std::string gateway = "") {
  config::NetworkConfig n;
  n.id = std::move(id);
  n.interface.name = std::move(name);
  n.interface.role = std::move(role);
  // Must come before `address` is moved from below, because the mode depends on whether it is
  // empty.
  n.interface.mode = address.empty() ? "dhcp" : "static";
  n.interface.address = std::move(address);
  n.interface.gateway = std::move(gateway);
  n.cidr = std::move(cidr);
  return n;
}

// The default LAN (eth1, 192.168.10.1/24) and DHCP WAN (eth0, no gateway), plus a static
// WAN with a gateway, a guest network, an IPv6 network and a WireGuard interface.
config::Config Base() {
  // The order matters to callers: the default LAN and WAN stay at [0] and [1], and wan2 lands at
  // [2], where a later test edits its gateway.
  config::Config doc = config::Normalize(config::Default());
  doc.networks.push_back(
      Network("wan2", "eth2", "wan", "198.51.100.2/24", "0.0.0.0/0", "198.51.100.1"));
  doc.networks.push_back(Network("guest", "eth3", "opt", "192.168.20.1/24", "192.168.20.0/24"));
  doc.networks.push_back(Network("lab6", "eth4", "opt", "fd00:10::1/64", "fd00:10::/64"));
  config::WireGuardInterface wg;
  wg.id = "wg0";
  wg.enabled = true;
  wg.addresses = {"10.8.0.1/24"};
  doc.vpn.wireguard.interfaces = {wg};
  return doc;
}

// Warnings sorted: the overlap warnings of one route come in no fixed order.
Result RunStatic(config::Config doc) {
  // The cases add routes and networks to a document that was already normalized, so it is
  // normalized again before the lookup is built from it.
  const config::Config normalized = config::Normalize(doc);
  Result result;
  ValidateStaticRoutes(normalized, BuildLookup(normalized), result);
  std::sort(result.warnings.begin(), result.warnings.end());
  return result;
}

// The warnings are left unsorted here, since the policy tests compare only errors.
Result RunPolicy(config::Config doc) {
  const config::Config normalized = config::Normalize(doc);
  Result result;
  ValidatePolicyRoutes(normalized, BuildLookup(normalized), result);
  return result;
}

// Callers pass the interface before the gateway. The initializers follow the field order of the
// struct instead, as designated initializers must.
config::StaticRoute Static(std::string id, std::string destination, std::string interface,
                           std::string gateway = "", int64_t metric = 0) {
  return {.id = std::move(id),
          .destination = std::move(destination),
          .gateway = std::move(gateway),
          .interface = std::move(interface),
          .metric = metric};
}

TEST(ValidateStaticRoutes, JudgesEachRoute) {
  struct Case {
    std::string name;
    std::vector<config::StaticRoute> routes;
    std::vector<std::string> errors, warnings;
  };
  const Case cases[] = {
      {"by network id", {Static("r", "10.20.0.0/16", "lan", "192.168.10.254")}, {}, {}},
      {"by interface name, metric at the top",
       {Static("r", "10.20.0.0/16", "eth2", "198.51.100.9", 65535)},
       {},
       {}},
      {"without gateway", {Static("r", "10.20.0.0/16", "wan")}, {}, {}},
      {"default route",
       {Static("r", "0.0.0.0/0", "wan2", "198.51.100.1")},
       {},
       {"routing.static_routes[0].destination is a default route; WAN gateway/failover config is "
        "usually safer",
        "routing.static_routes[0].destination overlaps configured network \"guest\"",
        "routing.static_routes[0].destination overlaps configured network \"lan\""}},
      {"inside the LAN",
       {Static("r", "192.168.10.128/25", "lan")},
       {},
       {"routing.static_routes[0].destination overlaps configured network \"lan\""}},
      {"ids",
       {Static("", "10.1.0.0/16", "lan"), Static("-r", "10.2.0.0/16", "lan"),
        Static("r", "10.3.0.0/16", "lan"), Static("r", "10.4.0.0/16", "lan")},
       {"routing.static_routes[0].id is required",
        "routing.static_routes[1].id must start with an ASCII letter or digit",
        "duplicate static route id \"r\""},
       {}},
      {"destination does not parse",
       {Static("a", "10.0.0.1", "lan"), Static("b", "", "lan"), Static("c", "10.0.0.1", "lan")},
       {"routing.static_routes[0].destination must be a valid CIDR prefix",
        "routing.static_routes[1].destination must be a valid CIDR prefix",
        "routing.static_routes[2].destination must be a valid CIDR prefix"},
       {}},
      {"host bits are judged and keyed masked",
       {Static("a", "10.1.0.0/16", "lan"), Static("b", "10.1.2.3/16", "lan")},
       {"routing.static_routes[1].destination must have host bits set to zero",
        "routing.static_routes[1] duplicates static route \"a\""},
       {}},
      {"IPv6",
       {Static("r", "fd00:20::/64", "lab6", "fd00:10::2")},
       {"routing.static_routes[0].destination IPv6 static routes are not supported yet",
        "routing.static_routes[0].gateway IPv6 static routes are not supported yet"},
       {}},
      {"IPv6 destination on an IPv4 interface",
       {Static("r", "fd00:20::/64", "lan")},
       {"routing.static_routes[0].destination IPv6 static routes are not supported yet",
        "routing.static_routes[0].destination must use the same IP family as the selected "
        "interface prefix"},
       {}},
      {"IPv4 route on an IPv6 interface",
       {Static("r", "10.20.0.0/16", "lab6", "10.0.0.1")},
       {"routing.static_routes[0].destination must use the same IP family as the selected "
        "interface prefix",
        "routing.static_routes[0].gateway must use the same IP family as the selected interface "
        "prefix"},
       {}},
      {"interface",
       {Static("a", "10.1.0.0/16", ""), Static("b", "10.1.0.0/16", "eth9")},
       {"routing.static_routes[0].interface is required",
        "routing.static_routes[1].interface must reference a configured network id or interface "
        "name"},
       {}},
      {"gateway values",
       {Static("a", "10.1.0.0/16", "wan", "gw"), Static("b", "10.2.0.0/16", "wan", "0.0.0.0"),
        Static("c", "10.3.0.0/16", "wan", "224.0.0.1"),
        Static("d", "10.4.0.0/16", "wan", "2001:db8::1")},
       {"routing.static_routes[0].gateway must be a valid IP address",
        "routing.static_routes[1].gateway must be a usable gateway address",
        "routing.static_routes[2].gateway must be a usable gateway address",
        "routing.static_routes[3].gateway IPv6 static routes are not supported yet",
        "routing.static_routes[3].gateway must use the same IP family as destination"},
       {}},
      {"gateway reachability",
       {Static("a", "10.1.0.0/16", "lan", "192.168.10.1"),
        Static("b", "10.2.0.0/16", "eth1", "192.168.10.255"),
        Static("c", "10.3.0.0/16", "lan", "192.168.11.1")},
       {"routing.static_routes[0].gateway must not be the interface address",
        "routing.static_routes[1].gateway must not be the network or broadcast address",
        "routing.static_routes[2].gateway must be inside the selected interface prefix"},
       {}},
      {"metric",
       {Static("a", "10.1.0.0/16", "lan", "", 65536), Static("b", "10.2.0.0/16", "lan", "", -1)},
       {"routing.static_routes[0].metric must be between 0 and 65535",
        "routing.static_routes[1].metric must be between 0 and 65535"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh base for each case, so routes do not carry over to the next.
    config::Config doc = Base();
    doc.routing.static_routes = c.routes;
    Result got = RunStatic(doc);
    // The whole list is compared, so an extra or reordered error fails as well as a missing one.
    EXPECT_EQ(got.errors, c.errors);
    EXPECT_EQ(got.warnings, c.warnings);
  }
}

TEST(ValidateStaticRoutes, DuplicatesShareDestinationInterfaceGatewayAndMetric) {
  struct Case {
    std::string name;
    config::StaticRoute first, second;
    // Whether the second route must be reported as a copy of the first.
    bool duplicate;
  };
  // Each pair differs in one part of the key or in its spelling alone. "lan" and "eth1" resolve to
  // the same interface, so they collide. The gateway "x" does not parse and is keyed like no
  // gateway, so it collides with an empty one. Two routes without an interface are left out of the
  // comparison, although their remaining fields agree.
  const Case cases[] = {
      {"same", Static("a", "10.1.0.0/16", "lan"), Static("b", "10.1.0.0/16", "lan"), true},
      {"network id and its interface name", Static("a", "10.1.0.0/16", "lan", "192.168.10.9", 5),
       Static("b", "10.1.0.0/16", "eth1", "192.168.10.9", 5), true},
      {"other metric", Static("a", "10.1.0.0/16", "lan", "", 5),
       Static("b", "10.1.0.0/16", "lan", "", 6), false},
      {"other gateway", Static("a", "10.1.0.0/16", "lan", "192.168.10.9"),
       Static("b", "10.1.0.0/16", "lan", "192.168.10.8"), false},
      {"unparsable gateways key as absent", Static("a", "10.1.0.0/16", "wan", "x"),
       Static("b", "10.1.0.0/16", "wan"), true},
      {"other interface", Static("a", "10.1.0.0/16", "lan"), Static("b", "10.1.0.0/16", "guest"),
       false},
      {"no interface is not keyed", Static("a", "10.1.0.0/16", ""), Static("b", "10.1.0.0/16", ""),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config doc = Base();
    doc.routing.static_routes = {c.first, c.second};
    const std::vector<std::string> errors = RunStatic(doc).errors;
    // Searches for one exact message instead of comparing the list, because some pairs also
    // produce other errors, such as the unparsable gateway or the missing interface.
    const bool found =
        std::find(errors.begin(), errors.end(),
                  "routing.static_routes[1] duplicates static route \"a\"") != errors.end();
    EXPECT_EQ(found, c.duplicate) << testing::PrintToString(errors);
  }
}

// Many nested and disjoint networks against many routes: a route that overlaps up to eight
// networks gets one warning for each, and one that overlaps more gets eight of them and a
// line that says there are more; no other network is named.
TEST(ValidateStaticRoutes, WarnsForOverlappingNetworks) {
  // The fixed seed repeats the same networks and routes on every run with the same standard
  // library, so a failure can be reproduced.
  std::mt19937 rng(7);
  auto prefix = [&](int min_bits, int max_bits) {
    const int bits = std::uniform_int_distribution<int>(min_bits, max_bits)(rng);
    // The top byte is fixed at 10 and the other 24 bits are random.
    const uint32_t value = 0x0a000000u | (rng() & 0x00ffffffu);
    // For 9 bits the shift is 23 and the mask 0xff800000. Zero bits need their own branch, because
    // shifting a 32-bit value by 32 is undefined.
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    // Takes the bytes from the highest to the lowest. The mask has cleared the host bits, so no
    // route drawn here can trigger the host bit error.
    auto addr = netaddr::AddrFrom4(
        {static_cast<uint8_t>((value & mask) >> 24), static_cast<uint8_t>((value & mask) >> 16),
         static_cast<uint8_t>((value & mask) >> 8), static_cast<uint8_t>(value & mask)});
    return netaddr::PrefixFrom(addr, bits);
  };
  config::Config doc = Base();
  // Removes wan2, guest and lab6, so that the reference list below can name every network expected
  // in a warning.
  doc.networks.resize(2);  // the default LAN and WAN
  // The default WAN is not listed, since no overlap warning is expected for it.
  std::vector<std::pair<std::string, netaddr::Prefix>> networks = {
      {"lan", netaddr::ParsePrefix("192.168.10.0/24").value()}};
  for (int i = 0; i < 150; ++i) {
    // Lengths from 9 to 28 lie within the range used for the routes, so a destination can be wider
    // than a network, narrower or equal. That reaches both halves of the index search.
    const netaddr::Prefix p = prefix(9, 28);
    const std::string id = base::Sprintf("n%d", i);
    // The empty address makes it a DHCP network, so only its CIDR matters for the overlaps.
    doc.networks.push_back(Network(id, base::Sprintf("v%d", i), "opt", "", p.String()));
    networks.emplace_back(id, p);
  }
  std::vector<std::vector<std::string>> overlapping;  // per route, the ids it overlaps
  for (int i = 0; i < 150; ++i) {
    const netaddr::Prefix destination = prefix(8, 30);
    // The index serves as the metric, which keeps the route keys distinct. Two equal random
    // destinations would otherwise be reported as duplicates and break the check for no errors.
    doc.routing.static_routes.push_back(
        Static(base::Sprintf("r%d", i), destination.String(), "lan", "", i));
    overlapping.emplace_back();
    for (const auto& [id, p] : networks) {
      // Compares every pair directly, which is slow but simple, and so gives an answer that does
      // not depend on the index under test.
      if (p.Overlaps(destination)) overlapping.back().push_back(id);
    }
  }
  // Contains every IPv4 network, so it overlaps all 151 in the reference list and must be cut. Its
  // metric of 1000 lies above the 0 to 149 used by the others.
  doc.routing.static_routes.push_back(Static("all", "0.0.0.0/0", "lan", "", 1000));
  overlapping.emplace_back();
  for (const auto& network : networks) overlapping.back().push_back(network.first);

  const Result got = RunStatic(doc);
  // No route may be refused: all destinations are masked IPv4 prefixes on lan, without a gateway
  // and with metrics in range.
  EXPECT_EQ(got.errors, std::vector<std::string>{});
  size_t cut = 0;
  for (size_t i = 0; i < overlapping.size(); ++i) {
    SCOPED_TRACE(i);
    // The closing bracket is part of the text, so the warnings of route 1 are not mistaken for
    // those of route 10.
    const std::string path = base::Sprintf("routing.static_routes[%d].destination", i);
    std::vector<std::string> named;
    bool more = false;
    for (const std::string& w : got.warnings) {
      const std::string overlap = path + " overlaps configured network \"";
      // The id is what remains after the opening quote, less one character for the closing quote:
      // `lan"` gives lan.
      if (w.starts_with(overlap))
        named.push_back(w.substr(overlap.size(), w.size() - overlap.size() - 1));
      // Matched as a whole line, so a change in the wording or in the limit of 8 fails the test.
      if (w == path + " overlaps more configured networks than the 8 listed") more = true;
    }
    std::vector<std::string> want = overlapping[i];
    // The order of the warnings says nothing about the search, and `std::includes` below needs
    // both ranges sorted.
    std::sort(want.begin(), want.end());
    std::sort(named.begin(), named.end());
    // Eight overlaps still fit, so exactly these ids must be named and the closing line must be
    // absent. With nine, eight are named and the line appears.
    if (want.size() <= 8) {
      EXPECT_EQ(named, want);
      EXPECT_FALSE(more);
    } else {
      ++cut;
      EXPECT_EQ(named.size(), 8U);
      // Any eight of the overlapping networks will do, as the choice is not defined. A name given
      // twice also fails here, because the ids in `want` are unique.
      EXPECT_TRUE(std::includes(want.begin(), want.end(), named.begin(), named.end()));
      EXPECT_TRUE(more);
    }
  }
  // Guards the branch for more than eight overlaps: if the random data stopped reaching it, the
  // test would otherwise pass without having tried it beyond the default route.
  EXPECT_GT(cut, 1U);  // the default route and some wide ones
}

// Routes are enabled unless a test changes that. Gateway and destination come last because many
// cases leave them empty; an empty gateway means the one of the selected WAN network.
config::PolicyRoute Policy(std::string id, std::string source, std::string interface, int64_t table,
                           int64_t priority, std::string gateway = "",
                           std::string destination = "") {
  return {.id = std::move(id),
          .enabled = true,
          .source = std::move(source),
          .destination = std::move(destination),
          .interface = std::move(interface),
          .gateway = std::move(gateway),
          .table = table,
          .priority = priority};
}

TEST(ValidatePolicyRoutes, JudgesEachRoute) {
  // The shared ending of the message for a selector that is not recognised, kept apart from the
  // field name that precedes it.
  constexpr std::string_view kSelector =
      "must be any/all, a configured IPv4 network or WireGuard selector id, an IPv4 address, or "
      "an IPv4 CIDR prefix";
  struct Case {
    std::string name;
    std::vector<config::PolicyRoute> routes;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"the WAN network's gateway", {Policy("p", "lan", "wan2", 100, 100)}, {}},
      {"by interface name at the top of the ranges",
       {Policy("p", "guest", "eth2", 32767, 32765)},
       {}},
      {"given gateway without interface prefix",
       {Policy("p", "wg0", "wan", 200, 200, "203.0.113.1")},
       {}},
      {"selectors",
       {Policy("a", "ALL", "wan2", 101, 101, "", "10.0.0.0/8"), Policy("b", "", "wan2", 102, 102),
        Policy("c", "lab6", "wan2", 103, 103),
        Policy("d", "10.0.0.1/8", "wan2", 104, 104, "", "nowhere"),
        Policy("e", "192.0.2.7", "wan2", 105, 105, "", "fd00::/8")},
       {"routing.policy_routes[1].source is required",
        "routing.policy_routes[2].source IPv6 policy routing is not supported yet",
        "routing.policy_routes[3].source CIDR prefix must have host bits set to zero",
        "routing.policy_routes[3].destination " + std::string(kSelector),
        "routing.policy_routes[4].destination IPv6 policy routing is not supported yet"}},
      {"interfaces",
       {Policy("a", "lan", "", 101, 101, "192.0.2.1"),
        Policy("b", "lan", "lan", 102, 102, "192.168.10.254"),
        Policy("c", "lan", "eth1", 103, 103, "192.168.10.254"),
        Policy("d", "lan", "eth9", 104, 104)},
       {"routing.policy_routes[0].interface is required",
        "routing.policy_routes[1].interface must reference a WAN network",
        "routing.policy_routes[2].interface must reference a WAN interface",
        "routing.policy_routes[3].interface must reference a configured WAN network id or "
        "interface name",
        "routing.policy_routes[3].gateway is required unless the selected WAN network has a "
        "configured gateway"}},
      {"gateway values",
       {Policy("a", "lan", "wan", 101, 101), Policy("b", "lan", "wan", 102, 102, "gw"),
        Policy("c", "lan", "wan", 103, 103, "0.0.0.0"),
        Policy("d", "lan", "wan2", 104, 104, "2001:db8::1")},
       {"routing.policy_routes[0].gateway is required unless the selected WAN network has a "
        "configured gateway",
        "routing.policy_routes[1].gateway must be a valid IP address",
        "routing.policy_routes[2].gateway must be a usable gateway address",
        "routing.policy_routes[3].gateway IPv6 policy routing is not supported yet",
        "routing.policy_routes[3].gateway must use the same IP family as the selected interface "
        "prefix"}},
      {"gateway reachability",
       {Policy("a", "lan", "wan2", 101, 101, "198.51.100.2"),
        Policy("b", "lan", "eth2", 102, 102, "203.0.113.1")},
       {"routing.policy_routes[0].gateway must not be the interface address",
        "routing.policy_routes[1].gateway must be inside the selected interface prefix"}},
      {"ranges",
       {Policy("a", "lan", "wan2", 99, 32766), Policy("b", "lan", "wan2", 32768, 99)},
       {"routing.policy_routes[0].table must be between 100 and 32767",
        "routing.policy_routes[0].priority must be between 100 and 32765",
        "routing.policy_routes[1].table must be between 100 and 32767",
        "routing.policy_routes[1].priority must be between 100 and 32765"}},
      {"ids",
       {Policy("", "lan", "wan2", 101, 101), Policy("a b", "lan", "wan2", 102, 102),
        Policy("p", "lan", "wan2", 103, 103), Policy("p", "lan", "wan2", 104, 104)},
       {"routing.policy_routes[0].id is required",
        "routing.policy_routes[1].id may contain only ASCII letters, digits, '-', '_' and '.'",
        "duplicate policy route id \"p\""}},
  };
  // Only errors are compared; a warning from a policy route would go unnoticed here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config doc = Base();
    doc.routing.policy_routes = c.routes;
    EXPECT_EQ(RunPolicy(doc).errors, c.errors);
  }
}

TEST(ValidatePolicyRoutes, DisabledRoutesHoldTheirTableAndPriority) {
  config::Config doc = Base();
  config::PolicyRoute off = Policy("off", "lan", "wan2", 200, 300);
  // Switched off after construction, yet it is first in the list and so becomes the owner of table
  // 200 and priority 300.
  off.enabled = false;
  // The second route clashes on both numbers. The third has its own table, 201, but again priority
  // 300, and it is reported against "off" and not against "on", since the first owner is kept.
  doc.routing.policy_routes = {off, Policy("on", "guest", "wan2", 200, 300),
                               Policy("third", "guest", "wan2", 201, 300)};
  EXPECT_EQ(RunPolicy(doc).errors,
            (std::vector<std::string>{
                "routing.policy_routes[1].table duplicates policy route \"off\"",
                "routing.policy_routes[1].priority duplicates policy route \"off\"",
                "routing.policy_routes[2].priority duplicates policy route \"off\""}));
}

TEST(ValidatePolicyRoutes, JudgesTheNetworkGatewayWhenNoneIsGiven) {
  config::Config doc = Base();
  // The index relies on the order in `Base`. The route itself names no gateway, so this value is
  // inherited and then judged against the interface's own prefix.
  doc.networks[2].interface.gateway = "203.0.113.1";  // wan2, outside 198.51.100.0/24
  // Selects the network by its interface name, so this also shows that the gateway is inherited
  // when the route says eth2 and not wan2.
  doc.routing.policy_routes = {Policy("p", "lan", "eth2", 100, 100)};
  EXPECT_EQ(RunPolicy(doc).errors,
            (std::vector<std::string>{
                "routing.policy_routes[0].gateway must be inside the selected interface prefix"}));
}

}  // namespace
}  // namespace corvane::validate
