#include "config/detail/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::config::detail {
namespace {

TEST(DomainName, StableAfterOnePass) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {" Example.COM. ", "example.com"},
      {"..a.b..", "a.b"},
      {". foo", "foo"},
      {" . foo . ", "foo"},
      {"...", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DomainName(c.in), c.want);
    EXPECT_EQ(DomainName(DomainName(c.in)), c.want);
  }
}

// The in-place list rules scan eight bytes at a time: an upper-case letter or a non-ASCII
// rune must be found in every position, in the word loop and in the tail.
TEST(DomainList, LowersEveryPositionAndRune) {
  std::vector<std::string> list = {
      "abcdefgZ.example",    // upper case at the end of the first word
      "abcdefghijklmnoQ",    // at the end of the second word
      "abcdefghijklmnopqR",  // in the tail
      "@[`{Az.example",      // the bytes around 'A' and 'Z' stay
      " .ÄBC.Example. ",     // non-ASCII: the Unicode path
      "already.normal.example", "",
  };
  DomainList(list);
  EXPECT_EQ(list, (std::vector<std::string>{"abcdefgz.example", "abcdefghijklmnoq",
                                            "abcdefghijklmnopqr", "@[`{az.example", "äbc.example",
                                            "already.normal.example", ""}));

  std::vector<std::string> lowered = {"  MiXeD Case  ", "ÉCOLE", "\t"};
  LowerList(lowered);
  EXPECT_EQ(lowered, (std::vector<std::string>{"mixed case", "école", ""}));
}

}  // namespace
}  // namespace corvane::config::detail
