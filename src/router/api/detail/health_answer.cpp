/*
 * Encodes a health record once with a zero time, cuts the text around that time, and later joins
 * the two parts with a fresh moment, so an answer needs no new encoding.
 */
#include "router/api/detail/health_answer.h"

#include <cstdint>
#include <string_view>

#include "base/json/codec.h"
#include "router/service/lifecycle/health.h"

namespace corvane::api::detail {

KeptHealth KeepHealth(const service::Health& health) {
  service::Health zero = health;
  zero.now = base::Time();
  const std::string text = json::Encode(zero);
  // A quote inside a string is escaped, so this is the key's own text.
  constexpr std::string_view kNow = "\"now\":\"0001-01-01T00:00:00Z\"";
  const size_t at = text.find(kNow);
  KeptHealth kept;
  // The first part keeps the value's opening quote and the second starts at its closing one.
  kept.before_now = text.substr(0, at + kNow.find("0001"));
  kept.after_now = text.substr(at + kNow.size() - 1);
  return kept;
}

void AppendHealthJSON(std::string& out, const KeptHealth& kept, base::Time now) {
  out.append(kept.before_now);
  AppendRFC3339NanoUTC(out, now);
  out.append(kept.after_now);
}

void AppendRFC3339NanoUTC(std::string& out, base::Time t) {
  // No real second equals this start value, so a thread's first call fills `whole`.
  thread_local int64_t second = INT64_MIN;
  thread_local std::string whole;  // "2026-12-15T06:03:01", without its "Z"
  t = t.UTC();
  if (t.UnixSeconds() != second) {
    second = t.UnixSeconds();
    whole = base::FormatRFC3339(t);
    whole.pop_back();
  }
  out.append(whole);
  if (int32_t nanos = t.Nanosecond(); nanos != 0) {
    char digits[9];
    for (int i = 8; i >= 0; --i, nanos /= 10) digits[i] = static_cast<char>('0' + nanos % 10);
    // 120,000 ns gives the digits "000120000", cut to ".00012". A nonzero digit exists, so the
    // loop stops.
    size_t n = 9;
    while (digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, n);
  }
  out.push_back('Z');
}

}  // namespace corvane::api::detail
