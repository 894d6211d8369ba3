/*
 * Runs accepted and refused values through one table and compares the whole error text, which pins
 * how %q escapes too.
 */
#include "base/line_value.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::base {
namespace {

TEST(CheckLineValue, RefusesEachLineBreakAndNul) {
  struct Case {
    // Not a plain literal, which would cut the NUL case down to "a".
    std::string value;
    const char* want;  // empty: accepted
  };
  const Case cases[] = {
      {"eth0", ""},
      {"tab\tand space", ""},
      {"a\nb", R"(name "a\nb" contains unsafe characters)"},
      {"a\rb", R"(name "a\rb" contains unsafe characters)"},
      {std::string("a\0b", 3), R"(name "a\x00b" contains unsafe characters)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto ok = CheckLineValue("name", c.value);
    if (*c.want == '\0') {
      EXPECT_TRUE(ok) << ok.error().Text();
    } else {
      // Stops here on success, as error() needs a result that failed.
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace corvane::base
