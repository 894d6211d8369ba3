/*
 * Pins how addresses, interface names and neighbours map to configured networks. One shared
 * configuration holds the overlaps and unusable entries, and the address and neighbour tables run
 * each row through both the scanning function and the NetworkMembership index. A rule changed in
 * only one of the two shows up as a failing row.
 */
#include "router/service/ids/membership.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "devices/neighbors/neighbors.h"

namespace corvane::service {
namespace {

// All four parameters are strings, so swapped arguments would compile; the order is id, interface,
// role, cidr.
config::NetworkConfig Network(std::string id, std::string interface, std::string role,
                              std::string cidr) {
  config::NetworkConfig n;
  n.id = std::move(id);
  n.interface.name = std::move(interface);
  n.interface.role = std::move(role);
  n.cidr = std::move(cidr);
  return n;
}

// A WAN and a LAN, a LAN that overlaps the first, an IPv6 LAN, networks that no address
// can land in, and a wide network before a narrower one inside it.
config::Config Networks() {
  // The order of entries is part of the fixture: "lan" stands before "lan-wide" and "early-wide"
  // before "late-narrow", so the overlap rows cover both a narrow and a wide prefix coming first.
  // The /33 exceeds the 32 bits of IPv4 and does not parse.
  config::Config cfg;
  cfg.networks = {
      Network("wan", "eth0", "wan", "192.0.2.0/24"),
      Network("broken", "eth9", "lan", "192.168.1.0/33"),
      Network("no-cidr", "eth8", "lan", ""),
      Network("lan", " eth1 ", " lan ", "192.168.1.1/24"),
      Network("lan-wide", "eth2", "lan", "192.168.0.0/16"),
      Network("lan6", "eth3", "lan", "fd00::/64"),
      Network("spaced-cidr", "eth4", "lan", " 10.9.0.0/16"),
      Network("wan-upper", "eth5", "WAN", "198.51.100.0/24"),
      Network("early-wide", "eth10", "lan", "10.20.0.0/16"),
      Network("late-narrow", "eth11", "lan", "10.20.5.0/24"),
  };
  return cfg;
}

// The index of NetworkMembership answers every case alike.
TEST(NetworkIDForIP, FirstNonWANNetworkContainingTheAddress) {
  const config::Config cfg = Networks();
  // The index keeps pointers and views into cfg, so cfg is declared first and left unchanged
  // afterwards.
  const NetworkMembership index(cfg);
  struct Case {
    const char* name;
    std::string ip, want;
  } cases[] = {
      {"wan network never", "192.0.2.7", ""},
      {"trimmed, host bits in cidr", " 192.168.1.7 ", "lan"},
      {"overlap: first in order", "192.168.1.200", "lan"},
      {"only the wider one", "192.168.7.1", "lan-wide"},
      {"overlap: a wider one first in order", "10.20.5.1", "early-wide"},
      {"ipv6", "fd00::1234", "lan6"},
      {"ipv4-mapped in no ipv4 prefix", "::ffff:192.168.1.7", ""},
      {"zone in no prefix", "fd00::1%eth3", ""},
      {"not an address", "printer.lan", ""},
      {"cidr is not trimmed", "10.9.0.1", ""},
      {"role compared as stored", "198.51.100.1", "wan-upper"},
      {"outside every network", "172.16.0.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NetworkIDForIP(c.ip, cfg), c.want);
    EXPECT_EQ(index.NetworkIDForIP(c.ip), c.want);
  }
}

TEST(NetworkInterfaceRole, FirstNetworkByTrimmedName) {
  config::Config cfg = Networks();
  // Shares its trimmed name with " eth1 " of the fixture, which comes earlier, so "guest" must not
  // be returned.
  cfg.networks.push_back(Network("second-eth1", "eth1", "guest", "10.1.0.0/24"));
  EXPECT_EQ(NetworkInterfaceRole("eth1", cfg), "lan");
  EXPECT_EQ(NetworkInterfaceRole(" eth0\t", cfg), "wan");
  EXPECT_EQ(NetworkInterfaceRole("ETH0", cfg), "");
  EXPECT_EQ(NetworkInterfaceRole("  ", cfg), "");
  EXPECT_EQ(NetworkInterfaceRole("eth7", cfg), "");
}

TEST(DeviceInventoryNetworkIDForNeighbor, WANInterfaceOrAddress) {
  config::Config cfg = Networks();
  // A later network of the same interface name does not change its role.
  cfg.networks.push_back(Network("second-eth0", " eth0", "lan", "10.2.0.0/24"));
  // Built only after the push_back, which may move the networks and would leave an earlier index
  // pointing at freed memory.
  const NetworkMembership index(cfg);
  struct Case {
    const char* name;
    std::string interface, ip, want;
  } cases[] = {
      {"seen on the WAN interface", "eth0", "192.168.1.9", ""},
      {"trimmed WAN interface name", " eth0 ", "10.2.0.5", ""},
      {"unknown interface", "wlan7", "192.168.1.9", "lan"},
      {"LAN interface", "eth1", "fd00::9", "lan6"},
      {"no interface", "", "192.168.7.7", "lan-wide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    neighbors::Neighbor n;
    n.interface = c.interface;
    n.ip = c.ip;
    EXPECT_EQ(DeviceInventoryNetworkIDForNeighbor(cfg, n), c.want);
    EXPECT_EQ(index.NetworkIDForNeighbor(n), c.want);
  }
}

// Every row leaves the cidr empty, so a network counts here without one. The role is trimmed
// before the comparison, which rejects " wan ", but letter case still matters, so "Wan" is
// counted.
TEST(IsDeviceInventoryNetwork, NeedsAnIDAndNoWANRole) {
  struct Case {
    const char* name;
    config::NetworkConfig network;
    bool want;
  } cases[] = {
      {"lan", Network("lan", "eth1", "lan", ""), true},
      {"no role", Network("x", "eth1", "", ""), true},
      {"wan", Network("wan", "eth0", " wan ", ""), false},
      {"role case counts", Network("w", "eth0", "Wan", ""), true},
      {"blank id", Network("  ", "eth1", "lan", ""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDeviceInventoryNetwork(c.network), c.want);
  }
}

}  // namespace
}  // namespace corvane::service
