// The closed vocabularies of world facts, and world kinds with their families. Each mapper
// first brings its input to component form, so case, blanks and separators do not matter.
#pragma once

#include <string>
#include <string_view>

namespace corvane::world {

// "info", "notice", "warning", "error", "critical"; "warn" -> "warning", "fatal" and
// "panic" -> "critical"; anything else "info".
[[nodiscard]] std::string NormalizeSeverity(std::string_view text);
// "degraded", "inferred", "observed", "simulated", "uncertain"; anything else "observed".
[[nodiscard]] std::string NormalizeConfidence(std::string_view text);
// "public", "secret", "operator", "sensitive", "training_safe", "training_blocked";
// anything else "training_safe". Only "training_safe" facts leave the router.
[[nodiscard]] std::string NormalizeRedaction(std::string_view text);
// "inspect", "observe", "suggest", "rehearse", "request_approval", "apply_parent_approved",
// "apply_narrow_autonomous"; anything else "suggest".
[[nodiscard]] std::string NormalizeAuthority(std::string_view text);

inline constexpr std::string_view kRedactionTrainingSafe = "training_safe";
inline constexpr std::string_view kRedactionTrainingBlocked = "training_blocked";

// A dotted kind whose first part is "world", each part in component form, empty parts
// dropped; "world.router.event" when nothing is left: "DNS Query..Observed" ->
// "world.dns_query.observed".
[[nodiscard]] std::string NormalizeKind(std::string_view text);
// The first two parts of the normalised kind; "world.router" when it has only one.
[[nodiscard]] std::string FamilyForKind(std::string_view text);

}  // namespace corvane::world
