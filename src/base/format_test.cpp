/*
 * Pins the exact text that Sprintf, Quote and FormatFloat produce, comparing whole strings so that
 * a change in spacing, escaping or digits fails. Quote and FormatFloat run through tables of
 * inputs, with a trace that names the row that mismatched.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace corvane::base {
namespace {

TEST(Sprintf, FillsEachVerb) {
  using namespace std::chrono_literals;
  Error cause("exit status 1");
  EXPECT_EQ(Sprintf("%s %d %v %w %q %%", "a", -7, 1.5, cause, "b c"),
            "a -7 1.5 exit status 1 \"b c\" %");
  // The unsigned value is above int64's greatest, so it prints right only while unsigned arguments
  // keep a kind of their own.
  EXPECT_EQ(Sprintf("%v|%v|%v|%v", true, uint64_t{18446744073709551615U}, 90min, cause),
            "true|18446744073709551615|1h30m0s|exit status 1");
  EXPECT_EQ(Sprintf("%d", int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
}

TEST(Sprintf, MarksMisfitsInsteadOfFailing) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(text=x)");
  EXPECT_EQ(Sprintf("%s and %s", "a"), "a and %!s(MISSING)");
  EXPECT_EQ(Sprintf("a", 1), "a%!(EXTRA int=1)");
  EXPECT_EQ(Sprintf("100%"), "100%");
}

TEST(Quote, EscapesLikeTheMessageTemplates) {
  struct Case {
    std::string_view in, want;
  };
  // The row that starts with a NUL passes its length, since a view built from the bare literal
  // would end there.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},
      {"\u00a0\u2028", R"("\u00a0\u2028")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0001F600", "\"\U0001F600\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(FormatFloat, ShortestForm) {
  struct Case {
    double in;
    std::string_view want;
  };
  // Rows straddle both switches to exponent form: 123456 (exponent 5) against 1e6, and 0.0001
  // (exponent -4) against 0.00001.
  const Case cases[] = {
      {0, "0"},           {1, "1"},           {-2.5, "-2.5"},      {0.1, "0.1"},
      {123456, "123456"}, {1e6, "1e+06"},     {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1.5e-7, "1.5e-07"}, {1e21, "1e+21"},
      {1e100, "1e+100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
  }
}

}  // namespace
}  // namespace corvane::base
