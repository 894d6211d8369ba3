/*
 * Implements the rounding, elapsed-minutes and first-non-blank-text helpers.
 */
#include "router/liveexport/detail/formulas.h"

#include <cmath>
#include <cstdint>

#include "base/text.h"

namespace corvane::liveexport::detail {

double Round2(double value) { return std::round(value * 100) / 100; }

double MinutesBetween(base::Time from, base::Time to) {
  constexpr int64_t kMinute = 60'000'000'000;
  const int64_t nanos = to.Sub(from).count();
  const int64_t whole_minutes = nanos / kMinute;
  // Division truncates toward zero and the remainder takes the dividend's sign, so both parts
  // agree: -90 s gives -1 and -0.5, together -1.5.
  return static_cast<double>(whole_minutes) +
         static_cast<double>(nanos % kMinute) / static_cast<double>(kMinute);
}

std::string_view FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    const std::string_view trimmed = base::TrimSpace(text);
    if (!trimmed.empty()) return trimmed;
  }
  return {};
}

}  // namespace corvane::liveexport::detail
