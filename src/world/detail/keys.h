// Key and value rules shared by the label, feature and event code, on texts whose forms
// the caller already holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "world/fact.h"

namespace corvane::world::detail {

// IsSecretKey and IsUnsafeLabelKey for a key already in component form; IsUnsafeWord the
// unsafe components that are not secret ones.
[[nodiscard]] bool IsSecretComponent(std::string_view component);
[[nodiscard]] bool IsUnsafeComponent(std::string_view component);
[[nodiscard]] bool IsUnsafeWord(std::string_view component);

// SanitizeSensitiveAssignments of a text it may hand back as it came, without a copy.
[[nodiscard]] std::string RedactAssignments(std::string text);

// ParseFeatureValue for a text given collapsed, and as redacted and bounded from that.
[[nodiscard]] std::optional<FeatureValue> FeatureFromText(std::string_view collapsed,
                                                          std::string_view kept);

}  // namespace corvane::world::detail
