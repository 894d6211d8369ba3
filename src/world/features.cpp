#include "world/features.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/text.h"
#include "world/detail/keys.h"
#include "world/secrets.h"
#include "world/text.h"

namespace corvane::world {
namespace {

bool IsDigitOf(char c, bool hex) { return hex ? base::IsAsciiHex(c) : base::IsAsciiDigit(c); }

// A float literal: sign, "0x" for hex, digits with an optional point (at least one digit),
// then an optional exponent ("e" for decimal, "p" for hex) with sign and digits.
struct FloatSyntax {
  bool ok = false;
  bool negative = false;
  bool hex = false;
  std::string_view body;  // without sign and "0x"
  int64_t order = 0;      // digit position of the first non-zero digit, plus the exponent
};

FloatSyntax ScanFloat(std::string_view s) {
  FloatSyntax f;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) f.negative = s[i++] == '-';
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    f.hex = true;
    i += 2;
  }
  f.body = s.substr(i);
  size_t digits = 0;
  int64_t int_digits = 0;
  int64_t first_nonzero = -1;  // position among all mantissa digits
  bool point = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '.' && !point) {
      point = true;
      continue;
    }
    if (!IsDigitOf(s[i], f.hex)) break;
    if (first_nonzero < 0 && s[i] != '0') first_nonzero = static_cast<int64_t>(digits);
    ++digits;
    if (!point) ++int_digits;
  }
  if (digits == 0) return f;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == (f.hex ? 'p' : 'e') || s[i] == (f.hex ? 'P' : 'E'))) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const size_t start = i;
    for (; i < s.size() && base::IsAsciiDigit(s[i]); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (i == start) return f;
    if (negative) exponent = -exponent;
  }
  if (i != s.size()) return f;
  f.ok = true;
  if (first_nonzero >= 0) {
    const int64_t place = int_digits - first_nonzero;  // > 0: in the integer part
    f.order = (f.hex ? place * 4 : place) + exponent;
  }
  return f;
}

}  // namespace

std::optional<double> ParseFloat(std::string_view s) {
  const FloatSyntax f = ScanFloat(s);
  if (!f.ok) return std::nullopt;
  double value = 0;
  const char* end = f.body.data() + f.body.size();
  const auto r = std::from_chars(f.body.data(), end, value,
                                 f.hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    if (f.order > 0) return std::nullopt;  // too large for a double
    value = 0;                             // too small: it rounds to zero
  } else if (r.ec != std::errc() || r.ptr != end) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return f.negative ? -value : value;
}

namespace {

std::optional<bool> ParseBool(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (std::string_view w : kTrue) {
    if (s == w) return true;
  }
  for (std::string_view w : kFalse) {
    if (s == w) return false;
  }
  return std::nullopt;
}

// A decimal integer: one optional sign, then digits only.
std::optional<int64_t> ParseInteger(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const size_t digits = !s.empty() && s.front() == '-' ? 1 : 0;
  if (s.size() == digits || !base::IsAsciiDigit(s[digits])) return std::nullopt;
  int64_t n = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

// Whether `c` may start a number (a sign, a point or a digit) or a boolean.
bool MayStartScalar(char c) {
  return base::IsAsciiDigit(c) || c == '+' || c == '-' || c == '.' || c == 't' || c == 'T' ||
         c == 'f' || c == 'F';
}

// The number or boolean a collapsed text denotes.
std::optional<FeatureValue> ParseScalar(std::string_view s) {
  std::optional<FeatureValue> out;
  // Most texts that are none are told at their first byte.
  if (s.empty() || !MayStartScalar(s.front())) return out;
  if (auto n = ParseInteger(s)) {
    out.emplace(*n);
  } else if (auto d = ParseFloat(s)) {
    out.emplace(*d == 0 ? 0.0 : *d);
  } else if (auto b = ParseBool(s)) {
    out.emplace(*b);
  }
  return out;
}

template <typename Map, typename Fn>
Map NormalizeKeyed(const Map& in, Fn&& value_of) {
  Map out;
  for (const auto& [key, value] : in) {
    std::string k = NormalizeComponent(key);
    if (k.empty() || detail::IsUnsafeComponent(k)) continue;
    auto v = value_of(value);
    if (!v) continue;
    out.insert_or_assign(std::move(k), std::move(*v));
  }
  return out;
}

// The feature of a text that is not a scalar: its kept form, unless cutting or redacting
// left what itself reads as a scalar, which is then that scalar.
std::optional<FeatureValue> KeptText(std::string_view collapsed, std::string kept) {
  if (kept != collapsed) {
    if (auto scalar = ParseScalar(kept)) return scalar;
  }
  if (kept.empty()) return std::nullopt;
  return FeatureValue(std::move(kept));
}

}  // namespace

std::optional<FeatureValue> ParseFeatureValue(std::string_view text) {
  // Read from the collapsed text, so that a text kept as text never reads as a number
  // the next time round.
  const std::string collapsed = CollapseText(text);
  if (collapsed.empty()) return std::nullopt;
  if (auto scalar = ParseScalar(collapsed)) return scalar;
  return KeptText(collapsed, BoundText(SanitizeSensitiveAssignments(collapsed)));
}

std::optional<FeatureValue> detail::FeatureFromText(std::string_view collapsed,
                                                    std::string_view kept) {
  if (collapsed.empty()) return std::nullopt;
  if (auto scalar = ParseScalar(collapsed)) return scalar;
  // The same text given twice (a plain value) is its own kept form.
  if (kept.data() == collapsed.data() && kept.size() == collapsed.size()) {
    return FeatureValue(std::string(kept));
  }
  return KeptText(collapsed, std::string(kept));
}

std::optional<FeatureValue> NormalizeFeatureValue(const FeatureValue& value) {
  if (const auto* text = value.Get<std::string>()) return ParseFeatureValue(*text);
  std::optional<FeatureValue> out;
  if (const auto* d = value.Get<double>()) {
    if (std::isfinite(*d)) out.emplace(*d == 0 ? 0.0 : *d);
  } else if (const auto* list = value.Get<FeatureValue::List>()) {
    out.emplace(CleanStrings(*list));
  } else {
    out.emplace(value);  // booleans and integers as they are
  }
  return out;
}

std::optional<FeatureValue> NormalizeFeatureValue(base::Time value) {
  if (value.IsZero()) return std::nullopt;
  return FeatureValue(base::FormatRFC3339Nano(value.UTC()));
}

LabelMap NormalizeLabels(const LabelMap& labels) {
  return NormalizeKeyed(labels, [](const std::string& v) -> std::optional<std::string> {
    std::string clean = SanitizeRedactedText(v);
    if (clean.empty()) return std::nullopt;
    return clean;
  });
}

FeatureMap NormalizeFeatures(const FeatureMap& features) {
  return NormalizeKeyed(features, [](const FeatureValue& v) { return NormalizeFeatureValue(v); });
}

}  // namespace corvane::world
