// Durations in the standard text syntax: "1h30m0s", "500ms", "0s".
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::base {

// Parses a sequence of decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, ms, s, m, h), with an optional leading sign; "0" alone needs no unit.
// Errors: `time: invalid duration "x"`, `time: missing unit in duration "x"`,
// `time: unknown unit "u" in duration "x"`.
[[nodiscard]] std::expected<std::chrono::nanoseconds, Error> ParseDuration(std::string_view text);

// "72h3m0.5s", "1m0s", "24h0m0s", "0s"; below one second the largest unit that fits:
// "500ms", "1.5µs", "100ns".
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace corvane::base
