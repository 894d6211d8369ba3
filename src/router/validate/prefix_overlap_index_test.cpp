/*
 * Checks the index against a plain comparison of prefixes, after one small test of replacement and
 * of the family rules. The random test keeps a map beside the index, applies the same inserts to
 * both and compares their answers before each insert.
 */
#include "router/validate/prefix_overlap_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::validate {
namespace {

netaddr::Prefix P(std::string_view text) { return netaddr::ParsePrefix(text).value(); }

TEST(PrefixOverlapIndex, RepeatedIdReplacesItsPrefix) {
  PrefixOverlapIndex index;
  index.Insert("a", P("10.0.0.0/8"));
  index.Insert("a", P("192.168.0.0/16"));
  // This lies inside the first prefix of "a", so a hit would mean the old entry survived.
  EXPECT_TRUE(index.Overlapping(P("10.1.0.0/16")).empty());
  EXPECT_EQ(index.Overlapping(P("192.168.7.9/24")), (std::vector<std::string>{"a"}));
  // The families never meet, an IPv4-mapped IPv6 prefix included.
  EXPECT_TRUE(index.Overlapping(P("::ffff:192.168.0.0/112")).empty());
  EXPECT_TRUE(index.Overlapping(netaddr::Prefix{}).empty());
}

// IPv4, IPv6 (both halves of the address) and IPv4-mapped IPv6 prefixes, nested often.
netaddr::Prefix RandomPrefix(std::mt19937& rng) {
  // Only three values per varied byte, so equal and nested prefixes come up often.
  auto small = [&] { return static_cast<uint8_t>(rng() % 3); };
  switch (rng() % 3) {
    case 0:
      return netaddr::PrefixFrom(netaddr::AddrFrom4({10, small(), small(), small()}),
                                 4 + static_cast<int>(rng() % 29))
          .Masked();
    case 1: {
      std::array<uint8_t, 16> b{0xfd,    0, small(), 0, 0, 0, 0, small(),
                                small(), 0, 0,       0, 0, 0, 0, small()};
      return netaddr::PrefixFrom(netaddr::AddrFrom16(b), 4 + static_cast<int>(rng() % 125))
          .Masked();
    }
    default: {
      // Fifteen bytes are listed; the last one is zero. Lengths start at 96 so that masking keeps
      // the ff ff marker.
      std::array<uint8_t, 16> b{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, small(), small()};
      return netaddr::PrefixFrom(netaddr::AddrFrom16(b), 96 + static_cast<int>(rng() % 33))
          .Masked();
    }
  }
}

TEST(PrefixOverlapIndex, AgreesWithPairwiseOverlap) {
  // The fixed seed lets a failure be repeated.
  std::mt19937 rng(7);
  std::map<std::string, netaddr::Prefix> entries;
  PrefixOverlapIndex index;
  for (int i = 0; i < 2000; ++i) {
    const netaddr::Prefix prefix = RandomPrefix(rng);
    std::vector<std::string> want;
    // The map is walked in id order, so `want` is already sorted the way `got` is below.
    for (const auto& [id, other] : entries) {
      if (other.Overlaps(prefix)) want.push_back(id);
    }
    std::vector<std::string> got = index.Overlapping(prefix);
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want) << prefix.String();
    // Some ids come back with another prefix.
    const std::string id = std::to_string(rng() % 600);
    // With 2000 rounds over 600 ids, at least 1400 inserts replace an earlier prefix.
    entries.insert_or_assign(id, prefix);
    index.Insert(id, prefix);
  }
}

}  // namespace
}  // namespace corvane::validate
