// The subject of an event's fact for a caller that holds the event's time in RFC 3339 form
// already (facts from events take it for their id too).
#pragma once

#include <string_view>

#include "observability/logs/event.h"
#include "world/fact.h"

namespace corvane::world::detail {

// SubjectFromLogEvent(event, world_kind), with `at` the event's time as
// base::FormatRFC3339Nano gives it in UTC, or empty to have it formatted when needed.
[[nodiscard]] Subject SubjectFromLogEvent(const logs::Event& event, std::string_view world_kind,
                                          std::string_view at);

}  // namespace corvane::world::detail
