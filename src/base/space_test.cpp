#include "base/space.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::base {
namespace {

TEST(CollapseSpace, Cases) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"collapsed already", "a b c", "a b c"},
      {"empty", "", ""},
      {"only space", " \t\u2003 ", ""},
      {"ends and runs", "  a \t b\u00a0c\n", "a b c"},
      {"double blank", "a  b", "a b"},
      {"tab alone", "a\tb", "a b"},
      {"invalid bytes kept", " \xff  \xfe ", "\xff \xfe"},
      {"non-ASCII words", "caf\u00e9  cr\u00e8me", "caf\u00e9 cr\u00e8me"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CollapseSpace(c.in), c.want);
    // Every case that collapses to itself here is ASCII.
    EXPECT_EQ(IsCollapsedAscii(c.in), c.in == c.want);
  }
}

}  // namespace
}  // namespace corvane::base
