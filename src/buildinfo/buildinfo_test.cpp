/*
 * Checks that a version is shown with its blanks trimmed, a fallback when nothing is left, and a
 * single lower-case "v" in front.
 */
#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::buildinfo {
namespace {

TEST(DisplayVersionOf, PrefixesOneV) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Trimming comes before the prefix test, so " v2.0.0 " gains no second "v"; a capital "V" does
  // not count as the prefix.
  const std::vector<Case> cases = {
      {"plain", "1.4.2", "v1.4.2"},
      {"empty", "", "v0.1.0"},
      {"blank", " \t\n", "v0.1.0"},
      {"already prefixed", "v2.0.0", "v2.0.0"},
      {"surrounding blanks", "  1.4.2\n", "v1.4.2"},
      {"prefixed with blanks", " v2.0.0 ", "v2.0.0"},
      {"upper-case V", "V2.0.0", "vV2.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DisplayVersionOf(c.in), c.want);
  }
}

}  // namespace
}  // namespace corvane::buildinfo
