/*
 * Exercises flag parsing from declaration to usage text, against one set of five flags covering
 * the four kinds. Declare binds the set to a Values object, and the tests then compare both the
 * Result and the variables written through it. Tests and table rows take a fresh Values, because
 * Parse changes it.
 */
#include "base/flags/flags.h"

#include <gtest/gtest.h>

namespace corvane::flags {
namespace {

// Only `apply` starts at a zero value, so the usage test sees both a shown and an omitted default.
struct Values {
  std::string listen = "127.0.0.1:8088";
  bool apply = false;
  bool init = true;
  int64_t sessions = 4;
  std::chrono::nanoseconds idle = std::chrono::minutes(30);
};

// The returned set points into `v`, not into itself, so returning it by value is fine as long as
// `v` outlives it.
FlagSet Declare(Values& v) {
  FlagSet set("corvane");
  set.String(&v.listen, "listen", "management API listen address");
  set.Bool(&v.apply, "network-apply", "apply plans");
  set.Bool(&v.init, "init-defaults", "initialize");
  set.Int(&v.sessions, "max-sessions", "maximum sessions");
  set.Duration(&v.idle, "idle-timeout", "idle timeout");
  return set;
}

TEST(FlagSet, ParsesTheSingleDashForms) {
  Values v;
  FlagSet set = Declare(v);
  // Mixes one and two dashes, and values after "=" with values in the next argument. "serve" ends
  // the flags, so the second "-listen" goes to `rest` and cannot overwrite the address.
  auto r = set.Parse({"-listen", "[::1]:9000", "--network-apply", "-init-defaults=false",
                      "-max-sessions=7", "--idle-timeout", "90s", "serve", "-listen", "x"});
  ASSERT_EQ(r.outcome, FlagSet::Outcome::kOk) << r.problem;
  EXPECT_EQ(v.listen, "[::1]:9000");
  EXPECT_TRUE(v.apply);
  EXPECT_FALSE(v.init);
  EXPECT_EQ(v.sessions, 7);
  EXPECT_EQ(v.idle, std::chrono::seconds(90));
  EXPECT_EQ(r.rest, (std::vector<std::string>{"serve", "-listen", "x"}));
  // Where each value stood, for a program that overwrites a secret one in its own argv.
  std::vector<std::string> at;
  for (const FlagSet::ValueAt& value : r.values) {
    at.push_back(value.name + " " + std::to_string(value.arg) + " " + std::to_string(value.offset));
  }
  // "-init-defaults=" is 15 bytes long, hence offset 15 in argument 3. A value standing in an
  // argument of its own has offset 0. "--network-apply" took no value and is absent.
  EXPECT_EQ(at, (std::vector<std::string>{"listen 1 0", "init-defaults 3 15", "max-sessions 4 14",
                                          "idle-timeout 6 0"}));
}

TEST(FlagSet, BooleanTakesNoSeparateValueAndDoubleDashEndsFlags) {
  Values v;
  FlagSet set = Declare(v);
  // "false" is not taken as the boolean's value. It is the first argument that is not a flag, so
  // parsing stops there and the "--" behind it is kept as ordinary text.
  auto r = set.Parse({"-network-apply", "false", "--", "-listen"});
  ASSERT_EQ(r.outcome, FlagSet::Outcome::kOk);
  EXPECT_TRUE(v.apply);
  EXPECT_EQ(r.rest, (std::vector<std::string>{"false", "--", "-listen"}));
  Values w;
  FlagSet other = Declare(w);
  // Here "--" comes while flags are still being read, so it is dropped and "-listen" after it is
  // left alone.
  auto after_dashes = other.Parse({"--", "-listen", "x"});
  EXPECT_EQ(after_dashes.rest, (std::vector<std::string>{"-listen", "x"}));
  EXPECT_EQ(w.listen, "127.0.0.1:8088");
}

TEST(FlagSet, Problems) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    const char* problem;
  };
  // "-idle-timeout=10" fails because a duration other than 0 needs a unit, and "---x" because at
  // most two dashes may lead. The help rows work since Declare defines neither "h" nor "help".
  const Case cases[] = {
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-listen"}, FlagSet::Outcome::kError, "flag needs an argument: -listen"},
      {{"-max-sessions", "x"},
       FlagSet::Outcome::kError,
       R"(invalid value "x" for flag -max-sessions: parse error)"},
      {{"-idle-timeout=10"},
       FlagSet::Outcome::kError,
       R"(invalid value "10" for flag -idle-timeout: parse error)"},
      {{"-network-apply=yes"},
       FlagSet::Outcome::kError,
       R"(invalid boolean value "yes" for -network-apply: parse error)"},
      {{"---x"}, FlagSet::Outcome::kError, "bad flag syntax: ---x"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
  };
  for (const Case& c : cases) {
    // Uses the first argument as the label, so each row needs at least one.
    SCOPED_TRACE(c.args[0]);
    Values v;
    FlagSet set = Declare(v);
    auto r = set.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.problem, c.problem);
  }
}

TEST(FlagSet, UsageListsFlagsInDeclarationOrder) {
  Values v;
  FlagSet set = Declare(v);
  // The default is quoted for text only, and `network-apply` shows none because false is a zero
  // value. Booleans have no type word after the name.
  EXPECT_EQ(set.Usage(),
            "Usage of corvane:\n"
            "  -listen string\n    \tmanagement API listen address (default \"127.0.0.1:8088\")\n"
            "  -network-apply\n    \tapply plans\n"
            "  -init-defaults\n    \tinitialize (default true)\n"
            "  -max-sessions int\n    \tmaximum sessions (default 4)\n"
            "  -idle-timeout duration\n    \tidle timeout (default 30m0s)\n");
}

}  // namespace
}  // namespace corvane::flags
