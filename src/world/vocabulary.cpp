/*
 * Maps free text onto fixed word lists and builds dotted kinds. The list mappers bring the text to
 * component form, look it up in a constexpr array and use a default when nothing matches, so
 * unknown or empty input still gives a valid word. Kinds are open-ended: they are normalised part
 * by part, and the family is cut from the normalised kind. No state is kept between calls.
 */
#include "world/vocabulary.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "world/text.h"

namespace corvane::world {
namespace {

// `component` when it is one of `kept`, else `fallback`.
template <size_t N>
std::string PickComponent(std::string component, const std::array<std::string_view, N>& kept,
                          std::string_view fallback) {
  // The match is exact and on the whole word, so kept words must themselves be in component form:
  // an entry "training-safe" would never match, since the input arrives as "training_safe".
  if (std::find(kept.begin(), kept.end(), component) != kept.end()) return component;
  return std::string(fallback);
}

// For lists without aliases. NormalizeSeverity runs the two steps itself because its aliases are
// looked up between them.
template <size_t N>
std::string Pick(std::string_view text, const std::array<std::string_view, N>& kept,
                 std::string_view fallback) {
  return PickComponent(NormalizeComponent(text), kept, fallback);
}

constexpr std::string_view kDefaultKind = "world.router.event";

}  // namespace

std::string NormalizeSeverity(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kKept = {"info", "notice", "warning", "error",
                                                            "critical"};
  // Most events carry a kept word as it is: every fact from an event asks.
  for (std::string_view w : kKept) {
    if (text == w) return std::string(w);
  }
  std::string c = NormalizeComponent(text);
  // Aliases must be resolved before the lookup, which would turn "warn" into "info".
  if (c == "warn") return "warning";
  if (c == "fatal" || c == "panic") return "critical";
  return PickComponent(std::move(c), kKept, "info");
}

std::string NormalizeConfidence(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kKept = {"degraded", "inferred", "observed",
                                                            "simulated", "uncertain"};
  return Pick(text, kKept, "observed");
}

std::string NormalizeRedaction(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kKept = {
      "public", "secret", "operator", "sensitive", "training_safe", "training_blocked"};
  return Pick(text, kKept, kRedactionTrainingSafe);
}

std::string NormalizeAuthority(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kKept = {"inspect",
                                                            "observe",
                                                            "suggest",
                                                            "rehearse",
                                                            "request_approval",
                                                            "apply_parent_approved",
                                                            "apply_narrow_autonomous"};
  return Pick(text, kKept, "suggest");
}

std::string NormalizeKind(std::string_view text) {
  std::string out;
  // Six extra bytes leave room for a "world." put in front.
  out.reserve(text.size() + 6);
  bool first = true;
  // The parts between dots, walked in place: kinds are normalised for every fact.
  for (size_t from = 0; from <= text.size();) {
    size_t dot = text.find('.', from);
    // The last part runs to the end; from then becomes size + 1, which ends the loop. After a
    // trailing dot from equals size, where substr is still valid and gives an empty part.
    if (dot == std::string_view::npos) dot = text.size();
    const std::string_view part = text.substr(from, dot - from);
    from = dot + 1;
    const std::string c = NormalizeComponent(part);
    // Skipped before first is cleared, so in "..x" the part "x" still counts as the first and gets
    // "world" in front.
    if (c.empty()) continue;
    if (first && c != "world") out.append("world");
    if (!out.empty()) out.push_back('.');
    out.append(c);
    first = false;
  }
  if (out.empty()) return std::string(kDefaultKind);
  return out;
}

std::string FamilyForKind(std::string_view text) {
  const std::string kind = NormalizeKind(text);
  const size_t dot = kind.find('.');
  if (dot == std::string::npos) return "world.router";
  const size_t second = kind.find('.', dot + 1);
  // With only two parts second is npos, and substr returns the whole kind: "world.x" stays
  // "world.x".
  return kind.substr(0, second);
}

}  // namespace corvane::world
