/*
 * Tests the two DHCP validators by calling them network by network, with one NetworkPassState
 * carried through the walk. RunCases drives tables of edits to Base() and gives each case its own
 * state, while WalkDHCP uses the caller's state so that a test can look at what was recorded. The
 * cases edit networks[0], the LAN, or networks[1], the WAN; a Guest() appended to them becomes
 * networks[2].
 */
#include "router/validate/network/network_dhcp.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"

namespace corvane::validate {
namespace {

// The default document, normalised: LAN networks[0] "lan" on 192.168.10.1/24 with DHCP from
// .100 to .250 and DNS server .1; WAN networks[1] "wan" by DHCP.
config::Config Base() { return config::Normalize(config::Default()); }

// An empty hostname skips the host name rule, so most leases can leave it out.
config::StaticLease Lease(std::string id, std::string mac, std::string ip,
                          std::string hostname = "") {
  return {.id = std::move(id),
          .mac = std::move(mac),
          .ip = std::move(ip),
          .hostname = std::move(hostname)};
}

// A second DHCP network, "guest" on 10.20.0.1/24.
config::NetworkConfig Guest() {
  config::NetworkConfig guest = config::Default().networks[0];
  guest.id = "guest";
  guest.interface.name = "eth2";
  guest.interface.role = "opt";
  guest.interface.address = "10.20.0.1/24";
  guest.cidr = "10.20.0.0/24";
  guest.dhcp.range_start = "10.20.0.100";
  guest.dhcp.range_end = "10.20.0.200";
  guest.dhcp.dns_server = "10.20.0.1";
  return guest;
}

// The DHCP steps of the pass on every network of `cfg`, in order.
void DHCPSteps(const config::Config& cfg, NetworkPassState& state, Result& result) {
  // `state` spans the whole loop, which is how a lease id on networks[0] is still known when
  // networks[2] is judged.
  for (size_t i = 0; i < cfg.networks.size(); ++i) {
    const std::string prefix = IndexPath("networks", i);
    // The settings come before the leases, so their messages come first for each network.
    ValidateNetworkDHCP(prefix, cfg.networks[i], result);
    ValidateNetworkStaticLeases(prefix, cfg.networks[i], state, result);
  }
}

Result WalkDHCP(const config::Config& edited, NetworkPassState& state) {
  Result result;
  // Normalises again because the test has edited the document, and perhaps appended a network,
  // since Base() did so.
  DHCPSteps(config::Normalize(edited), state, result);
  return result;
}

using Case = detail::Case<>;

void RunCases(const std::vector<Case>& cases) {
  detail::RunEditCases(cases, Base(), [](const config::Config& cfg, Result& result) {
    // A new state for each call. The lease ids "a", "b" and "c" recur between cases and would
    // count as duplicates if it were shared.
    NetworkPassState state;
    DHCPSteps(cfg, state, result);
  });
}

TEST(NetworkDHCP, DefaultDocumentIsClean) {
  NetworkPassState state;
  Result result = WalkDHCP(Base(), state);
  // Compares the whole result, so an unexpected warning fails the test just as an error does.
  EXPECT_EQ(result, Result{});
}

TEST(NetworkDHCP, Addresses) {
  RunCases({
      {"unparsable values, DHCP off",
       [](auto& c) {
         c.networks[1].dhcp.range_start = "x";
         c.networks[1].dhcp.range_end = "10.0.0.256";
         c.networks[1].dhcp.dns_server = "dns";
       },
       {"networks[1].dhcp.range_start must be a valid IP address",
        "networks[1].dhcp.range_end must be a valid IP address",
        "networks[1].dhcp.dns_server must be a valid IP address"}},
      {"enabled on a WAN without anything",
       [](auto& c) { c.networks[1].dhcp.enabled = true; },
       {"networks[1].dhcp cannot be enabled on a WAN network",
        "networks[1].dhcp requires a static interface address",
        "networks[1].dhcp range_start and range_end are required when DHCP is enabled"},
       {"networks[1].dhcp.dns_server is empty; DHCP clients may not receive a local DNS "
        "resolver"}},
      {"no DNS server is only a warning",
       [](auto& c) { c.networks[0].dhcp.dns_server = ""; },
       {},
       {"networks[0].dhcp.dns_server is empty; DHCP clients may not receive a local DNS "
        "resolver"}},
      {"/31 has too few hosts",
       [](auto& c) {
         // The range is the single address .0, which leaves out the gateway .1, and a /31 has no
         // network or broadcast address. That leaves the host count as the one broken rule.
         c.networks[0].interface.address = "10.0.0.1/31";
         c.networks[0].cidr = "10.0.0.0/31";
         c.networks[0].dhcp.range_start = "10.0.0.0";
         c.networks[0].dhcp.range_end = "10.0.0.0";
         c.networks[0].dhcp.dns_server = "10.0.0.1";
       },
       {"networks[0].cidr must provide at least two usable IPv4 host addresses when DHCP is "
        "enabled"}},
      {"/30 network and broadcast addresses",
       [](auto& c) {
         // A /30 just meets the host count, with .1 and .2 usable. The range .0 to .3 touches both
         // boundary addresses and encloses the gateway .1, hence the fourth error.
         c.networks[0].interface.address = "10.0.0.1/30";
         c.networks[0].cidr = "10.0.0.0/30";
         c.networks[0].dhcp.range_start = "10.0.0.0";
         c.networks[0].dhcp.range_end = "10.0.0.3";
         c.networks[0].dhcp.dns_server = "10.0.0.3";
       },
       {"networks[0].dhcp.range_start must not be the network or broadcast address",
        "networks[0].dhcp.range_end must not be the network or broadcast address",
        "networks[0].dhcp.dns_server must not be the network or broadcast address",
        "networks[0].dhcp range must not include the interface gateway address"}},
      {"outside the cidr",
       [](auto& c) {
         // Still above the start address, so the range is not reversed, and its start at .100
         // keeps the gateway out. Only the cidr rule speaks.
         c.networks[0].dhcp.range_end = "192.168.11.250";
         c.networks[0].dhcp.dns_server = "9.9.9.9";
       },
       {"networks[0].dhcp.range_end must be inside networks[0].cidr",
        "networks[0].dhcp.dns_server must be inside networks[0].cidr"}},
      {"reversed range",
       [](auto& c) {
         // Both ends lie inside the cidr, and the gateway .1 is below the start, so the order
         // error stands alone.
         c.networks[0].dhcp.range_start = "192.168.10.100";
         c.networks[0].dhcp.range_end = "192.168.10.50";
       },
       {"networks[0].dhcp.range_start must be lower than or equal to range_end"}},
      {"range around the interface address",
       [](auto& c) {
         // The start is the gateway itself, which shows that the range is tested with its ends
         // included. .254 is the last address before broadcast, so no boundary error joins in.
         c.networks[0].dhcp.range_start = "192.168.10.1";
         c.networks[0].dhcp.range_end = "192.168.10.254";
       },
       {"networks[0].dhcp range must not include the interface gateway address"}},
      {"mixed families without a network prefix",
       [](auto& c) {
         // Without a cidr the inside test is skipped, leaving the family error alone. The next
         // case keeps the cidr and gets both.
         c.networks[0].cidr = "";
         c.networks[0].dhcp.range_end = "fd00::20";
       },
       {"networks[0].dhcp range_start and range_end must use the same IP family"}},
      {"an IPv6 end is outside an IPv4 cidr",
       [](auto& c) { c.networks[0].dhcp.range_end = "fd00::20"; },
       {"networks[0].dhcp.range_end must be inside networks[0].cidr",
        "networks[0].dhcp range_start and range_end must use the same IP family"}},
      {"IPv6 range",
       [](auto& c) {
         // All five values move to fd00::/64, and the range ::10 to ::20 avoids the gateway ::1,
         // so nothing but the unsupported range is reported.
         c.networks[0].interface.address = "fd00::1/64";
         c.networks[0].cidr = "fd00::/64";
         c.networks[0].dhcp.range_start = "fd00::10";
         c.networks[0].dhcp.range_end = "fd00::20";
         c.networks[0].dhcp.dns_server = "fd00::1";
       },
       {"networks[0].dhcp IPv6 ranges are not supported yet"}},
  });
}

TEST(NetworkDHCP, StaticLeases) {
  const std::string kMAC = "00:11:22:33:44:55";
  RunCases({
      {"valid",
       [&](auto& c) {
         // Leases at .20 and .21 are valid although the DHCP range starts at .100: a lease has to
         // be inside the cidr, not inside the range.
         c.networks[0].dhcp.static_leases = {
             Lease("printer", "00-1A-2B-3C-4D-5E", "192.168.10.20", "printer"),
             Lease("nas", kMAC, "192.168.10.21")};
       },
       {}},
      {"DHCP off, and the other rules still run",
       [&](auto& c) {
         // The MAC error after the first one proves that a disabled service does not end the
         // checks of a lease.
         c.networks[0].dhcp.enabled = false;
         c.networks[0].dhcp.static_leases = {Lease("printer", "00:11", "192.168.10.20")};
       },
       {"networks[0].dhcp.static_leases[0] requires dhcp.enabled to be true",
        "networks[0].dhcp.static_leases[0].mac must be a valid MAC address"}},
      {"field rules",
       [&](auto& c) {
         // The first lease fails on id, host name and address, in the order the checks run. The
         // second breaks the rule for an id's first character. The third shows that an IPv4-mapped
         // address is treated as IPv6. Distinct MACs keep the duplicate rule quiet.
         c.networks[0].dhcp.static_leases = {
             Lease("", kMAC, "", "bad_host"), Lease("-x", "00:11:22:33:44:66", "fd00::5"),
             Lease("m", "00:11:22:33:44:77", "::ffff:192.168.10.5")};
       },
       {"networks[0].dhcp.static_leases[0].id is required",
        "networks[0].dhcp.static_leases[0].hostname may contain only ASCII letters, digits, '-' "
        "and '.'",
        "networks[0].dhcp.static_leases[0].ip must be a valid IP address",
        "networks[0].dhcp.static_leases[1].id must start with an ASCII letter or digit",
        "networks[0].dhcp.static_leases[1].ip IPv6 static leases are not supported yet",
        "networks[0].dhcp.static_leases[2].ip IPv6 static leases are not supported yet"}},
      {"address against the network",
       [&](auto& c) {
         c.networks[0].dhcp.static_leases = {Lease("a", "00:11:22:33:44:01", "192.168.11.5"),
                                             Lease("b", "00:11:22:33:44:02", "192.168.10.255"),
                                             Lease("c", "00:11:22:33:44:03", "192.168.10.1")};
       },
       {"networks[0].dhcp.static_leases[0].ip must be inside networks[0].cidr",
        "networks[0].dhcp.static_leases[1].ip must not be the network or broadcast address",
        "networks[0].dhcp.static_leases[2].ip must not be the interface gateway address"}},
      {"MAC (in any notation) and address repeat within a network, not across networks",
       [&](auto& c) {
         // The dotted "0011.2233.4455" has the same octets as kMAC, so the second lease repeats
         // both MAC and address and gets two errors.
         c.networks[0].dhcp.static_leases = {Lease("a", kMAC, "192.168.10.20"),
                                             Lease("b", "0011.2233.4455", "192.168.10.20")};
         c.networks.push_back(Guest());
         // The MAC is used a third time but on "guest", and no error is expected because MACs are
         // compared within one network.
         c.networks[2].dhcp.static_leases = {Lease("c", kMAC, "10.20.0.20")};
       },
       {"networks[0].dhcp.static_leases[1].mac duplicates another static lease on network "
        "\"lan\"",
        "networks[0].dhcp.static_leases[1].ip duplicates another static lease on network "
        "\"lan\""}},
  });
}

TEST(NetworkDHCP, LeaseIdsAreUniqueAcrossNetworksAndRecorded) {
  config::Config cfg = Base();
  // "bad id" fails on its space, so it must show up in neither of the recorded sets.
  cfg.networks[0].dhcp.static_leases = {Lease("printer", "00:11:22:33:44:55", "192.168.10.20"),
                                        Lease("bad id", "00:11:22:33:44:56", "192.168.10.21")};
  cfg.networks.push_back(Guest());
  // This "printer" repeats the LAN's id on another network and is refused, while "cam" beside it
  // is still recorded.
  cfg.networks[2].dhcp.static_leases = {Lease("printer", "00:11:22:33:44:57", "10.20.0.20"),
                                        Lease("cam", "00:11:22:33:44:58", "10.20.0.21")};
  NetworkPassState state;
  Result result = WalkDHCP(cfg, state);
  EXPECT_EQ(result.errors,
            (std::vector<std::string>{
                "networks[0].dhcp.static_leases[1].id may contain only ASCII letters, digits, "
                "'-', '_' and '.'",
                "duplicate static lease id \"printer\""}));
  EXPECT_EQ(state.static_lease_ids, (std::unordered_set<std::string>{"cam", "printer"}));
  // "guest|printer" is absent: the key is written only for the lease that first took the id.
  EXPECT_EQ(state.static_lease_keys, (IdSet{"guest|cam", "lan|printer"}));
}

}  // namespace
}  // namespace corvane::validate
