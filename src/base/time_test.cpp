/*
 * Checks calendar time by comparing results with instants worked out beforehand. Most tests walk a
 * table whose rows give an input and the expected result, and a trace names the row in any
 * failure. The formatter serves as a readable probe for the others: parsed, shifted and truncated
 * times are compared as RFC 3339 text, so a fault in formatting shows up in several tests at once.
 * Two kinds of equality matter throughout: the same instant, and the same instant with the same
 * offset. The tests share one constant and keep no state, so their order does not matter.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace corvane::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The shared instant: 20'802 whole days after 1970-01-01 make 1'797'292'800 seconds, and 06:03:01
// adds 21'781. The expected texts below depend on it, so changing it means reworking them.
constexpr int64_t kUnix20261215 = 1'797'314'581;  // 2026-12-15T06:03:01Z

// Seconds are counted from year 1, so the Unix epoch is not the zero time: 719'162 days of 86'400
// seconds lie between them. FromUnix(-62'135'596'800) lands exactly on zero, while FromUnix(0)
// holds a large positive count.
TEST(Time, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.UnixSeconds(), -62'135'596'800);
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time::FromUnix(-62'135'596'800).IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

// Each time goes through all three formatters, because they treat the fraction differently: one
// drops trailing zeros, one drops the fraction and one always writes three digits.
TEST(FormatRFC3339, Cases) {
  struct Case {
    std::string name;
    Time t;
    std::string nano, whole, millis;
  };
  // Fractions are cut, not rounded: 999'999'999 ns gives .999 in milliseconds, so a log line
  // cannot show the next second too early. In() changes only the clock reading: with 19'800 s (5 h
  // 30 min), 06:03:01Z reads 11:33:01+05:30. A negative offset applies its sign to hours and
  // minutes together, so -05:30 gives 00:33:01, and -08:00 moves the date back to the 14th.
  const Case cases[] = {
      {"zero time", Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z",
       "0001-01-01T00:00:00.000Z"},
      {"unix epoch", Time::FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z",
       "1970-01-01T00:00:00.000Z"},
      {"before the epoch", Time::FromUnix(-1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z",
       "1969-12-31T23:59:59.000Z"},
      {"half second", Time::FromUnix(kUnix20261215, 500'000'000), "2026-12-15T06:03:01.5Z",
       "2026-12-15T06:03:01Z", "2026-12-15T06:03:01.500Z"},
      {"trailing zeros dropped", Time::FromUnix(kUnix20261215, 120'000'000),
       "2026-12-15T06:03:01.12Z", "2026-12-15T06:03:01Z", "2026-12-15T06:03:01.120Z"},
      {"one nanosecond", Time::FromUnix(kUnix20261215, 1), "2026-12-15T06:03:01.000000001Z",
       "2026-12-15T06:03:01Z", "2026-12-15T06:03:01.000Z"},
      {"nine digits", Time::FromUnix(kUnix20261215, 123'456'789), "2026-12-15T06:03:01.123456789Z",
       "2026-12-15T06:03:01Z", "2026-12-15T06:03:01.123Z"},
      {"millis truncate", Time::FromUnix(kUnix20261215, 999'999'999),
       "2026-12-15T06:03:01.999999999Z", "2026-12-15T06:03:01Z", "2026-12-15T06:03:01.999Z"},
      {"positive offset", Time::FromUnix(kUnix20261215).In(3600), "2026-12-15T07:03:01+01:00",
       "2026-12-15T07:03:01+01:00", "2026-12-15T07:03:01.000+01:00"},
      {"half-hour offset", Time::FromUnix(kUnix20261215, 250'000'000).In(19'800),
       "2026-12-15T11:33:01.25+05:30", "2026-12-15T11:33:01+05:30",
       "2026-12-15T11:33:01.250+05:30"},
      {"negative offset", Time::FromUnix(kUnix20261215).In(-(5 * 3600 + 30 * 60)),
       "2026-12-15T00:33:01-05:30", "2026-12-15T00:33:01-05:30", "2026-12-15T00:33:01.000-05:30"},
      {"negative offset crosses the day", Time::FromUnix(kUnix20261215).In(-8 * 3600),
       "2026-12-14T22:03:01-08:00", "2026-12-14T22:03:01-08:00", "2026-12-14T22:03:01.000-08:00"},
      {"largest offset", Time::FromUnix(0).In(23 * 3600 + 59 * 60), "1970-01-01T23:59:00+23:59",
       "1970-01-01T23:59:00+23:59", "1970-01-01T23:59:00.000+23:59"},
      {"UTC of an offset time", Time::FromUnix(kUnix20261215).In(3600).UTC(),
       "2026-12-15T06:03:01Z", "2026-12-15T06:03:01Z", "2026-12-15T06:03:01.000Z"},
      {"year 9999", Time::FromUnix(253'402'300'799, 999'999'999), "9999-12-31T23:59:59.999999999Z",
       "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999Z"},
      {"leap day", Time::FromUnix(1'709'208'000), "2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z",
       "2024-02-29T12:00:00.000Z"},
  };
  // The trace puts the row's name into each failure message, as the assertions sit on the same
  // lines for all rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.whole);
    EXPECT_EQ(FormatRFC3339Millis(c.t), c.millis);
  }
}

// Each text is checked by its parts and then formatted again, which shows what the parser
// normalises: letter case, trailing zeros and a zero offset.
TEST(ParseRFC3339, Accepts) {
  struct Case {
    std::string name, in;
    int64_t unix_seconds;
    int32_t nanos;
    int32_t offset;
    std::string formatted;  // FormatRFC3339Nano of the result
  };
  // The parser subtracts the written offset to reach the instant: 2026-12-16T06:02:01+23:59 less
  // 86'340 s is 06:03:01Z on the 15th, the same instant as most rows. Fraction digits count from
  // the left, so ".5" is 500'000'000 ns and not 5. Both +00:00 and -00:00 become offset 0 and come
  // back as "Z". Year 0 is accepted, one second before the zero time, which gives a negative
  // internal count.
  const Case cases[] = {
      {"utc", "2026-12-15T06:03:01Z", kUnix20261215, 0, 0, "2026-12-15T06:03:01Z"},
      {"lower-case t and z", "2026-12-15t06:03:01z", kUnix20261215, 0, 0, "2026-12-15T06:03:01Z"},
      {"zero time", "0001-01-01T00:00:00Z", -62'135'596'800, 0, 0, "0001-01-01T00:00:00Z"},
      {"one fraction digit", "2026-12-15T06:03:01.5Z", kUnix20261215, 500'000'000, 0,
       "2026-12-15T06:03:01.5Z"},
      {"nine fraction digits", "2026-12-15T06:03:01.123456789Z", kUnix20261215, 123'456'789, 0,
       "2026-12-15T06:03:01.123456789Z"},
      {"trailing zeros in fraction", "2026-12-15T06:03:01.500000000Z", kUnix20261215, 500'000'000,
       0, "2026-12-15T06:03:01.5Z"},
      {"positive offset", "2026-12-15T07:03:01+01:00", kUnix20261215, 0, 3600,
       "2026-12-15T07:03:01+01:00"},
      {"negative offset", "2026-12-15T00:33:01-05:30", kUnix20261215, 0, -19'800,
       "2026-12-15T00:33:01-05:30"},
      {"negative offset previous day", "2026-12-14T22:03:01.25-08:00", kUnix20261215, 250'000'000,
       -28'800, "2026-12-14T22:03:01.25-08:00"},
      {"zero offset written as Z", "2026-12-15T06:03:01+00:00", kUnix20261215, 0, 0,
       "2026-12-15T06:03:01Z"},
      {"minus zero offset", "2026-12-15T06:03:01-00:00", kUnix20261215, 0, 0,
       "2026-12-15T06:03:01Z"},
      {"largest offsets", "2026-12-16T06:02:01+23:59", kUnix20261215, 0, 86'340,
       "2026-12-16T06:02:01+23:59"},
      {"largest negative offset", "2026-12-14T06:04:01-23:59", kUnix20261215, 0, -86'340,
       "2026-12-14T06:04:01-23:59"},
      {"leap day", "2024-02-29T12:00:00Z", 1'709'208'000, 0, 0, "2024-02-29T12:00:00Z"},
      {"leap day of 2000", "2000-02-29T00:00:00Z", 951'782'400, 0, 0, "2000-02-29T00:00:00Z"},
      {"year 9999", "9999-12-31T23:59:59.999999999Z", 253'402'300'799, 999'999'999, 0,
       "9999-12-31T23:59:59.999999999Z"},
      {"before the epoch", "1969-12-31T23:59:59Z", -1, 0, 0, "1969-12-31T23:59:59Z"},
      {"year 0", "0000-12-31T23:59:59Z", -62'135'596'801, 0, 0, "0000-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRFC3339(c.in);
    // Must be a fatal check: the lines after it read the parsed value, which does not exist when
    // parsing failed. The parser's own message is printed then.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->UnixSeconds(), c.unix_seconds);
    EXPECT_EQ(got->Nanosecond(), c.nanos);
    EXPECT_EQ(got->OffsetSeconds(), c.offset);
    EXPECT_EQ(FormatRFC3339Nano(*got), c.formatted);
  }
}

// The whole message is compared, so both the wording and the quoting of the input are fixed here.
// Changing a message in the parser means changing these rows too.
TEST(ParseRFC3339, Refuses) {
  struct Case {
    std::string name, in, err;
  };
  // The first rows break the shape, where the message names the part that was expected next; the
  // later ones have the right shape but a value out of range. A comma is no fraction mark, so
  // ",5Z" is reported as a missing offset. The day limit follows month and year: 1900 is no leap
  // year, being divisible by 100 but not by 400. Second 60 is refused, so leap seconds cannot be
  // read. In the last row the input holds a real newline, and the message shows it as a backslash
  // and an n.
  const Case cases[] = {
      {"empty", "", R"(parsing time "": want a date YYYY-MM-DD)"},
      {"date only", "2026-12-15", R"(parsing time "2026-12-15": want 'T' between date and time)"},
      {"two-digit year", "26-12-15T06:03:01Z",
       R"(parsing time "26-12-15T06:03:01Z": want a date YYYY-MM-DD)"},
      {"one-digit month", "2026-1-15T06:03:01Z",
       R"(parsing time "2026-1-15T06:03:01Z": want a date YYYY-MM-DD)"},
      {"signed year", "+2026-12-15T06:03:01Z",
       R"(parsing time "+2026-12-15T06:03:01Z": want a date YYYY-MM-DD)"},
      {"space separator", "2026-12-15 06:03:01Z",
       R"(parsing time "2026-12-15 06:03:01Z": want 'T' between date and time)"},
      {"no seconds", "2026-12-15T06:03Z",
       R"(parsing time "2026-12-15T06:03Z": want a time of day hh:mm:ss)"},
      {"no offset", "2026-12-15T06:03:01",
       R"(parsing time "2026-12-15T06:03:01": want an offset Z or +hh:mm)"},
      {"offset without colon", "2026-12-15T06:03:01+0100",
       R"(parsing time "2026-12-15T06:03:01+0100": want an offset Z or +hh:mm)"},
      {"offset hours only", "2026-12-15T06:03:01+01",
       R"(parsing time "2026-12-15T06:03:01+01": want an offset Z or +hh:mm)"},
      {"named zone", "2026-12-15T06:03:01 UTC",
       R"(parsing time "2026-12-15T06:03:01 UTC": want an offset Z or +hh:mm)"},
      {"dot without digits", "2026-12-15T06:03:01.Z",
       R"(parsing time "2026-12-15T06:03:01.Z": want 1 to 9 fraction digits)"},
      {"ten fraction digits", "2026-12-15T06:03:01.1234567891Z",
       R"(parsing time "2026-12-15T06:03:01.1234567891Z": want 1 to 9 fraction digits)"},
      {"comma fraction", "2026-12-15T06:03:01,5Z",
       R"(parsing time "2026-12-15T06:03:01,5Z": want an offset Z or +hh:mm)"},
      {"extra text", "2026-12-15T06:03:01Zx",
       R"(parsing time "2026-12-15T06:03:01Zx": extra text after the offset)"},
      {"trailing space", "2026-12-15T06:03:01Z ",
       R"(parsing time "2026-12-15T06:03:01Z ": extra text after the offset)"},
      {"leading space", " 2026-12-15T06:03:01Z",
       R"(parsing time " 2026-12-15T06:03:01Z": want a date YYYY-MM-DD)"},
      {"month 0", "2026-00-15T06:03:01Z",
       R"(parsing time "2026-00-15T06:03:01Z": month out of range)"},
      {"month 13", "2026-13-15T06:03:01Z",
       R"(parsing time "2026-13-15T06:03:01Z": month out of range)"},
      {"day 0", "2026-12-00T06:03:01Z", R"(parsing time "2026-12-00T06:03:01Z": day out of range)"},
      {"day 32", "2026-12-32T06:03:01Z",
       R"(parsing time "2026-12-32T06:03:01Z": day out of range)"},
      {"day 31 in a 30-day month", "2026-04-31T00:00:00Z",
       R"(parsing time "2026-04-31T00:00:00Z": day out of range)"},
      {"Feb 29 in a non-leap year", "2023-02-29T00:00:00Z",
       R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"Feb 29 in 1900", "1900-02-29T00:00:00Z",
       R"(parsing time "1900-02-29T00:00:00Z": day out of range)"},
      {"Feb 30 in a leap year", "2024-02-30T00:00:00Z",
       R"(parsing time "2024-02-30T00:00:00Z": day out of range)"},
      {"hour 24", "2026-12-15T24:00:00Z",
       R"(parsing time "2026-12-15T24:00:00Z": hour out of range)"},
      {"minute 60", "2026-12-15T06:60:01Z",
       R"(parsing time "2026-12-15T06:60:01Z": minute out of range)"},
      {"second 60", "2026-12-31T23:59:60Z",
       R"(parsing time "2026-12-31T23:59:60Z": second out of range)"},
      {"offset hour 24", "2026-12-15T06:03:01+24:00",
       R"(parsing time "2026-12-15T06:03:01+24:00": time zone offset hour out of range)"},
      {"offset minute 60", "2026-12-15T06:03:01-23:60",
       R"(parsing time "2026-12-15T06:03:01-23:60": time zone offset minute out of range)"},
      {"input quoted", "2026-12-15T06:03:01\n",
       R"(parsing time "2026-12-15T06:03:01\n": want an offset Z or +hh:mm)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRFC3339(c.in);
    // The streamed text is evaluated only when the check fails, which is when a value is present,
    // so reading *got there is valid.
    ASSERT_FALSE(got.has_value()) << FormatRFC3339Nano(*got);
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

TEST(ParseRFC3339, RoundTrip) {
  // Covers the zero time, the last nanosecond of year 9999, a single nanosecond, and offsets of
  // both signs. The last entry is 0001-01-01T23:59:59.00000001Z, where the zeros before the digit
  // must survive.
  const Time times[] = {
      Time(),
      Time::FromUnix(0),
      Time::FromUnix(kUnix20261215, 1),
      Time::FromUnix(kUnix20261215, 100'000'000).In(-19'800),
      Time::FromUnix(kUnix20261215, 123'456'789).In(86'340),
      Time::FromUnix(253'402'300'799, 999'999'999),
      Time::FromUnix(-62'135'596'800 + 86'399, 10),
  };
  for (const auto& t : times) {
    std::string text = FormatRFC3339Nano(t);
    SCOPED_TRACE(text);
    auto got = ParseRFC3339(text);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // This equality includes the offset, so a parser that kept the instant but turned the time
    // into UTC would fail on the two shifted entries.
    EXPECT_EQ(*got, t);
    EXPECT_EQ(FormatRFC3339Nano(*got), text);
  }
}

TEST(Time, UnixConversions) {
  struct Case {
    std::string name;
    Time t;
    int64_t seconds, nanos;
    int32_t nanosecond;
  };
  // The nanosecond part stays within 0 to 999'999'999, also before the epoch, so seconds round
  // down: 10 s and -1 ns become 9 s and 999'999'999 ns, and -1 ns alone becomes second -1. A count
  // of nanoseconds in int64 reaches only about 292 years either side of 1970; the zero time and
  // year 9999 lie outside and give the smallest and largest value instead of wrapping.
  const Case cases[] = {
      {"epoch", Time::FromUnix(0), 0, 0, 0},
      {"nanos carried", Time::FromUnix(10, 1'500'000'000), 11, 11'500'000'000, 500'000'000},
      {"negative nanos borrowed", Time::FromUnix(10, -1), 9, 9'999'999'999, 999'999'999},
      {"from unix nanos negative", Time::FromUnixNanos(-1), -1, -1, 999'999'999},
      {"from unix nanos", Time::FromUnixNanos(1'500'000'000), 1, 1'500'000'000, 500'000'000},
      {"max nanos", Time::FromUnixNanos(std::numeric_limits<int64_t>::max()), 9'223'372'036,
       std::numeric_limits<int64_t>::max(), 854'775'807},
      {"zero time saturates nanos", Time(), -62'135'596'800, std::numeric_limits<int64_t>::min(),
       0},
      {"year 9999 saturates nanos", Time::FromUnix(253'402'300'799), 253'402'300'799,
       std::numeric_limits<int64_t>::max(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t.UnixSeconds(), c.seconds);
    EXPECT_EQ(c.t.UnixNanos(), c.nanos);
    EXPECT_EQ(c.t.Nanosecond(), c.nanosecond);
  }
}

TEST(Time, Arithmetic) {
  Time t = Time::FromUnix(kUnix20261215, 500'000'000);
  EXPECT_EQ(FormatRFC3339Nano(t.Add(hours(1) + minutes(30))), "2026-12-15T07:33:01.5Z");
  // Taking 600 ms from a fraction of 500 ms has to borrow a second: 01.5 becomes 00.9.
  EXPECT_EQ(FormatRFC3339Nano(t.Add(-milliseconds(600))), "2026-12-15T06:03:00.9Z");
  EXPECT_EQ(FormatRFC3339Nano(t.Add(hours(24 * 17))), "2027-01-01T06:03:01.5Z");
  // Adding moves the instant and keeps the offset of the time it started from.
  EXPECT_EQ(t.In(3600).Add(seconds(1)).OffsetSeconds(), 3600);
  EXPECT_EQ(t.Add(seconds(90)).Sub(t), seconds(90));
  EXPECT_EQ(t.Sub(t.Add(nanoseconds(1))), nanoseconds(-1));
  // The span of nearly 9'999 years does not fit in 64-bit nanoseconds, so it is clamped towards
  // the sign it would have had.
  EXPECT_EQ(Time::FromUnix(253'402'300'799).Sub(Time()), nanoseconds::max());
  EXPECT_EQ(Time().Sub(Time::FromUnix(253'402'300'799)), nanoseconds::min());

  EXPECT_EQ(FormatRFC3339Nano(t.Truncate(seconds(1))), "2026-12-15T06:03:01Z");
  EXPECT_EQ(FormatRFC3339Nano(t.Truncate(hours(1))), "2026-12-15T06:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t.Truncate(hours(24))), "2026-12-15T00:00:00Z");
  // A unit of zero or less leaves the time as it is, fraction included, so callers need no check
  // of their own against dividing by zero.
  EXPECT_EQ(t.Truncate(nanoseconds(0)), t);
  EXPECT_EQ(t.Truncate(-seconds(1)), t);
  // Truncation counts from the zero time, whatever the offset.
  EXPECT_EQ(FormatRFC3339Nano(t.In(-1800).Truncate(hours(1))), "2026-12-15T05:30:00-00:30");
  // Truncation goes towards the past, not towards zero: 1 ns before the zero time lies in second
  // -1 and becomes -1 s.
  EXPECT_EQ(Time().Add(-nanoseconds(1)).Truncate(seconds(1)), Time().Add(-seconds(1)));
}

// Times a and b are one instant read on two clocks. Equal, Before and After ignore the offset,
// while == does not, so code that looks for the same moment must not use ==.
TEST(Time, Comparisons) {
  Time a = Time::FromUnix(kUnix20261215);
  Time b = a.In(3600);
  EXPECT_TRUE(a.Equal(b));
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == b.UTC());
  EXPECT_FALSE(a.Before(b));
  EXPECT_FALSE(a.After(b));
  // Later by 1 ns, though its clock reads 04:03:01 against 06:03:01 for a: comparing calendar
  // fields instead of instants would get the order wrong.
  Time later = a.Add(nanoseconds(1)).In(-7200);
  EXPECT_TRUE(a.Before(later));
  EXPECT_TRUE(later.After(b));
  EXPECT_FALSE(later.Before(a));
  EXPECT_TRUE(Time().Before(Time::FromUnix(0)));
}

TEST(Time, Civil) {
  struct Case {
    std::string name;
    Time t;
    int64_t year;
    int month, day, hour, minute, second, nanosecond, weekday, yday;
  };
  // Weekdays count from Sunday as 0, days of the year from 1. With -08:00 the shared instant falls
  // on Monday the 14th, so weekday and day of the year (348) shift along with the hour. Year 0
  // counts as a leap year, so its last day is number 366, and it is a Sunday because the zero time
  // is a Monday.
  const Case cases[] = {
      {"zero time is a Monday", Time(), 1, 1, 1, 0, 0, 0, 0, 1, 1},
      {"epoch is a Thursday", Time::FromUnix(0), 1970, 1, 1, 0, 0, 0, 0, 4, 1},
      {"offset shifts the fields", Time::FromUnix(kUnix20261215, 7).In(-8 * 3600), 2026, 12, 14, 22,
       3, 1, 7, 1, 348},
      {"last day of a leap year", Time::FromUnix(1'735'689'599), 2024, 12, 31, 23, 59, 59, 0, 2,
       366},
      {"year 0", Time().Add(-seconds(1)), 0, 12, 31, 23, 59, 59, 0, 0, 366},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Time::Civil got = c.t.ToCivil();
    EXPECT_EQ(got.year, c.year);
    EXPECT_EQ(got.month, c.month);
    EXPECT_EQ(got.day, c.day);
    EXPECT_EQ(got.hour, c.hour);
    EXPECT_EQ(got.minute, c.minute);
    EXPECT_EQ(got.second, c.second);
    EXPECT_EQ(got.nanosecond, c.nanosecond);
    EXPECT_EQ(got.weekday, c.weekday);
    EXPECT_EQ(got.yday, c.yday);
  }
}

TEST(Time, FromCivil) {
  // The fields are local to the given offset: 07:03:01 at +3600 s is the shared instant,
  // 06:03:01Z.
  auto t = Time::FromCivil(2026, 12, 15, 7, 3, 1, 5, 3600);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->UnixSeconds(), kUnix20261215);
  EXPECT_EQ(t->Nanosecond(), 5);
  EXPECT_EQ(t->OffsetSeconds(), 3600);
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-12-15T07:03:01.000000005+01:00");

  struct Case {
    std::string name;
    int64_t year;
    int month, day, hour, minute, second, nanosecond;
    int32_t offset;
    std::string err;
  };
  // Each row breaks a single field, and the message names that field. The limits are the first
  // values outside the range, such as offset 86'400 (24 hours) or nanosecond 1'000'000'000. A year
  // of 10^12 would need about 3.2 * 10^19 seconds, more than int64 holds, so it has to be refused
  // and not computed.
  const Case cases[] = {
      {"month", 2026, 13, 1, 0, 0, 0, 0, 0, "time: month out of range"},
      {"day", 2026, 11, 31, 0, 0, 0, 0, 0, "time: day out of range"},
      {"hour", 2026, 1, 1, 24, 0, 0, 0, 0, "time: hour out of range"},
      {"minute", 2026, 1, 1, 0, -1, 0, 0, 0, "time: minute out of range"},
      {"second", 2026, 1, 1, 0, 0, 60, 0, 0, "time: second out of range"},
      {"nanosecond", 2026, 1, 1, 0, 0, 0, 1'000'000'000, 0, "time: nanosecond out of range"},
      {"offset", 2026, 1, 1, 0, 0, 0, 0, 86'400, "time: time zone offset out of range"},
      {"year", 1'000'000'000'000, 1, 1, 0, 0, 0, 0, 0, "time: year out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got =
        Time::FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond, c.offset);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

TEST(Time, NowIsUtcAndRecent) {
  Time now = Time::Now();
  EXPECT_EQ(now.OffsetSeconds(), 0);
  // The bound is a moment in November 2023; the test relies on the machine's clock being set later
  // than that.
  EXPECT_TRUE(now.After(Time::FromUnix(1'700'000'000)));
}

}  // namespace
}  // namespace corvane::base
