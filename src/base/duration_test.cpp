/*
 * Pins text-to-duration conversion in both directions through tables of literal inputs and exact
 * expected results. Parsing is checked for the nanosecond count it yields and for the full text of
 * its errors; formatting is checked from a raw count to text. Rows at both ends of the int64 range
 * guard the overflow handling.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

using std::chrono::nanoseconds;

TEST(ParseDuration, AcceptsStandardSyntax) {
  struct Case {
    std::string_view in;
    int64_t want;
  };
  // The rows cover both code points for micro, U+00B5 and U+03BC. In "1h1m1s1ms1us1ns" the parts
  // add up: 3600 + 60 + 1 = 3661 s, followed by 001 001 001 ns. The lowest value is spelled as
  // -max - 1 because its magnitude does not fit an int64 literal.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"30m", 1'800'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"-1.5s", -1'500'000'000},
      {"100ns", 100},
      {"3us", 3'000},
      {"3\u00b5s", 3'000},
      {"3\u03bcs", 3'000},
      {"250ms", 250'000'000},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001},
      {"9223372036854775807ns", 9'223'372'036'854'775'807},
      {"-9223372036854775808ns", -9'223'372'036'854'775'807 - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    // Stops at a failed row, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->count(), c.want);
  }
}

TEST(ParseDuration, RejectsWithExactText) {
  struct Case {
    std::string_view in, want;
  };
  // A unit runs on until the next number, so "5 m" reports " m" with its space. 3000000h is
  // 1.08e19 ns, above the int64 maximum of about 9.22e18.
  const Case cases[] = {
      {"abc", R"(time: invalid duration "abc")"},
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"12", R"(time: missing unit in duration "12")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"5 m", R"(time: unknown unit " m" in duration "5 m")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(FormatDuration, PrintsHoursMinutesSeconds) {
  struct Case {
    int64_t in;
    std::string_view want;
  };
  // The last row has no positive counterpart in int64, so it fails for an implementation that
  // simply negates the count first.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'500, "1.5\u00b5s"},
      {500'000'000, "500ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {60'000'000'000, "1m0s"},
      {900'000'000'000, "15m0s"},
      {5'400'000'000'000, "1h30m0s"},
      {86'400'000'000'000, "24h0m0s"},
      {-90'000'000'000, "-1m30s"},
      {-9'223'372'036'854'775'807 - 1, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(nanoseconds(c.in)), c.want);
  }
}

}  // namespace
}  // namespace corvane::base
