/*
 * Checks the address and prefix rules against tables of literal texts and the exact answers or
 * messages they must give. Text enters through A and P, which turn it into netaddr values, or goes
 * straight to the functions that parse for themselves. Most tables set an accepted input beside a
 * near neighbour that is refused, so a shifted boundary shows up as one failing row. Default-built
 * values stand in for "no address" and "no prefix".
 */
#include "router/validate/addresses.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corvane::validate {
namespace {

// A text that does not parse is recorded as a failure naming it, and the default Addr is returned
// so the test runs on instead of reading an empty result.
netaddr::Addr A(std::string_view text) {
  auto addr = netaddr::ParseAddr(text);
  EXPECT_TRUE(addr.has_value()) << text;
  return addr.value_or(netaddr::Addr{});
}

netaddr::Prefix P(std::string_view text) {
  auto prefix = netaddr::ParsePrefix(text);
  EXPECT_TRUE(prefix.has_value()) << text;
  return prefix.value_or(netaddr::Prefix{});
}

TEST(ValidateAddressOrNetworkPrefix, AcceptsAddressesAndNetworkPrefixes) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"10.1.2.0/24", ""},
      {"10.1.2.3", ""},
      {"fe80::1%eth0", ""},
      {"2001:db8::/32", ""},
      {"10.1.2.3/24", "CIDR prefix must have host bits set to zero"},
      {"2001:db8::1/64", "CIDR prefix must have host bits set to zero"},
      {"", "is required"},
      {"router.example", "must be an IP address or CIDR prefix"},
      {"10.1.2.0/33", "must be an IP address or CIDR prefix"},
      {"fe80::%eth0/64", "must be an IP address or CIDR prefix"},
      {" 10.1.2.3", "must be an IP address or CIDR prefix"},
      {"010.1.2.3", "must be an IP address or CIDR prefix"},
  };
  for (const auto& c : cases) {
    auto got = ValidateAddressOrNetworkPrefix(c.text);
    EXPECT_EQ(got.has_value() ? "" : got.error().Text(), c.want) << c.text;
  }
}

TEST(ParseAddressOrNetworkPrefix, GivesHostOrMaskedPrefix) {
  EXPECT_EQ(ParseAddressOrNetworkPrefix("10.1.2.3"), P("10.1.2.3/32"));
  // The zone is dropped from the resulting host prefix.
  EXPECT_EQ(ParseAddressOrNetworkPrefix("fe80::1%eth0"), P("fe80::1/128"));
  EXPECT_EQ(ParseAddressOrNetworkPrefix("::ffff:10.1.2.3"), P("::ffff:10.1.2.3/128"));
  EXPECT_EQ(ParseAddressOrNetworkPrefix("10.1.2.0/24"), P("10.1.2.0/24"));
  // The parser masks host bits away, whereas the validator above refuses this same text.
  EXPECT_EQ(ParseAddressOrNetworkPrefix("10.1.2.3/24"), P("10.1.2.0/24"));
  // Unparsable text yields an invalid Prefix, so callers must test IsValid before using it.
  EXPECT_FALSE(ParseAddressOrNetworkPrefix("router").IsValid());
}

