// Arithmetic and text helpers shared by the score formulas and the builder.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/time.h"

namespace corvane::liveexport::detail {

// Rounded to 2 decimals, halves away from zero.
[[nodiscard]] double Round2(double value);

// Minutes from `from` to `to`, negative when `to` is earlier: whole minutes plus the
// remaining nanoseconds over 60e9.
[[nodiscard]] double MinutesBetween(base::Time from, base::Time to);

// The first text that is not blank, trimmed; empty when all are blank. The result views
// one of the arguments.
[[nodiscard]] std::string_view FirstNonEmpty(std::initializer_list<std::string_view> texts);

}  // namespace corvane::liveexport::detail
