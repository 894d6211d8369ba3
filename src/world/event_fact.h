// Facts made from events of the event stream: one normalised fact per event, with its
// world kind and subject, the event's fields as labels and typed features (unsafe ones
// left out), a summary scrubbed of secrets, and a replay reference that pins the event by
// its hash. Pure; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "observability/logs/event.h"
#include "world/fact.h"

namespace corvane::world {

// The normalised fact of one event. Its id depends only on the event's id, source, kind
// and time, so an event seen again gives the same id.
[[nodiscard]] Fact FactFromLogEvent(const logs::Event& event);

// The typed features of an event's fields: unsafe keys left out, each value read as the
// value it denotes (ParseFeatureValue), keys in component form.
[[nodiscard]] FeatureMap FeaturesFromFields(const LabelMap& fields);
// The collapsed summary with the value of every unsafe field replaced by "[redacted]" and
// secret assignments redacted. Not bounded: the fact bounds it.
[[nodiscard]] std::string SanitizeObservationText(std::string_view summary, const LabelMap& fields);
// "training_blocked" when the summary or a field value holds a secret assignment or a
// field has a secret key; "training_safe" otherwise.
[[nodiscard]] std::string RedactionForEvent(const LabelMap& fields, std::string_view summary);
[[nodiscard]] std::string RedactionForFields(const LabelMap& fields);

}  // namespace corvane::world
