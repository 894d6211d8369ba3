#include "world/event_fact.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/time.h"
#include "world/detail/collapse.h"
#include "world/detail/event_subject.h"
#include "world/detail/keys.h"
#include "world/event_kind.h"
#include "world/features.h"
#include "world/hash.h"
#include "world/normalize.h"
#include "world/secrets.h"
#include "world/text.h"
#include "world/vocabulary.h"

namespace corvane::world {
namespace {

// Every occurrence of `what` (not empty) in `text` replaced, in one pass.
std::string ReplaceAll(const std::string& text, std::string_view what, std::string_view with) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    out.append(with);
    from = at + what.size();
  }
  if (from == 0) return text;
  out.append(text, from);
  return out;
}

// The summary collapsed, every occurrence of an unsafe value replaced, secret assignments
// redacted. The summary and the values are matched uncut, so that no part of an unsafe
// value survives next to a cut.
std::string Scrub(std::string_view summary, const std::vector<std::string_view>& unsafe) {
  if (unsafe.empty() && detail::IsPlainText(summary)) return std::string(summary);
  std::string text = CollapseText(summary);
  if (text.empty()) return text;
  for (std::string_view value : unsafe) {
    const std::string v = CollapseText(value);
    if (!v.empty()) text = ReplaceAll(text, v, "[redacted]");
  }
  return detail::RedactAssignments(std::move(text));
}

// FamilyForKind of a world kind of an event, which is in its normal form already: its
// first two parts.
std::string FamilyOfWorldKind(std::string_view kind) {
  const size_t dot = kind.find('.');
  if (dot == std::string_view::npos) return FamilyForKind(kind);
  return std::string(kind.substr(0, kind.find('.', dot + 1)));
}

// CleanStrings({"observability.events", source}), without building the list first.
std::vector<std::string> RouterSources(std::string_view source) {
  constexpr std::string_view kEvents = "observability.events";  // already clean
  std::string clean = SanitizeText(source);
  std::vector<std::string> out;
  out.reserve(2);
  if (clean.empty() || clean == kEvents) {
    out.emplace_back(kEvents);
  } else if (clean < kEvents) {
    out.push_back(std::move(clean));
    out.emplace_back(kEvents);
  } else {
    out.emplace_back(kEvents);
    out.push_back(std::move(clean));
  }
  return out;
}

// map.insert_or_assign(key, value). Fields come in key order, which their component forms
// mostly keep: a key past the last one goes in at the end, constant-time.
template <typename Map, typename Value>
void Put(Map& map, std::string&& key, Value&& value) {
  if (map.empty() || map.rbegin()->first < key) {
    map.emplace_hint(map.end(), std::move(key), std::forward<Value>(value));
  } else {
    map.insert_or_assign(std::move(key), std::forward<Value>(value));
  }
}

// Whether every field is its own label: its key in component form (not empty), neither
// secret nor unsafe, its value plain and not empty. Most events' fields are.
bool AreOwnLabels(const LabelMap& fields) {
  return std::all_of(fields.begin(), fields.end(), [](const auto& field) {
    const auto& [key, value] = field;
    return !key.empty() && !value.empty() && detail::IsComponentForm(key) &&
           !detail::IsUnsafeComponent(key) && detail::IsPlainText(value);
  });
}

// The labels and features of fields that are their own labels, with no pass over their keys
// or values. Such fields are neither unsafe nor secret, and a plain value holds no
// assignment. (Inserted in key order rather than copied as a map: a copied map's nodes lie
// out of key order in memory, and every later encoding of the fact walks them slower.)
void OwnLabelsInto(Fact& f, const LabelMap& fields) {
  for (const auto& [key, value] : fields) {
    // The keys are the fields' own, in order and distinct: each goes in at the end.
    f.labels.emplace_hint(f.labels.end(), key, value);
    if (auto feature = detail::FeatureFromText(value, value)) {
      f.features.emplace_hint(f.features.end(), key, std::move(*feature));
    }
  }
}

