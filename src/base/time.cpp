/*
 * Keeps an instant as seconds since 0001-01-01T00:00:00 UTC plus nanoseconds from 0 to
 * 999,999,999, with an offset that affects only how it is shown. Civil fields, given directly or
 * parsed from RFC 3339 text, must pass CheckCivil before Build turns them into a day count and
 * then an instant. ToCivil goes the other way and feeds Format. Sums that might leave int64 are
 * done in 128 bits and then clamped.
 */
#include "base/time.h"

#include <limits>

#include "base/format.h"
#include "base/text.h"

namespace corvane::base {
namespace {

// __extension__ keeps pedantic builds from warning about a type outside standard C++.
__extension__ typedef __int128 Int128;  // NOLINT: intermediate sums that cannot overflow

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// Days from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr int64_t kUnixEpochDays = 719'162;
// 62,135,596,800 seconds, added to Unix seconds to get seconds_ and subtracted on the way back.
constexpr int64_t kUnixToInternal = kUnixEpochDays * kSecondsPerDay;
// Years FromCivil accepts, so that every second of them fits the int64 second count.
constexpr int64_t kMaxYear = 100'000'000'000;
// The largest offset, 23:59:59 either way.
constexpr int32_t kMaxOffset = 23 * 3600 + 59 * 60 + 59;

// Rounds down where / rounds towards zero: -1 by 1,000,000,000 gives -1, not 0, which leaves a
// remainder of 999,999,999 instead of a negative one.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

int64_t Saturate(Int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, as it indexes the table.
int DaysIn(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so the leap day comes last and January and February belong to
  // the year before. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and
  // 584388 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  // Taking 399 off a negative year makes the division round down: -1 gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  // (153 * n + 2) / 5 is the number of days before the nth month after March: 0, 31, 61, 92 and so
  // on.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + doe - 719468;
}

struct Date {
  int64_t year;
  int month, day;
};

// The inverse of DaysFromCivil (civil_from_days).
Date CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  // Takes out the leap days before dividing by 365. On day 1460, the leap day that ends the fourth
  // year, 1460 / 365 would give 4, but 1459 / 365 gives the right 3.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const auto d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);              // [1, 31]
  const auto m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);                 // [1, 12]
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// The reason civil fields are refused, or nullptr when they are valid.
const char* CheckCivil(int64_t year, int month, int day, int hour, int minute, int second,
                       int nanosecond, int32_t offset_seconds) {
  if (year < -kMaxYear || year > kMaxYear) return "year out of range";
  if (month < 1 || month > 12) return "month out of range";
  // Must follow the month check, because DaysIn indexes its table by month.
  if (day < 1 || day > DaysIn(year, month)) return "day out of range";
  if (hour < 0 || hour > 23) return "hour out of range";
  if (minute < 0 || minute > 59) return "minute out of range";
  if (second < 0 || second > 59) return "second out of range";
  if (nanosecond < 0 || nanosecond >= kNanosPerSecond) return "nanosecond out of range";
  if (offset_seconds < -kMaxOffset || offset_seconds > kMaxOffset) {
    return "time zone offset out of range";
  }
  return nullptr;
}

Time Build(int64_t year, int month, int day, int hour, int minute, int second, int nanosecond,
           int32_t offset_seconds) {
  // The fields must have passed CheckCivil. They give local time, so the offset is subtracted to
  // reach UTC: 01:00:00 at +3600 on 1970-01-01 becomes Unix second 0.
  int64_t days = DaysFromCivil(year, month, day) + kUnixEpochDays;
  int64_t local = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Time::FromUnix(local - offset_seconds - kUnixToInternal, nanosecond).In(offset_seconds);
}

// Digits are collected lowest first and written out backwards. The width is a minimum and leaves
// out the sign: -5 at width 4 gives "-0005", and a five-digit year is written whole.
void AppendDigits(std::string& out, int64_t value, int width) {
  char buf[24];
  int n = 0;
  auto v = static_cast<uint64_t>(value < 0 ? -value : value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

enum class Fraction { kNone, kNano, kMillis };

std::string Format(Time t, Fraction fraction) {
  Time::Civil c = t.ToCivil();
  std::string out;
  out.reserve(40);
  AppendDigits(out, c.year, 4);
  out.push_back('-');
  AppendDigits(out, c.month, 2);
  out.push_back('-');
  AppendDigits(out, c.day, 2);
  out.push_back('T');
  AppendDigits(out, c.hour, 2);
  out.push_back(':');
  AppendDigits(out, c.minute, 2);
  out.push_back(':');
  AppendDigits(out, c.second, 2);
  if (fraction == Fraction::kMillis) {
    out.push_back('.');
    // Cut, not rounded, so 999,999,999 gives .999 and never carries into the seconds.
    AppendDigits(out, c.nanosecond / 1'000'000, 3);
  } else if (fraction == Fraction::kNano && c.nanosecond != 0) {
    // Padding to nine digits comes before the zeros are dropped, so 5,000 gives .000005. The loop
    // stops because the value is not zero.
    std::string digits;
    AppendDigits(digits, c.nanosecond, 9);
    while (digits.back() == '0') digits.pop_back();
    out.push_back('.');
    out.append(digits);
  }
  int32_t offset = t.OffsetSeconds();
  if (offset == 0) {
    out.push_back('Z');
  } else {
    out.push_back(offset < 0 ? '-' : '+');
    // The sign is already written, so the magnitude is split: -5400 is 90 minutes and gives
    // -01:30. Only whole minutes are shown.
    int32_t minutes = (offset < 0 ? -offset : offset) / 60;
    AppendDigits(out, minutes / 60, 2);
    out.push_back(':');
    AppendDigits(out, minutes % 60, 2);
  }
  return out;
}

// Reads exactly `width` ASCII digits at `pos`.
bool ReadDigits(std::string_view text, size_t& pos, size_t width, int& value) {
  if (pos + width > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < width; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Reached only when every digit is good, so a failed call leaves pos and value as they were.
  pos += width;
  value = v;
  return true;
}

bool Expect(std::string_view text, size_t& pos, char want) {
  if (pos >= text.size() || text[pos] != want) return false;
  ++pos;
  return true;
}

}  // namespace

Time Time::Now() {
  // The clock's tick differs between platforms, hence the cast to nanoseconds.
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  // nanos may be negative or exceed a second; its whole seconds are carried over. FromUnix(0, -1)
  // is Unix second -1 with 999,999,999 nanoseconds.
  Int128 total = static_cast<Int128>(seconds) + FloorDiv(nanos, kNanosPerSecond) + kUnixToInternal;
  int64_t rest = nanos - FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond;
  Time t;
  t.seconds_ = Saturate(total);
  t.nanos_ = static_cast<int32_t>(rest);
  return t;
}

Time Time::FromUnixNanos(int64_t nanos) { return FromUnix(0, nanos); }

int64_t Time::UnixSeconds() const {
  return Saturate(static_cast<Int128>(seconds_) - kUnixToInternal);
}

int64_t Time::UnixNanos() const {
  // An int64 of nanoseconds reaches about 292 years either side of 1970; instants beyond that give
  // the nearest limit.
  return Saturate((static_cast<Int128>(seconds_) - kUnixToInternal) * kNanosPerSecond + nanos_);
}

// The same instant shown at another offset; the offset is taken unchecked.
Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  Int128 total = static_cast<Int128>(seconds_) * kNanosPerSecond + nanos_ + d.count();
  Int128 seconds = total / kNanosPerSecond;
  Int128 nanos = total % kNanosPerSecond;
  // Division rounds towards zero, so a negative total leaves a negative remainder; borrowing one
  // second restores the range of nanos_.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  Time t = *this;
  t.seconds_ = Saturate(seconds);
  t.nanos_ = static_cast<int32_t>(nanos);
  return t;
}

std::chrono::nanoseconds Time::Sub(Time earlier) const {
  Int128 diff = (static_cast<Int128>(seconds_) - earlier.seconds_) * kNanosPerSecond +
                (nanos_ - earlier.nanos_);
  return std::chrono::nanoseconds(Saturate(diff));
}

Time Time::Truncate(std::chrono::nanoseconds unit) const {
  // Also keeps a zero unit from reaching the % below.
  if (unit.count() <= 0) return *this;
  Int128 total = static_cast<Int128>(seconds_) * kNanosPerSecond + nanos_;
  Int128 rem = total % unit.count();
  // Makes the step go back in time even for a negative total: -1 with unit 10 has remainder 9 and
  // goes to -10. Multiples count from 0001-01-01 UTC, so a 24-hour unit gives midnight UTC
  // whatever the offset.
  if (rem < 0) rem += unit.count();
  return Add(std::chrono::nanoseconds(-static_cast<int64_t>(rem)));
}

bool Time::Before(Time other) const {
  return seconds_ < other.seconds_ || (seconds_ == other.seconds_ && nanos_ < other.nanos_);
}

// The offset is left out, so 12:00Z equals 13:00+01:00.
bool Time::Equal(Time other) const { return seconds_ == other.seconds_ && nanos_ == other.nanos_; }

Time::Civil Time::ToCivil() const {
  Int128 local = static_cast<Int128>(seconds_) + offset_;
  // Rounds down, so local second -1 is day -1 and of_day is 86399, or 23:59:59.
  auto days = static_cast<int64_t>(local >= 0 ? local / kSecondsPerDay
                                              : (local - (kSecondsPerDay - 1)) / kSecondsPerDay);
  auto of_day = static_cast<int64_t>(local - static_cast<Int128>(days) * kSecondsPerDay);
  Date date = CivilFromDays(days - kUnixEpochDays);
  // weekday counts from Sunday as 0, while yday starts at 1 on January 1.
  Civil c{};
  c.year = date.year;
  c.month = date.month;
  c.day = date.day;
  c.hour = static_cast<int>(of_day / 3600);
  c.minute = static_cast<int>(of_day / 60 % 60);
  c.second = static_cast<int>(of_day % 60);
  c.nanosecond = nanos_;
  // 0001-01-01 was a Monday.
  c.weekday = static_cast<int>((days % 7 + 7 + 1) % 7);
  c.yday = static_cast<int>(days - kUnixEpochDays - DaysFromCivil(date.year, 1, 1) + 1);
  return c;
}

std::expected<Time, Error> Time::FromCivil(int64_t year, int month, int day, int hour, int minute,
                                           int second, int nanosecond, int32_t offset_seconds) {
  // Fields out of range are refused, not carried over: month 13 is an error, not January of the
  // next year.
  if (const char* reason =
          CheckCivil(year, month, day, hour, minute, second, nanosecond, offset_seconds)) {
    return std::unexpected(Error(std::string("time: ") + reason));
  }
  return Build(year, month, day, hour, minute, second, nanosecond, offset_seconds);
}

std::string FormatRFC3339Nano(Time t) { return Format(t, Fraction::kNano); }

std::string FormatRFC3339(Time t) { return Format(t, Fraction::kNone); }

std::string FormatRFC3339Millis(Time t) { return Format(t, Fraction::kMillis); }

std::expected<Time, Error> ParseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(Error(Sprintf("parsing time %s: %s", Quote(text), reason)));
  };
  size_t pos = 0;
  int year = 0;
  int month = 0;
  int day = 0;
  // The || chain stops at the first failure, and each step starts where the one before left pos.
  // Widths are exact, so "2024-1-05" fails.
  if (!ReadDigits(text, pos, 4, year) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, month) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, day)) {
    return fail("want a date YYYY-MM-DD");
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) {
    return fail("want 'T' between date and time");
  }
  ++pos;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, minute) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, second)) {
    return fail("want a time of day hh:mm:ss");
  }
  int nanosecond = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && IsAsciiDigit(text[pos])) {
      // Digits past the ninth are counted but not added, so the int cannot overflow before the
      // length is refused.
      if (digits < 9) nanosecond = nanosecond * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0 || digits > 9) return fail("want 1 to 9 fraction digits");
    // Scales to nanoseconds: ".5" becomes 500,000,000.
    for (size_t i = digits; i < 9; ++i) nanosecond *= 10;
  }
  int32_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    bool negative = text[pos] == '-';
    ++pos;
    int oh = 0;
    int om = 0;
    if (!ReadDigits(text, pos, 2, oh) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, om)) {
      return fail("want an offset Z or +hh:mm");
    }
    if (oh > 23) return fail("time zone offset hour out of range");
    if (om > 59) return fail("time zone offset minute out of range");
    // "-05:30" gives -19800.
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return fail("want an offset Z or +hh:mm");
  }
  if (pos != text.size()) return fail("extra text after the offset");
  // Ranges are checked once the whole text has the right form: "2023-02-29T00:00:00Z" gets this
  // far and fails with "day out of range".
  if (const char* reason = CheckCivil(year, month, day, hour, minute, second, nanosecond, offset)) {
    return fail(reason);
  }
  return Build(year, month, day, hour, minute, second, nanosecond, offset);
}

}  // namespace corvane::base
