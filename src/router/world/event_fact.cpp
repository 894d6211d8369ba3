/*
 * Turns a router log event into a world fact. FactFromLogEvent drives the other functions, giving
 * each the event's raw fields: one picks out features, one cleans the summary, and one decides
 * whether the fact may be used for training. The finished fact goes through NormalizeFact last.
 */
#include "router/world/event_fact.h"

#include "base/time.h"
#include "router/world/event_kind.h"
#include "router/world/features.h"
#include "router/world/hash.h"
#include "router/world/normalize.h"
#include "router/world/secrets.h"
#include "router/world/text.h"
#include "router/world/vocabulary.h"

namespace corvane::world {
namespace {

// Every occurrence of `what` (not empty) in `text` replaced, in one pass.
std::string ReplaceAll(const std::string& text, std::string_view what, std::string_view with) {
  std::string out;
  size_t from = 0;
  // The search resumes after the match in the source text, so inserted text is never searched
  // again.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    out.append(with);
    from = at + what.size();
  }
  // Since what is not empty, a match always moves from past 0; 0 here means that nothing was
  // found.
  if (from == 0) return text;
  out.append(text, from);
  return out;
}

}  // namespace

FeatureMap FeaturesFromFields(const LabelMap& fields) {
  FeatureMap out;
  for (const auto& [key, value] : fields) {
    // Checked before parsing, so a secret that happens to be a number does not become a feature.
    if (IsUnsafeLabelKey(key)) continue;
    std::string k = NormalizeComponent(key);
    if (k.empty()) continue;
    auto v = ParseFeatureValue(value);
    if (v) out.insert_or_assign(std::move(k), std::move(*v));
  }
  return out;
}

std::string SanitizeObservationText(std::string_view summary, const LabelMap& fields) {
  // The summary and the values are matched uncut, so that no part of an unsafe value
  // survives next to a cut.
  std::string text = CollapseText(summary);
  if (text.empty()) return text;
  for (const auto& [key, value] : fields) {
    if (!IsUnsafeLabelKey(key)) continue;
    // Collapsed like the summary, or a difference in spacing would hide the match.
    const std::string v = CollapseText(value);
    // An empty value would match at every position and ReplaceAll would never advance.
    if (!v.empty()) text = ReplaceAll(text, v, "[redacted]");
  }
  return SanitizeSensitiveAssignments(text);
}

// One secret key or one value containing an assignment blocks the whole set. This test is narrower
// than the one for labels: keys that are unsafe without being secret do not block by themselves.
std::string RedactionForFields(const LabelMap& fields) {
  for (const auto& [key, value] : fields) {
    if (IsSecretKey(key) || ContainsSensitiveAssignment(value)) {
      return std::string(kRedactionTrainingBlocked);
    }
  }
  return std::string(kRedactionTrainingSafe);
}

std::string RedactionForEvent(const LabelMap& fields, std::string_view summary) {
  if (ContainsSensitiveAssignment(summary)) return std::string(kRedactionTrainingBlocked);
  return RedactionForFields(fields);
}

Fact FactFromLogEvent(const logs::Event& event) {
  const std::string world_kind = KindFromLogEvent(event);
  Fact f;
  // The time is formatted in UTC, so the same instant in another zone gives the same id.
  f.id = StableID("world-fact", {event.id, event.source, event.kind,
                                 base::FormatRFC3339Nano(event.at.UTC())});
  f.world_version = kWorldVersion;
  f.family = FamilyForKind(world_kind);
  f.kind = world_kind;
  f.severity = NormalizeSeverity(event.severity);
  f.confidence = "observed";
  f.at = event.at;
  f.observed_at = event.at;
  f.source = SourceRef{std::string(kDefaultSystem), "internal/observability/logs", "event",
                       event.id};
  f.subject = SubjectFromLogEvent(event, world_kind);
  f.summary = SanitizeObservationText(event.summary, event.fields);
  f.features = FeaturesFromFields(event.fields);
  f.labels = NormalizeLabels(event.fields);
  // Set after the fields are normalised, so a field of the same name cannot replace the event's
  // own kind or source.
  f.labels.insert_or_assign("router_event_kind", event.kind);
  f.labels.insert_or_assign("router_event_source", event.source);
  f.provenance = Provenance{std::string(kDefaultSystem), "internal/router/world.FactFromLogEvent",
                            {"observability.events", event.source}, std::string(kWorldVersion)};
  // Judged on the raw event, because the features above have already lost the unsafe keys.
  f.redaction = RedactionForEvent(event.fields, event.summary);
  f.replay = ReplayRef{{}, IntegrityHash(event), {}, {}};
  return NormalizeFact(f);
}

}  // namespace corvane::world
