// The in-place forms of the live export's rewriting, which tell whether they changed
// anything: a normalised fact that the rewriting leaves as it was needs no second
// normalisation (normalising is idempotent), and most facts are such.
#pragma once

#include <string>
#include <string_view>

#include "world/fact.h"

namespace corvane::liveexport::detail {

// The redaction word of a fact that is fit to leave the router.
inline constexpr std::string_view kTrainingSafe = "training_safe";

// RedactLiveString in place; true when the text changed.
bool RedactInPlace(std::string& text);

// SanitizeFact's rewriting before its normalisation, in place; true when the fact changed.
bool RewriteForExport(world::Fact& fact);

}  // namespace corvane::liveexport::detail
