/*
 * Converts between duration texts such as "1h30m" and nanoseconds. Parsing sums number-and-unit
 * pairs in unsigned arithmetic and applies the sign at the end; formatting splits the magnitude
 * into hours, minutes and seconds, or picks one smaller unit below a second.
 */
#include "base/duration.h"

#include <array>
#include <cstdint>
#include <limits>

#include "base/format.h"

namespace corvane::base {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

// Names are matched whole, so the order of entries does not matter.
constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

Error Invalid(std::string_view text) { return Error("time: invalid duration " + Quote(text)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Formats v/10^prec with its trailing fractional zeros dropped.
std::string FormatFraction(uint64_t v, int prec) {
  // Digits come off the low end and are put in front. With v = 1500 and prec = 3, two zeros are
  // skipped, "5" is kept and v ends as 1, giving "1.5".
  std::string frac;
  bool significant = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    significant = significant || digit != '0';
    if (significant) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out.append(".").append(frac);
  return out;
}

}  // namespace

std::expected<std::chrono::nanoseconds, Error> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, also as "+0" or "-0".
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::unexpected(Invalid(text));
  // The limit is 2^63, one above the largest int64_t, because the most negative duration has that
  // magnitude.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return std::unexpected(Invalid(text));
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying, so that a wrapped product cannot pass the check after it.
      if (whole > kMax / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMax) overflow = true;
    }
    bool had_whole = i > 0;
    if (overflow) return std::unexpected(Invalid(text));
    s.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Digits that no longer fit are dropped, and scale stops growing with them so the ratio
        // stays right.
        if (frac <= (std::numeric_limits<uint64_t>::max() - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
          scale *= 10;
        }
      }
      had_frac = j > 0;
      s.remove_prefix(j);
    }
    if (!had_whole && !had_frac) return std::unexpected(Invalid(text));
    // A unit runs up to the next digit or dot, which is how "1h30m" splits into two pairs.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return std::unexpected(Error("time: missing unit in duration " + Quote(text)));
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& candidate : kUnits) {
      if (candidate.name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) {
      return std::unexpected(
          Error("time: unknown unit " + Quote(unit_name) + " in duration " + Quote(text)));
    }
    // Dividing the limit avoids overflow in the product below.
    if (whole > kMax / unit->nanos) return std::unexpected(Invalid(text));
    uint64_t value = whole * unit->nanos;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale is 10, adding 1,800,000,000,000 ns to the whole hour; the
      // cast drops any part of a nanosecond.
      value += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->nanos) / scale));
      if (value > kMax) return std::unexpected(Invalid(text));
    }
    if (value > kMax - total) return std::unexpected(Invalid(text));
    total += value;
  }
  // Exactly 2^63 fits only as a negative value, and negating it as int64_t would overflow, so the
  // minimum is returned directly.
  if (total == kMax) {
    if (!negative) return std::unexpected(Invalid(text));
    return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
  }
  auto signed_total = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -signed_total : signed_total);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // Subtracting in unsigned arithmetic gives the magnitude even for the minimum int64_t, whose
  // signed negation overflows.
  uint64_t u = negative ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = FormatFraction(u, 3) + "\u00b5s";
    } else {
      out = FormatFraction(u, 6) + "ms";
    }
  } else {
    uint64_t seconds_nanos = u % 60'000'000'000;
    uint64_t minutes = u / 60'000'000'000;
    out = FormatFraction(seconds_nanos, 9) + "s";
    if (minutes > 0) {
      // Built from right to left: 5400 seconds gives "0s", then "30m0s", then "1h30m0s". Zero
      // minutes and seconds stay once a larger unit is present.
      out = std::to_string(minutes % 60) + "m" + out;
      if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace corvane::base
