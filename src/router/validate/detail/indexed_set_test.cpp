/*
 * Checks a set that is built over a vector and given its entries by index. Insert returns false
 * when the entry at that index equals one inserted before, and Contains looks a text up without an
 * index. The same list runs under a constant hash and a standard one.
 */
#include "router/validate/detail/indexed_set.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::validate::detail {
namespace {

// Every entry in one probe chain with one tag: only the comparison of entries can tell
// them apart, and a free slot must still end each search.
struct OneHash {
  size_t operator()(std::string_view) const { return 0x1234'5678'0000'0007ULL; }
};

struct ViewHash {
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <class Hash>
std::vector<size_t> Repeats(const std::vector<std::string>& entries) {
  IndexedSet<std::vector<std::string>, Hash> set(entries, entries.size());
  std::vector<size_t> repeats;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!set.Insert(i)) repeats.push_back(i);
  }
  EXPECT_TRUE(set.Contains(std::string_view("b")));
  EXPECT_FALSE(set.Contains(std::string_view("absent")));
  return repeats;
}

TEST(IndexedSet, FindsRepeatsByEntryEvenWhenAllHashesCollide) {
  const std::vector<std::string> entries = {"a", "b", "a", "c", "b", "b", "d", "c"};
  // Index 2 repeats "a" from 0, 4 and 5 repeat "b" from 1, and 7 repeats "c" from 3. Equality
  // decides, so the hash must not change this list.
  const std::vector<size_t> want = {2, 4, 5, 7};
  EXPECT_EQ(Repeats<OneHash>(entries), want);
  EXPECT_EQ(Repeats<ViewHash>(entries), want);
}

TEST(IndexedSet, HoldsAsManyEntriesAsItWasSizedFor) {
  std::vector<std::string> entries;
  // Indexes 3000 to 4999 give name-0 to name-1999 again, hence the 2000 repeats expected below.
  for (int i = 0; i < 5000; ++i) entries.push_back("name-" + std::to_string(i % 3000));
  IndexedSet<std::vector<std::string>, ViewHash> set(entries, entries.size());
  size_t repeats = 0;
  for (size_t i = 0; i < entries.size(); ++i) repeats += set.Insert(i) ? 0 : 1;
  EXPECT_EQ(repeats, 2000u);
  EXPECT_TRUE(set.Contains(std::string_view("name-2999")));
  EXPECT_FALSE(set.Contains(std::string_view("name-3000")));
}

}  // namespace
}  // namespace corvane::validate::detail
