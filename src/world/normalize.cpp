#include "world/normalize.h"

#include <optional>

#include "base/text.h"
#include "base/time.h"
#include "world/features.h"
#include "world/hash.h"
#include "world/secrets.h"
#include "world/text.h"
#include "world/vocabulary.h"

namespace corvane::world {
namespace {

constexpr std::string_view kFactPrefix = "world-fact";

// A default applies whenever the form of the value comes out empty, not only when the
// value is blank, so that normalising the result again keeps it.
std::string OrDefault(std::string form, std::string_view fallback) {
  if (form.empty()) return std::string(fallback);
  return form;
}

// Texts kept as given still get U+FFFD for invalid bytes: JSON writes them so, and a
// fact read back must hash as it did when written.
std::string KeptOrDefault(const std::string& value, std::string_view fallback) {
  return base::IsBlank(value) ? std::string(fallback) : base::ToValidUtf8(value);
}

std::optional<ReplayRef> KeptReplay(const std::optional<ReplayRef>& replay) {
  if (!replay) return std::nullopt;
  return ReplayRef{base::ToValidUtf8(replay->fixture), base::ToValidUtf8(replay->input_hash),
                   base::ToValidUtf8(replay->expected_hash), base::ToValidUtf8(replay->notes)};
}

Subject NormalizeSubjectWith(const Subject& subject, bool redact) {
  Subject out;
  out.type = OrDefault(NormalizeComponent(subject.type), "router");
  out.id = NormalizeSubjectID(subject.id);
  if (out.id.empty()) out.id = out.type + ":local";
  out.display = redact ? SanitizeRedactedText(subject.display) : SanitizeText(subject.display);
  out.version = KeptOrDefault(subject.version, kWorldVersion);
  return out;
}

}  // namespace

std::string SubjectID(std::string_view type, std::string_view identifier) {
  return OrDefault(NormalizeComponent(type), "router") + ":" +
         OrDefault(NormalizeID(identifier), "local");
}

Subject NormalizeSubject(const Subject& subject) { return NormalizeSubjectWith(subject, false); }

// Built in its normalised form: a SubjectID is already in subject-id form, so normalising
// the whole again would redo every part of it. Subjects are made for every fact.
Subject NewSubject(std::string_view type, std::string_view identifier, std::string_view display) {
  Subject out;
  out.type = OrDefault(NormalizeComponent(type), "router");
  out.id.reserve(out.type.size() + 1 + identifier.size());
  out.id.append(out.type).push_back(':');
  out.id.append(OrDefault(NormalizeID(identifier), "local"));
  out.display = SanitizeText(display);
  out.version = kWorldVersion;
  return out;
}

SourceRef NormalizeSource(const SourceRef& source) {
  return SourceRef{
      OrDefault(NormalizeID(source.system), kDefaultSystem), SanitizePackagePath(source.package),
      OrDefault(NormalizeComponent(source.kind), "observation"), NormalizeID(source.id)};
}

Provenance NormalizeProvenance(const Provenance& provenance) {
  return Provenance{OrDefault(NormalizeID(provenance.origin), kDefaultSystem),
                    OrDefault(SanitizePackagePath(provenance.generated_by), "unknown"),
                    CleanStrings(provenance.router_sources),
                    KeptOrDefault(provenance.world_version, kWorldVersion)};
}

Fact NormalizeFact(const Fact& fact) {
  Fact out;
  out.world_version = KeptOrDefault(fact.world_version, kWorldVersion);
  out.kind = NormalizeKind(fact.kind);
  out.family = base::IsBlank(fact.family) ? FamilyForKind(out.kind) : NormalizeKind(fact.family);
  out.severity = NormalizeSeverity(fact.severity);
  out.confidence = NormalizeConfidence(fact.confidence);
  out.at = NormalizeTime(fact.at);
  out.observed_at = fact.observed_at.IsZero() ? out.at : NormalizeTime(fact.observed_at);
  out.source = NormalizeSource(fact.source);
  // A display or summary may quote a secret assignment from whatever produced the fact.
  out.subject = NormalizeSubjectWith(fact.subject, true);
  out.summary = SanitizeRedactedText(fact.summary);
  out.features = NormalizeFeatures(fact.features);
  out.labels = NormalizeLabels(fact.labels);
  out.provenance = NormalizeProvenance(fact.provenance);
  out.redaction = NormalizeRedaction(fact.redaction);
  out.replay = KeptReplay(fact.replay);
  out.id = NormalizeID(fact.id);
  if (out.id.empty()) {
    out.id = StableID(
        kFactPrefix, {out.kind, out.subject.type, out.subject.id, base::FormatRFC3339Nano(out.at)});
  }
  out.integrity_hash = FactIntegrityHash(out);
  return out;
}

Fact CloneFact(const Fact& fact) { return fact; }

}  // namespace corvane::world
