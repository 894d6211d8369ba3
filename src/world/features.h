// Labels and typed features of world facts: keys in component form with unsafe keys
// dropped, label values as bounded redacted texts, and feature values brought to one
// canonical type. All pure and safe to call from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/time.h"
#include "world/fact.h"

namespace corvane::world {

// Unsafe keys (IsUnsafeLabelKey) dropped, keys in component form, values collapsed,
// redacted and bounded; entries whose key or value comes out empty dropped. Of several
// keys with one component form, the one that sorts last in byte order wins.
[[nodiscard]] LabelMap NormalizeLabels(const LabelMap& labels);
// Keys as for labels; values through NormalizeFeatureValue, dropped when it gives none.
[[nodiscard]] FeatureMap NormalizeFeatures(const FeatureMap& features);

// The canonical value: booleans and integers as they are; a float unless NaN or
// infinite (negative zero as zero); a text through ParseFeatureValue; a list through
// CleanStrings (kept even when empty). Empty when the value is dropped.
[[nodiscard]] std::optional<FeatureValue> NormalizeFeatureValue(const FeatureValue& value);
// A time as its RFC 3339 text in UTC; the zero time is dropped.
[[nodiscard]] std::optional<FeatureValue> NormalizeFeatureValue(base::Time value);

// The typed value a text denotes, read without regard to the locale: a decimal integer
// that fits int64; a finite decimal or hexadecimal float ("1.50", "0x1p-2"; not "NaN",
// "Inf" or "1e400"); a boolean word ("t", "True", "F", "FALSE", ...); otherwise the text
// collapsed, redacted and bounded. Empty for a blank text.
[[nodiscard]] std::optional<FeatureValue> ParseFeatureValue(std::string_view text);

// A finite decimal or hexadecimal float read completely from `text` (no blanks): sign,
// digits with an optional point, an optional exponent ("e" decimal, "p" binary, optional
// for hex). Empty for other text and for values too large for a double; values too small
// read as zero.
[[nodiscard]] std::optional<double> ParseFloat(std::string_view text);

}  // namespace corvane::world
