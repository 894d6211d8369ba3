#include "host/httpclient/public_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::httpclient {
namespace {

struct AddressCase {
  const char* address;
  bool want;
};

void Check(const std::vector<AddressCase>& cases, const std::vector<netaddr::Prefix>& translators = {}) {
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.address);
    auto address = netaddr::ParseAddr(c.address);
    ASSERT_TRUE(address) << address.error().Text();
    EXPECT_EQ(IsPublicAddress(*address, translators), c.want);
  }
}

TEST(IsPublicAddress, RefusesEverySpecialRangeAndAcceptsTheirNeighbours) {
  Check({
      // One address inside each of the 17 special-use prefixes, in table order.
      {"0.1.2.3", false},
      {"100.64.0.1", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"192.0.0.8", false},
      {"192.0.2.2", false},
      {"192.88.99.1", false},
      {"198.18.0.1", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.251", false},
      {"240.0.0.1", false},
      {"::1", false},
      {"fc00::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      // Private, unspecified and broadcast.
      {"10.0.0.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.10", false},
      {"0.0.0.0", false},
      {"::", false},
      {"255.255.255.255", false},
      {"fd12::1", false},
      // Just outside the ranges.
      {"100.128.0.1", true},
      {"198.20.0.1", true},
      {"172.32.0.1", true},
      {"192.0.1.255", true},
      {"8.8.8.8", true},
      {"2606:4700::1111", true},
      {"2002::1", true},
      // IPv4-mapped forms are judged as IPv4.
      {"::ffff:10.0.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true},
  });
}

TEST(IsPublicAddress, JudgesNAT64AddressesByTheIPv4AddressTheyCarry) {
  Check({
      {"64:ff9b::a00:1", false},          // 10.0.0.1 through the well-known prefix
      {"64:ff9b::7f00:1", false},         // 127.0.0.1
      {"64:ff9b::c0a8:10a", false},       // 192.168.1.10
      {"64:ff9b::808:808", true},         // 8.8.8.8 stays allowed
      {"64:ff9b:1::a00:1", false},        // local-use prefix, /96 embedding
      {"64:ff9b:1:ab::808:808", true},    // 8.8.8.8 in the local-use prefix
  });
  // A configured translator prefix counts only where it is given.
  const std::vector<netaddr::Prefix> site = {*netaddr::ParsePrefix("2001:470:1:2::/96")};
  Check({{"2001:470:1:2::a00:1", true}});
  Check({{"2001:470:1:2::a00:1", false}, {"2001:470:1:2::808:808", true}}, site);
  const std::vector<netaddr::Prefix> at64 = {*netaddr::ParsePrefix("2001:470:9::/64")};
  // RFC 6052 /64: the IPv4 octets follow bit 72, skipping bits 64 to 71.
  Check({{"2001:470:9:0:a:0:100::", false}, {"2001:470:9:0:8:808:800::", true}}, at64);
  // Inside the local-use prefix, the router's own translator at /48 is judged at /48.
  const std::vector<netaddr::Prefix> local48 = {*netaddr::ParsePrefix("64:ff9b:1::/48")};
  Check({{"64:ff9b:1:a00:1:0:808:808", false}}, local48);
  Check({{"64:ff9b:1:a00:1:0:808:808", true}});
}

}  // namespace
}  // namespace corvane::httpclient
