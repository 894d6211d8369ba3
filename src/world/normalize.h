// Normalisation of world facts and their parts: every producer fills a Fact loosely and
// passes it through NormalizeFact, which brings each field to its canonical form, derives
// the id when none is given and seals the fact with its integrity hash. Pure; arguments
// are never changed; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "world/fact.h"

namespace corvane::world {

// The canonical fact. Normalising its result again gives the same fact, byte for byte.
[[nodiscard]] Fact NormalizeFact(const Fact& fact);
// A deep copy (records hold their maps and lists by value).
[[nodiscard]] Fact CloneFact(const Fact& fact);

// Type in component form ("router" when it comes out empty), id in subject-identifier
// form ("<type>:local" when empty), display sanitised, version kept unless blank (then
// the world version).
[[nodiscard]] Subject NormalizeSubject(const Subject& subject);
// NormalizeSubject of (type, SubjectID(type, identifier), display, world version):
// NewSubject("device", "mac-AA:BB", "AA:BB") has id "device:mac-aa-bb".
[[nodiscard]] Subject NewSubject(std::string_view type, std::string_view identifier,
                                 std::string_view display);
// "<type in component form, or router>:<identifier in identifier form, or local>".
[[nodiscard]] std::string SubjectID(std::string_view type, std::string_view identifier);

// System in identifier form ("vantel-router" by default), package in path form, kind in
// component form ("observation" by default), id in identifier form.
[[nodiscard]] SourceRef NormalizeSource(const SourceRef& source);
// Origin in identifier form ("vantel-router"), generated_by in path form ("unknown"),
// router_sources cleaned, world_version kept unless blank.
[[nodiscard]] Provenance NormalizeProvenance(const Provenance& provenance);

}  // namespace corvane::world