// One pass over the fields gives labels, features, the unsafe values and whether a secret
// blocks training, each key brought to its component form once.
void FieldsInto(Fact& f, const LabelMap& fields, std::vector<std::string_view>& unsafe,
                bool& blocked) {
  for (const auto& [key, value] : fields) {
    std::string k = NormalizeComponent(key);
    const bool secret = detail::IsSecretComponent(k);
    const bool plain = detail::IsPlainText(value);
    if (secret || (!plain && ContainsSensitiveAssignment(value))) blocked = true;
    if (secret || detail::IsUnsafeWord(k)) {
      unsafe.push_back(value);
      continue;
    }
    if (k.empty()) continue;
    // A plain value is its own collapsed, redacted and bounded form.
    const std::string collapsed_text = plain ? std::string() : CollapseText(value);
    const std::string_view collapsed = plain ? std::string_view(value) : collapsed_text;
    std::string label =
        plain ? std::string(value) : BoundText(detail::RedactAssignments(collapsed_text));
    if (auto feature = detail::FeatureFromText(collapsed, plain ? collapsed : label)) {
      Put(f.features, std::string(k), std::move(*feature));
    }
    if (!label.empty()) Put(f.labels, std::move(k), std::move(label));
  }
}

}  // namespace

FeatureMap FeaturesFromFields(const LabelMap& fields) {
  FeatureMap out;
  for (const auto& [key, value] : fields) {
    std::string k = NormalizeComponent(key);
    if (k.empty() || detail::IsUnsafeComponent(k)) continue;
    auto v = ParseFeatureValue(value);
    if (v) out.insert_or_assign(std::move(k), std::move(*v));
  }
  return out;
}

std::string SanitizeObservationText(std::string_view summary, const LabelMap& fields) {
  std::vector<std::string_view> unsafe;
  for (const auto& [key, value] : fields) {
    if (IsUnsafeLabelKey(key)) unsafe.push_back(value);
  }
  return Scrub(summary, unsafe);
}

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

// Builds each part in its normalised form directly (every rule is idempotent, so this is
// NormalizeFact of the loosely filled fact): facts are made from every event of the stream,
// and normalising again would redo each field's work.
Fact FactFromLogEvent(const logs::Event& event) {
  std::string world_kind = KindFromLogEvent(event);
  const std::string at = base::FormatRFC3339Nano(event.at.UTC());
  Subject subject = detail::SubjectFromLogEvent(event, world_kind, at);
  if (!detail::IsPlainText(subject.display)) {
    subject.display = SanitizeRedactedText(subject.display);
  }
  const base::Time t = NormalizeTime(event.at);
  // Each part made in its place (the parts are in declaration order).
  Fact f{.id = StableID("world-fact", {event.id, event.source, event.kind, at}),
         .world_version = std::string(kWorldVersion),
         .family = FamilyOfWorldKind(world_kind),
         .kind = std::move(world_kind),
         .severity = NormalizeSeverity(event.severity),
         .confidence = "observed",
         .at = t,
         .observed_at = t,
         .source = SourceRef{std::string(kDefaultSystem), "internal/observability/logs", "event",
                             NormalizeID(event.id)},
         .subject = std::move(subject),
         .summary = {},
         .features = {},
         .labels = {},
         .provenance =
             Provenance{std::string(kDefaultSystem), "internal/router/world.FactFromLogEvent",
                        RouterSources(event.source), std::string(kWorldVersion)},
         .redaction = {},
         .integrity_hash = {},
         .replay = {}};
  std::vector<std::string_view> unsafe;
  bool blocked = ContainsSensitiveAssignment(event.summary);
  if (AreOwnLabels(event.fields)) {
    OwnLabelsInto(f, event.fields);
  } else {
    FieldsInto(f, event.fields, unsafe, blocked);
  }
  for (const auto& [key, value] : {std::pair{"router_event_kind", &event.kind},
                                   std::pair{"router_event_source", &event.source}}) {
    std::string k(key);  // once: the labels' keys are std::string
    if (std::string label = SanitizeRedactedText(*value); !label.empty()) {
      f.labels.insert_or_assign(std::move(k), std::move(label));
    } else {
      f.labels.erase(k);
    }
  }
  f.summary = BoundText(Scrub(event.summary, unsafe));
  f.redaction = blocked ? kRedactionTrainingBlocked : kRedactionTrainingSafe;
  f.replay = ReplayRef{{}, IntegrityHash(event), {}, {}};
  f.integrity_hash = FactIntegrityHash(f);
  return f;
}

}  // namespace corvane::world
