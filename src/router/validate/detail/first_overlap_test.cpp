/*
 * Checks the splitting of port ranges into blocks, then the overlap index built on them. Random
 * ranges are compared with a plain pairwise search, and hand-picked IPv6 prefixes cover nesting.
 */
#include "router/validate/detail/first_overlap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace corvane::validate::detail {
namespace {

TEST(PortBlocks, CoverTheRangeExactly) {
  struct Case {
    int start, end;
    size_t blocks;
  };
  // 1 to 65535 needs 16 blocks, of sizes 1, 2, 4 and so on up to 32768, because each start allows
  // only a run as long as its alignment.
  for (const Case& c : std::vector<Case>{
           {1, 1, 1}, {0, 65535, 1}, {1, 65535, 16}, {8000, 9000, 7}, {5, 4, 0}, {0, 65536, 0}}) {
    SCOPED_TRACE(testing::Message() << c.start << "-" << c.end);
    const std::vector<BitBlock> blocks = PortBlocks(c.start, c.end);
    EXPECT_EQ(blocks.size(), c.blocks);
    // Each block must start where the previous one ended, which rules out gaps, overlaps and
    // disorder.
    int64_t next = c.start;
    for (const BitBlock& b : blocks) {
      EXPECT_EQ(static_cast<int64_t>(b.hi >> 48), next);
      next += int64_t{1} << (16 - b.bits);
    }
    if (!blocks.empty()) {
      EXPECT_EQ(next, c.end + 1);
    }
  }
}

// Against the pairwise walk it replaces: the first earlier range that shares a value.
TEST(FirstOverlap, FindsTheEarliestOverlappingRange) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    FirstOverlap index;
    std::vector<std::pair<int, int>> ranges;
    std::uniform_int_distribution<int> port(1, 300);
    for (int k = 0; k < 60; ++k) {
      int a = port(random);
      int b = port(random);
      if (a > b) std::swap(a, b);
      std::optional<uint32_t> want;
      for (size_t j = 0; j < ranges.size() && !want; ++j) {
        if (ranges[j].first <= b && a <= ranges[j].second) want = static_cast<uint32_t>(j);
      }
      std::optional<uint32_t> got;
      const std::vector<BitBlock> blocks = PortBlocks(a, b);
      for (const BitBlock& block : blocks) {
        auto found = index.Find(block);
        // Each block of a range may meet a different earlier entry, so the smallest number over
        // all blocks is the range's answer.
        if (found && (!got || *found < *got)) got = found;
      }
      ASSERT_EQ(got, want) << a << "-" << b;
      // Recording comes after the lookup, or the range would find itself.
      for (const BitBlock& block : blocks) index.Record(block, static_cast<uint32_t>(k));
      ranges.emplace_back(a, b);
    }
  }
}

TEST(FirstOverlap, PrefixesNestOrAreDisjoint) {
  FirstOverlap index;
  auto block = [](const char* text) { return PrefixBlock(*netaddr::ParsePrefix(text)); };
  EXPECT_EQ(index.Find(block("fd00:1::/48")), std::nullopt);
  index.Record(block("fd00:1:0:100::/56"), 0);
  index.Record(block("fd00::/16"), 1);
  index.Record(block("fd00:1::/48"), 2);
  EXPECT_EQ(index.Find(block("fd00:1::/48")), 0U);    // a narrower earlier one inside it
  // The third group is 3, not 0, so the /48 does not hold this prefix and the /16, number 1, does.
  EXPECT_EQ(index.Find(block("fd00:1:3::/64")), 1U);  // only the wider ones contain it
  EXPECT_EQ(index.Find(block("fd01::/48")), std::nullopt);
}

}  // namespace
}  // namespace corvane::validate::detail
