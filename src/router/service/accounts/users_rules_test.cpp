/*
 * Pins the rules for role and user names through plain calls on literals, with no store behind
 * them.
 */
#include <gtest/gtest.h>

#include "router/service/accounts/users.h"

namespace corvane::service {
namespace {

TEST(NormalizeRole, ReadsAdminAsAdministratorAndPassesTheRest) {
  EXPECT_EQ(NormalizeRole(" Admin "), "administrator");
  EXPECT_EQ(NormalizeRole("OPERATOR"), "operator");
  EXPECT_EQ(NormalizeRole(" root "), "root");
  // Passing a role through normalisation does not make it known, and the check itself reads no
  // shorthand: "admin" counts only once it is normalised.
  EXPECT_FALSE(IsKnownRole("root"));
  EXPECT_FALSE(IsKnownRole("admin"));
}

TEST(CheckUsernamePattern, AcceptsOnlyThePattern) {
  struct Case {
    const char* name;
    bool ok;
  };
  // The literal with the two non-ASCII bytes is split because "b" is a hex digit and would
  // otherwise join the escape before it.
  const Case cases[] = {{"bob.smith-2", true},
                        {"abc", true},
                        {"ab", false},
                        {"-bob", false},
                        {".bob", false},
                        {"_bob", false},
                        {"bob smith", false},
                        {"b\xc3\xb6"
                         "b",
                         false},
                        {"9_a", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CheckUsernamePattern(c.name);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_EQ(got.error().Text(),
                "username must be 3-64 characters and use letters, numbers, dots, dashes, or "
                "underscores");
    }
  }
  // The upper bound from both sides: 64 passes, 65 fails.
  EXPECT_TRUE(CheckUsernamePattern(std::string(64, 'a')).has_value());
  EXPECT_FALSE(CheckUsernamePattern(std::string(65, 'a')).has_value());
  EXPECT_EQ(NormalizeUsername("  Bob.Smith-2 "), "bob.smith-2");
}

}  // namespace
}  // namespace corvane::service