TEST(UsableAddresses, UnicastAllowsLinkLocalUpstreamDoesNot) {
  struct Case {
    const char* addr;
    bool unicast;
    bool upstream;
  };
  // The two columns differ just for link-local addresses, which serve as unicast but not as
  // upstream, in plain and in mapped form.
  const Case cases[] = {
      {"192.168.1.1", true, true},         {"2001:db8::1", true, true},
      {"169.254.1.1", true, false},        {"fe80::1", true, false},
      {"0.0.0.0", false, false},           {"::", false, false},
      {"127.0.0.1", false, false},         {"::1", false, false},
      {"224.0.0.1", false, false},         {"ff02::1", false, false},
      {"::ffff:127.0.0.1", false, false},  // judged by its IPv4 part
      {"::ffff:169.254.1.1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    netaddr::Addr addr = A(c.addr);
    EXPECT_EQ(UsableUnicastAddress(addr), c.unicast);
    // A gateway is held to the unicast column, so link-local gateways pass.
    EXPECT_EQ(UsableGatewayAddress(addr), c.unicast);
    EXPECT_EQ(UsableUpstreamAddress(addr), c.upstream);
  }
  EXPECT_FALSE(UsableUnicastAddress(netaddr::Addr{}));
  EXPECT_FALSE(UsableUpstreamAddress(netaddr::Addr{}));
}

TEST(UsableInternalNetworkPrefix, RefusesEmptyLengthAndUnusableNetworks) {
  for (std::string_view bad : {"0.0.0.0/0", "::/0", "127.0.0.0/8", "224.0.0.0/4", "0.0.0.0/8"}) {
    EXPECT_FALSE(UsableInternalNetworkPrefix(P(bad))) << bad;
  }
  for (std::string_view good : {"10.0.0.0/8", "169.254.0.0/16", "fd00::/64", "10.0.0.1/32"}) {
    EXPECT_TRUE(UsableInternalNetworkPrefix(P(good))) << good;
  }
  // Judged by the network address, not the address as written.
  EXPECT_FALSE(UsableInternalNetworkPrefix(P("127.0.0.1/8")));
  // An invalid prefix is refused like an unusable one.
  EXPECT_FALSE(UsableInternalNetworkPrefix(netaddr::Prefix{}));
}

TEST(IPv4NetworkBoundary, TrueOnlyForNetworkAndBroadcastOfShortPrefixes) {
  struct Case {
    const char* addr;
    const char* prefix;
    bool want;
  };
  const Case cases[] = {
      {"192.168.1.0", "192.168.1.0/24", true},   {"192.168.1.255", "192.168.1.0/24", true},
      {"192.168.1.255", "192.168.1.1/24", true},  // host bits of the prefix ignored
      {"192.168.1.1", "192.168.1.0/24", false},  {"192.168.2.0", "192.168.1.0/24", false},
      {"10.0.0.0", "10.0.0.0/30", true},         {"10.0.0.3", "10.0.0.0/30", true},
      {"10.0.0.0", "10.0.0.0/31", false},        {"10.0.0.1", "10.0.0.0/31", false},
      {"10.0.0.1", "10.0.0.1/32", false},        {"::ffff:192.168.1.0", "192.168.1.0/24", false},
      {"2001:db8::", "2001:db8::/64", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + " in " + c.prefix);
    EXPECT_EQ(IPv4NetworkBoundary(A(c.addr), P(c.prefix)), c.want);
    // Both functions must agree on every row.
    EXPECT_EQ(IPv4UsableHostBoundary(A(c.addr), P(c.prefix)), c.want);
  }
}

TEST(IPv4Broadcast, SetsEveryHostBit) {
  EXPECT_EQ(IPv4Broadcast(P("192.168.1.7/24")), A("192.168.1.255"));
  // Two host bits remain after /30, so .0 becomes .3; with /32 none remain and the address comes
  // back unchanged.
  EXPECT_EQ(IPv4Broadcast(P("10.0.0.0/30")), A("10.0.0.3"));
  EXPECT_EQ(IPv4Broadcast(P("10.0.0.0/8")), A("10.255.255.255"));
  EXPECT_EQ(IPv4Broadcast(P("0.0.0.0/0")), A("255.255.255.255"));
  EXPECT_EQ(IPv4Broadcast(P("10.1.2.3/32")), A("10.1.2.3"));
  // Neither an IPv6 prefix nor an invalid one has a broadcast address, which is reported as
  // nullopt.
  EXPECT_EQ(IPv4Broadcast(P("2001:db8::/64")), std::nullopt);
  EXPECT_EQ(IPv4Broadcast(netaddr::Prefix{}), std::nullopt);
}

TEST(SpecialPurposePrefixes, HoldsTheSeventeenBlocksInOrder) {
  const auto& table = SpecialPurposePrefixes();
  // ASSERT ends the test on a wrong size, before the fixed indexes below could read past the end.
  ASSERT_EQ(table.size(), 17u);
  EXPECT_EQ(table.front(), P("0.0.0.0/8"));
  EXPECT_EQ(table[1], P("100.64.0.0/10"));
  EXPECT_EQ(table[11], P("240.0.0.0/4"));
  EXPECT_EQ(table[12], P("::1/128"));
  EXPECT_EQ(table.back(), P("2001:db8::/32"));
  // Repeated calls must return the same table object, not one built afresh.
  EXPECT_EQ(&table, &SpecialPurposePrefixes());
}

}  // namespace
}  // namespace corvane::validate
