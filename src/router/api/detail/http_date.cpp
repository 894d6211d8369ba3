/*
 * Converts between times and HTTP date text, formatting with fixed English names and parsing by
 * trying three layouts in turn.
 */
#include "router/api/detail/http_date.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace corvane::api::detail {
namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string FormatHTTPDate(base::Time t) {
  const base::Time::Civil c = t.UTC().ToCivil();
  char buf[48];
  // Months count from 1, so January reads kMonths[0].
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[c.weekday], c.day,
                kMonths[c.month - 1], static_cast<long long>(c.year), c.hour, c.minute, c.second);
  return buf;
}

std::optional<base::Time> ParseHTTPDate(std::string_view text) {
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  std::tm tm{};
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // A failed attempt may leave fields set.
    tm = std::tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    // Text left over after a match rejects that format.
    if (end != nullptr && *end == '\0') {
      // tm counts years from 1900 and months from 0: January 2006 arrives as 106 and 0.
      auto t = base::Time::FromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                     tm.tm_min, tm.tm_sec, 0, 0);
      if (t) return *t;
    }
  }
  return std::nullopt;
}

}  // namespace corvane::api::detail
