// World kinds and subjects of events of the event stream: the closed vocabulary of world
// kinds that facts made from events use, and the thing each such fact is about. Pure.
#pragma once

#include <string>
#include <string_view>

#include "observability/logs/event.h"
#include "world/fact.h"

namespace corvane::world {

// The world kind of an event, from its kind (trimmed, lower-cased) and the component form
// of its source, by an ordered list of rules; always begins with "world.". An unmatched
// event gives "world.<source>.event" ("world.router.event" without a source).
[[nodiscard]] std::string KindFromLogEvent(const logs::Event& event);
// The world kind of a NAT event and of a network integrity run event, from the trimmed,
// lower-cased event kind.
[[nodiscard]] std::string NatKindFromEventKind(std::string_view kind);
[[nodiscard]] std::string IntegrityKindFromEventKind(std::string_view kind);

// The normalised subject of an event's fact, chosen by its world kind from the event's
// fields (keys compared exactly), id, kind and time; the event's interface, or the local
// router, when the fields name nothing.
[[nodiscard]] Subject SubjectFromLogEvent(const logs::Event& event);
// The same for an event whose world kind is already known.
[[nodiscard]] Subject SubjectFromLogEvent(const logs::Event& event, std::string_view world_kind);

}  // namespace corvane::world
