/*
 * Feeds one table of texts to CollapseSpace and reuses each row for IsCollapsedAscii, so that a
 * new row tests both without a second expected value. A row reaches the block-wise pass only if it
 * is longer than 32 bytes and needs a change other than at its ends, since other texts are copied
 * before that.
 */
#include "base/space.h"

#include <gtest/gtest.h>

#include <algorithm>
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
      {"wide space between words", "a\u2003b\u3000c\u1680d\u0085e", "a b c d e"},
      {"blank then wide space", "a \u00a0b", "a b"},
      {"wide characters beside space kept", "\u00a9 2026 \u2019a\u2014b \u3001",
       "\u00a9 2026 \u2019a\u2014b \u3001"},
      {"lead byte without its continuation", "a\xe2\x80 b\xc2", "a\xe2\x80 b\xc2"},
      {"wide space at the end", "a b\u202f", "a b"},
      // Past the first 32 bytes the text is looked at a block at a time.
      {"runs in later blocks",
       "one two three four five six seven eight nine ten\n\televen  twelve thirteen "
       "fourteen fifteen sixteen seventeen\u2003eighteen nineteen twenty \x01 end",
       "one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
       "fifteen sixteen seventeen eighteen nineteen twenty \x01 end"},
      {"wide non-space characters in later blocks",
       "a  b \u2019quoted\u2019 and \u00a9 2026, and \u2014 dashes \u2014 and more words",
       "a b \u2019quoted\u2019 and \u00a9 2026, and \u2014 dashes \u2014 and more words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CollapseSpace(c.in), c.want);
    // The cast comes first: where char is signed, a byte such as 0xE9 is negative and would pass
    // for ASCII.
    const bool ascii =
        std::ranges::all_of(c.in, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    // Holds only for ASCII that comes back unchanged: "a b c" and "" expect true, "a\tb" expects
    // false because it becomes "a b".
    EXPECT_EQ(IsCollapsedAscii(c.in), ascii && c.in == c.want);
  }
}

}  // namespace
}  // namespace corvane::base
