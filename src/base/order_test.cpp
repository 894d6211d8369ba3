#include "base/order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvane::base {
namespace {

TEST(StableSortIndirect, KeepsTheOrderOfAStableSort) {
  struct Item {
    int key;
    std::string name;
    bool operator==(const Item&) const = default;
  };
  const auto less = [](const Item& a, const Item& b) { return a.key < b.key; };
  for (const int n : {0, 1, 2, 7, 300}) {
    std::vector<Item> items;
    // Few keys, so that most items tie and only stability orders them.
    for (int i = 0; i < n; ++i) items.push_back({(i * 7919) % 5, "item-" + std::to_string(i)});
    std::vector<Item> want = items;
    std::stable_sort(want.begin(), want.end(), less);
    StableSortIndirect(items, less);
    EXPECT_EQ(items, want) << n;
  }
}

TEST(Occurrences, CountsEqualKeysInIndexOrder) {
  const std::vector<std::string> keys = {"a", "b", "a", "", "a", "b", "c", ""};
  const auto key_at = [&](size_t i) -> const std::string& { return keys[i]; };
  const std::vector<uint32_t> want = {1, 1, 2, 1, 3, 2, 1, 2};
  EXPECT_EQ(Occurrences(keys.size(), key_at), want);
  // Every key on one hash: equal hashes alone must not count as equal keys.
  EXPECT_EQ(Occurrences(keys.size(), key_at, [](std::string_view) { return size_t{7}; }), want);
  EXPECT_TRUE(Occurrences(0, key_at).empty());
}

}  // namespace
}  // namespace corvane::base
