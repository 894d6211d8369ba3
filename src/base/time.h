// Points in time with nanoseconds and a fixed UTC offset, and RFC 3339 text. The zero
// Time is 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::base {

class Time {
 public:
  Time() = default;  // the zero time

  [[nodiscard]] static Time Now();  // UTC
  [[nodiscard]] static Time FromUnix(int64_t seconds, int64_t nanos = 0);  // UTC
  [[nodiscard]] static Time FromUnixNanos(int64_t nanos);                  // UTC

  [[nodiscard]] bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }
  [[nodiscard]] int64_t UnixSeconds() const;
  [[nodiscard]] int64_t UnixNanos() const;  // saturates outside the int64 range
  [[nodiscard]] int32_t Nanosecond() const { return nanos_; }
  [[nodiscard]] int32_t OffsetSeconds() const { return offset_; }

  [[nodiscard]] Time UTC() const { return In(0); }
  [[nodiscard]] Time In(int32_t offset_seconds) const;
  [[nodiscard]] Time Add(std::chrono::nanoseconds d) const;
  [[nodiscard]] std::chrono::nanoseconds Sub(Time earlier) const;  // saturating
  [[nodiscard]] Time Truncate(std::chrono::nanoseconds unit) const;

  // Instant comparisons, whatever the offsets.
  [[nodiscard]] bool Before(Time other) const;
  [[nodiscard]] bool After(Time other) const { return other.Before(*this); }
  [[nodiscard]] bool Equal(Time other) const;

  // Same instant and same offset (so that a time reads back as it was written).
  bool operator==(const Time&) const = default;

  struct Civil {
    int64_t year;
    int month, day, hour, minute, second, nanosecond;
    int weekday;  // 0 = Sunday
    int yday;     // 1..366
  };
  // Calendar fields in the time's own offset.
  [[nodiscard]] Civil ToCivil() const;
  [[nodiscard]] static std::expected<Time, Error> FromCivil(int64_t year, int month, int day,
                                                            int hour, int minute, int second,
                                                            int nanosecond, int32_t offset_seconds);

 private:
  int64_t seconds_ = 0;  // seconds since 0001-01-01T00:00:00Z, whatever the offset
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// RFC 3339 in the time's own offset ("Z" for UTC), up to nine fraction digits with
// trailing zeros dropped: "2026-12-15T06:03:01.5Z", "0001-01-01T00:00:00Z".
[[nodiscard]] std::string FormatRFC3339Nano(Time t);
// Whole seconds: "2026-12-15T06:03:01+01:00".
[[nodiscard]] std::string FormatRFC3339(Time t);
// Milliseconds, always three digits, for log lines: "2026-12-15T06:03:01.500Z".
[[nodiscard]] std::string FormatRFC3339Millis(Time t);

// RFC 3339 with an optional fraction of 1 to 9 digits and "Z"/"z" or a "+hh:mm" offset;
// 'T' or 't' between date and time. Errors name the input: `parsing time "x": ...`.
[[nodiscard]] std::expected<Time, Error> ParseRFC3339(std::string_view text);

}  // namespace corvane::base
